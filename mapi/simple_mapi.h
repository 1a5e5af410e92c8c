// The Simple MAPI calling contract as other programs call it: record layouts, result codes and the six
// functions this library exports. Written from the published declarations; on Linux the same shapes
// with UTF-16 wide texts, so the tests drive exactly what a Windows caller hands over.
#pragma once

#include <cstdint>

#ifdef _WIN32
// Declares message records in a narrow and a wide form, and the C-linkage functions that take
// them. A message points to its originator and to separate recipient and file arrays, whose
// lengths stand in the count fields. The handle MAPILogon gives out has the type that MAPILogoff
// and both send calls take. __stdcall is part of the contract: on 32-bit Windows the called
// function clears the stack, so a mismatch would unbalance it.
#define VARNELO_MAPI_CALL __stdcall
#define VARNELO_MAPI_EXPORT
typedef wchar_t MapiWideChar;
#else
#define VARNELO_MAPI_CALL
#define VARNELO_MAPI_EXPORT __attribute__((visibility("default")))
typedef char16_t MapiWideChar;
#endif

extern "C" {

// A fixed-width type is needed because unsigned long is 64 bits on 64-bit Linux and would shift
// the fields after it.
typedef std::uint32_t MapiUlong;       // ULONG: 32 bits on every Windows target
typedef std::uintptr_t MapiUlongPtr;   // ULONG_PTR: pointer-sized
typedef MapiUlongPtr MapiLhandle;      // a session handle

enum : MapiUlong {
    SUCCESS_SUCCESS = 0,
    MAPI_E_FAILURE = 2,
    MAPI_E_ATTACHMENT_NOT_FOUND = 11,
};

enum : MapiUlong { MAPI_ORIG = 0, MAPI_TO = 1, MAPI_CC = 2, MAPI_BCC = 3 };

// Field order and alignment are the contract. With 8-byte pointers, four bytes of padding follow
// ulEIDSize, so lpEntryID sits at offset 32 and the record takes 40 bytes; with 4-byte pointers it
// takes 24.
struct MapiRecipDesc {
    MapiUlong ulReserved;
    MapiUlong ulRecipClass;
    char* lpszName;
    char* lpszAddress;
    MapiUlong ulEIDSize;
    void* lpEntryID;
};

// Three 32-bit fields come first, so with 8-byte pointers the padding lies before lpszPathName, at
// offset 16.
struct MapiFileDesc {
    MapiUlong ulReserved;
    MapiUlong flFlags;
    MapiUlong nPosition;
    char* lpszPathName;
    char* lpszFileName;
    void* lpFileType;
};

// nRecipCount and nFileCount bound their arrays, which carry no end marker; lpOriginator is a
// single record not counted in nRecipCount.
struct MapiMessage {
    MapiUlong ulReserved;
    char* lpszSubject;
    char* lpszNoteText;
    char* lpszMessageType;
    char* lpszDateReceived;
    char* lpszConversationID;
    MapiUlong flFlags;
    MapiRecipDesc* lpOriginator;
    MapiUlong nRecipCount;
    MapiRecipDesc* lpRecips;
    MapiUlong nFileCount;
    MapiFileDesc* lpFiles;
};

struct MapiRecipDescW {
    MapiUlong ulReserved;
    MapiUlong ulRecipClass;
    MapiWideChar* lpszName;
    MapiWideChar* lpszAddress;
    MapiUlong ulEIDSize;
    void* lpEntryID;
};

struct MapiFileDescW {
    MapiUlong ulReserved;
    MapiUlong flFlags;
    MapiUlong nPosition;
    MapiWideChar* lpszPathName;
    MapiWideChar* lpszFileName;
    void* lpFileType;
};

// Must keep the field order of MapiMessage; only the text units and the nested record types
// differ.
struct MapiMessageW {
    MapiUlong ulReserved;
    MapiWideChar* lpszSubject;
    MapiWideChar* lpszNoteText;
    MapiWideChar* lpszMessageType;
    MapiWideChar* lpszDateReceived;
    MapiWideChar* lpszConversationID;
    MapiUlong flFlags;
    MapiRecipDescW* lpOriginator;
    MapiUlong nRecipCount;
    MapiRecipDescW* lpRecips;
    MapiUlong nFileCount;
    MapiFileDescW* lpFiles;
};

VARNELO_MAPI_EXPORT MapiUlong VARNELO_MAPI_CALL MAPILogon(MapiUlongPtr ulUIParam, char* lpszProfileName,
                                                          char* lpszPassword, MapiUlong flFlags,
                                                          MapiUlong ulReserved, MapiLhandle* lplhSession);
VARNELO_MAPI_EXPORT MapiUlong VARNELO_MAPI_CALL MAPILogoff(MapiLhandle lhSession, MapiUlongPtr ulUIParam,
                                                           MapiUlong flFlags, MapiUlong ulReserved);
VARNELO_MAPI_EXPORT MapiUlong VARNELO_MAPI_CALL MAPIFreeBuffer(void* pv);
VARNELO_MAPI_EXPORT MapiUlong VARNELO_MAPI_CALL MAPISendMail(MapiLhandle lhSession, MapiUlongPtr ulUIParam,
                                                             MapiMessage* lpMessage, MapiUlong flFlags,
                                                             MapiUlong ulReserved);
VARNELO_MAPI_EXPORT MapiUlong VARNELO_MAPI_CALL MAPISendMailW(MapiLhandle lhSession, MapiUlongPtr ulUIParam,
                                                              MapiMessageW* lpMessage, MapiUlong flFlags,
                                                              MapiUlong ulReserved);
// Paths and names arrive as two strings, each a list split at lpszDelimChar: with ";" the paths
// C:\a.txt;C:\b.txt mean two files.
VARNELO_MAPI_EXPORT MapiUlong VARNELO_MAPI_CALL MAPISendDocuments(MapiUlongPtr ulUIParam, char* lpszDelimChar,
                                                                  char* lpszFilePaths, char* lpszFileNames,
                                                                  MapiUlong ulReserved);

}  // extern "C"
