// Stands in for varnelo-mail.exe in the wine run: writes the arguments it was started with, one per
// line in UTF-8 after their count, to "started.txt" beside itself.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<wchar_t> own(4096);
    const DWORD length = GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
    std::wstring folder(own.data(), length);
    folder = folder.substr(0, folder.find_last_of(L"\\/"));
    std::string record = std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) record += utf8(argv[i]) + "\n";
    const std::wstring partial = folder + L"\\started.part";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(partial.c_str(), (folder + L"\\started.txt").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
