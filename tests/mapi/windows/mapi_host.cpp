// A Windows program that hands a message to varnelo-mapi.dll the way a mail-enabled application does:
// it loads the DLL from its own folder and calls MAPISendMail ("ansi") or MAPISendMailW ("wide") with
// two recipients, a cc, a bcc, an originator and the files named after the mode. Prints "result=<n>".
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "simple_mapi.h"

using SendMail = MapiUlong(VARNELO_MAPI_CALL*)(MapiLhandle, MapiUlongPtr, MapiMessage*, MapiUlong, MapiUlong);
using SendMailW = MapiUlong(VARNELO_MAPI_CALL*)(MapiLhandle, MapiUlongPtr, MapiMessageW*, MapiUlong, MapiUlong);

namespace {

// The structs take writable string pointers, hence the cast. The pointer belongs to s, so s has to
// outlive the call and stay unchanged until it returns.
template <typename Char>
Char* text(const std::basic_string<Char>& s) { return const_cast<Char*>(s.c_str()); }

// The caller names the three struct types and the character type, and Send is deduced from the
// function pointer, so one body serves both exports. It reads texts[0] to texts[12], so 13 entries
// are required.
template <typename Message, typename Recip, typename File, typename Char, typename Send>
MapiUlong send(Send function, const std::vector<std::basic_string<Char>>& texts, const std::vector<std::basic_string<Char>>& paths) {
    // texts: subject, body, then name and address of the five recipients.
    const MapiUlong classes[] = {MAPI_ORIG, MAPI_TO, MAPI_TO, MAPI_CC, MAPI_BCC};
    std::vector<Recip> recips;
    // Recipient i uses texts[2 + 2i] and texts[3 + 2i]: the bcc, i = 4, takes entries 10 and 11,
    // which leaves entry 12 for the first file's name.
    for (int i = 0; i < 5; ++i) recips.push_back(Recip{0, classes[i], text(texts[2 + 2 * i]), text(texts[3 + 2 * i]), 0, nullptr});
    std::vector<File> files;
    std::basic_string<Char> first_name(texts[12]);
    // Only the first file carries a name of its own; the later ones pass null there.
    for (std::size_t i = 0; i < paths.size(); ++i)
        files.push_back(File{0, 0, static_cast<MapiUlong>(-1), text(paths[i]), i == 0 ? text(first_name) : nullptr, nullptr});
    Message message {};
    message.lpszSubject = text(texts[0]);
    message.lpszNoteText = text(texts[1]);
    // Taken after the last push_back, since growing the vector would move its elements. Entry 0 is
    // the originator alone, so the recipient list starts at entry 1 and counts 4, not 5.
    message.lpOriginator = &recips[0];
    message.nRecipCount = 4;
    message.lpRecips = &recips[1];
    message.nFileCount = static_cast<MapiUlong>(files.size());
    message.lpFiles = files.data();
    return function(0, 0, &message, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Exit codes tell the setup failures apart: 100 no mode, 101 DLL not loaded, 102 export not
    // found. A MAPI error still exits with 0 and shows only in the printed result.
    if (argc < 2) return 100;
    HMODULE library = LoadLibraryW(L"varnelo-mapi.dll");
    if (library == nullptr) {
        std::printf("load failed %lu\n", GetLastError());
        return 101;
    }
    const std::string mode = argv[1];
    MapiUlong result = 0;
    if (mode == "ansi") {
        auto function = reinterpret_cast<SendMail>(reinterpret_cast<void*>(GetProcAddress(library, "MAPISendMail")));
        if (function == nullptr) return 102;
        std::vector<std::string> paths(argv + 2, argv + argc);
        result = send<MapiMessage, MapiRecipDesc, MapiFileDesc, char>(function,
            {"Quarterly report", "Line 1\r\nLine \"2\"\t\\end", "Me", "me@example.test", "Anna Alt",
             "SMTP:anna@example.test", "", "bert@example.test", "Carl \"C\" Cross", "carl@example.test", "",
             "smtp:dora@example.test", " report.txt "},
            paths);
    } else {
        auto function = reinterpret_cast<SendMailW>(reinterpret_cast<void*>(GetProcAddress(library, "MAPISendMailW")));
        if (function == nullptr) return 102;
        std::vector<std::wstring> paths;
        for (int i = 2; i < argc; ++i) {
            std::string narrow(argv[i]);
            paths.emplace_back(narrow.begin(), narrow.end());  // the test passes ASCII paths
        }
        // The cc, entries 8 and 9, has neither name nor address but is still counted among the
        // four recipients.
        result = send<MapiMessageW, MapiRecipDescW, MapiFileDescW, wchar_t>(function,
            {L"Gr\u00fc\u00dfe \U0001F600", L"K\u00f6rper", L"Me", L"me@example.test", L"J\u00fcrgen",
             L"juergen@example.test", L"", L"bert@example.test", L"", L"", L"", L"dora@example.test",
             L"Bericht \u00e4.txt"},
            paths);
    }
    std::printf("result=%lu\n", static_cast<unsigned long>(result));
    std::fflush(stdout);
    return 0;
}
