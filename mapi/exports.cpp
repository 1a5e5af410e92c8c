// The six Simple MAPI exports. They keep no state, open no windows and start no threads: each send call
// writes a job and starts varnelo-mail on the caller's thread. Nothing may escape to a caller that
// knows no C++, so every failure, an exhausted heap included, becomes a result code.
#include "mapi_submit.h"
#include "simple_mapi.h"

namespace {

using namespace varnelo::mapi;

template <typename Message, typename ReadText>
MapiUlong send_message(const Message* message, ReadText read_text) {
    if (message == nullptr) return MAPI_E_FAILURE;
    try {
        MapiRequest request;
        request.subject = read_text(message->lpszSubject);
        request.body = read_text(message->lpszNoteText);
        if (message->lpRecips != nullptr) {
            for (MapiUlong i = 0; i < message->nRecipCount; ++i) {
                const auto& recipient = message->lpRecips[i];
                request.recipients.push_back(
                    {read_text(recipient.lpszName), read_text(recipient.lpszAddress), recipient.ulRecipClass});
            }
        }
        if (message->lpFiles != nullptr) {
            for (MapiUlong i = 0; i < message->nFileCount; ++i) {
                const auto& file = message->lpFiles[i];
                request.files.push_back({read_text(file.lpszPathName), read_text(file.lpszFileName)});
            }
        }
        return submit_mapi_job(request);
    } catch (...) {
        return MAPI_E_FAILURE;
    }
}

}  // namespace

extern "C" {

MapiUlong VARNELO_MAPI_CALL MAPILogon(MapiUlongPtr, char*, char*, MapiUlong, MapiUlong, MapiLhandle* lplhSession) {
    if (lplhSession != nullptr) *lplhSession = 1;
    return SUCCESS_SUCCESS;
}

MapiUlong VARNELO_MAPI_CALL MAPILogoff(MapiLhandle, MapiUlongPtr, MapiUlong, MapiUlong) { return SUCCESS_SUCCESS; }

MapiUlong VARNELO_MAPI_CALL MAPIFreeBuffer(void*) { return SUCCESS_SUCCESS; }

MapiUlong VARNELO_MAPI_CALL MAPISendMail(MapiLhandle, MapiUlongPtr, MapiMessage* lpMessage, MapiUlong, MapiUlong) {
    return send_message(lpMessage, [](const char* text) { return read_ansi_string(text); });
}

MapiUlong VARNELO_MAPI_CALL MAPISendMailW(MapiLhandle, MapiUlongPtr, MapiMessageW* lpMessage, MapiUlong, MapiUlong) {
    return send_message(lpMessage, [](const MapiWideChar* text) { return read_wide_string(text); });
}

MapiUlong VARNELO_MAPI_CALL MAPISendDocuments(MapiUlongPtr, char* lpszDelimChar, char* lpszFilePaths,
                                              char* lpszFileNames, MapiUlong) {
    try {
        MapiRequest request;
        request.files = collect_documents(read_ansi_string(lpszFilePaths), read_ansi_string(lpszFileNames),
                                          document_delimiter(read_ansi_string(lpszDelimChar)));
        return submit_mapi_job(request);
    } catch (...) {
        return MAPI_E_FAILURE;
    }
}

}  // extern "C"
