// Windows side of the platform layer: the hand-over folder in the user's temporary folder, caller texts
// from the ANSI code page, and varnelo-mail started from the library's own folder. Uses KERNEL32 only,
// so the library loads into any process without pulling further system libraries in.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <vector>

#include "mapi_job.h"
#include "mapi_platform.h"

namespace varnelo::mapi {
namespace {

// Supplies what passing a mail job to another process needs: text conversion, a uniquely named job
// folder, file copying and writing, and the program start. create_job_folder builds on
// handover_folder and takes numbers of the kind current_process_id and nanoseconds_since_1970
// return; start_mail_program looks in own_module_folder and hands over the job file's path.
// Windows errors come back as false, nullopt or an empty string, without the reason. The functions
// share no mutable state.
constexpr int max_collisions = 10000;
constexpr DWORD module_name_units = 4096;

std::wstring widen_ascii(std::string_view text) { return std::wstring(text.begin(), text.end()); }

std::wstring to_wide(std::string_view utf8) {
    const std::u16string units = utf8_to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

// A plain directory: a junction or symbolic link in its place would lead somewhere else.
bool is_plain_directory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool write_all(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        // Pieces of at most 1 MiB keep the length inside a DWORD: 2,500,000 bytes go out as
        // 1,048,576, 1,048,576 and 402,848.
        const DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
        DWORD written = 0;
        // Zero bytes written counts as failure, since size would not shrink and the loop would not
        // end.
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// One argument as the C run time's command-line parser reads it back: quoted, with the backslashes
// before a quotation mark (and before the closing one) doubled.
std::wstring quote_argument(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A quotation mark needs one extra backslash as its own escape: one backslash before a
        // mark becomes three. Before other characters the run stays unchanged.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

bool start_process(const std::wstring& program, const std::wstring& job_file) {
    std::wstring command_line = quote_argument(program) + L" --mapi " + quote_argument(job_file);
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    // The program path is passed separately so that Windows need not guess it from the command
    // line, which must be writable because CreateProcessW may change it. FALSE keeps this
    // process's inheritable handles out of the child.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace

std::string read_ansi_string(const char* text) {
    if (text == nullptr || *text == '\0') return {};
    // Sizes the buffer first: with length -1 the count includes the terminator, so "abc" needs 4
    // units. Bytes invalid in the code page fail the call, and the whole text is returned as
    // empty.
    const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0) return {};
    std::vector<wchar_t> wide(static_cast<std::size_t>(units));
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, wide.data(), units) != units) return {};
    return read_wide_string(wide.data());
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

std::uint64_t nanoseconds_since_1970() {
    constexpr std::uint64_t ticks_1601_to_1970 = 116444736000000000ull;  // in 100 ns
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // A clock set before 1970 gives 0 instead of wrapping around; 10,000,000 ticks after 1970 give
    // 1,000,000,000 ns, one second.
    return ticks < ticks_1601_to_1970 ? 0 : (ticks - ticks_1601_to_1970) * 100;
}

std::optional<NativePath> handover_folder() {
    std::vector<wchar_t> temp(32768);
    const DWORD length = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
    // On success the length excludes the terminator; a buffer too small yields the size needed,
    // hence the upper check.
    if (length == 0 || length >= temp.size()) return std::nullopt;
    std::wstring folder(temp.data(), length);
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    folder += L"varnelo-mail-mapi";
    // Missing parents first; those that exist (or are a drive) fail harmlessly.
    for (std::size_t at = folder.find_first_of(L"\\/"); at != std::wstring::npos;
         at = folder.find_first_of(L"\\/", at + 1)) {
        // For C:\Temp\varnelo-mail-mapi this tries C: and C:\Temp. Results are ignored because
        // creating the last folder decides; a separator at 0 has no parent before it.
        if (at > 0) CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    }
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
    // ERROR_ALREADY_EXISTS is also reported when a file has that name, so the kind is checked
    // afterwards.
    if (!is_plain_directory(folder)) return std::nullopt;
    return folder;
}

std::optional<NativePath> create_job_folder(std::uint64_t pid, std::uint64_t nanos) {
    const std::optional<NativePath> handover = handover_folder();
    if (!handover) return std::nullopt;
    for (int attempt = 0; attempt < max_collisions; ++attempt) {
        // The time part rises by one per collision: if 4120-1000 is taken, 4120-1001 comes next,
        // up to 10,000 names.
        NativePath folder = *handover + L"\\" + widen_ascii(std::to_string(pid) + "-" + std::to_string(nanos + attempt));
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

NativePath join_path(const NativePath& folder, std::string_view ascii_name) {
    return folder + L"\\" + widen_ascii(ascii_name);
}

std::optional<std::string> path_to_utf8(const NativePath& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const wchar_t c = path[i];
        // Windows names may hold unpaired surrogates, which UTF-8 cannot express. A pair such as
        // D83D DE00 is stepped over; a lone half refuses the path.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return read_wide_string(path.c_str());
}

bool copy_caller_file(const std::string& source, const NativePath& target) {
    const HANDLE in = CreateFileW(to_wide(source).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    // A device or pipe named as attachment would never end or block the caller.
    if (GetFileType(in) != FILE_TYPE_DISK) {
        CloseHandle(in);
        return false;
    }
    // CREATE_NEW refuses an existing target, so a second attachment of the same name cannot
    // overwrite the first.
    const HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!write_all(out, buffer.data(), got)) {
            ok = false;
            break;
        }
    }
    CloseHandle(in);
    // CloseHandle stands first so that it runs even after a failed copy; its own failure also
    // makes the result false.
    return CloseHandle(out) && ok;
}

bool write_whole_file(const NativePath& target, std::string_view bytes) {
    const HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    const bool ok = write_all(out, bytes.data(), bytes.size());
    return CloseHandle(out) && ok;
}

std::optional<NativePath> own_module_folder() {
    HMODULE self = nullptr;
    // The address of a function in this library finds the library's module, not the host
    // program's. With the reference count unchanged, there is nothing to release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_module_folder), &self))
        return std::nullopt;
    std::vector<wchar_t> name(module_name_units);
    const DWORD length = GetModuleFileNameW(self, name.data(), module_name_units);
    if (length == 0 || length >= module_name_units) return std::nullopt;  // failed or cut short
    const std::wstring path(name.data(), length);
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::nullopt;
    return path.substr(0, slash);
}

bool start_mail_program(const NativePath& job_file) {
    const std::optional<NativePath> folder = own_module_folder();
    if (!folder) return false;
    for (const wchar_t* name : {L"varnelo-mail.exe", L"Varnelo Mail.exe"}) {
        const std::wstring program = *folder + L"\\" + name;
        const DWORD attributes = GetFileAttributesW(program.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        // A candidate that exists but cannot be started leads to the next name; true means only
        // that the process was created.
        if (start_process(program, job_file)) return true;
    }
    return false;
}

}  // namespace varnelo::mapi

#endif
