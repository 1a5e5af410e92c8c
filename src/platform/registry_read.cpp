/*
 * Reads and writes registry values by type on top of a Registry, tests whether a path lies below a
 * folder, and finds the running executable. The typed readers go through reg_query_value, which
 * rejects a key without a registry and out-of-range types; they then check type and size before
 * decoding bytes. Errors travel back in the Result. Nothing is cached here, so the only order to
 * keep is that a key is opened before it is used.
 */
#include "platform/registry_read.h"

#include <unistd.h>

#include <vector>

#include "common/text_case.h"
#include "common/utf8.h"
#include "common/white_space.h"

namespace vn::platform {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

Result<RegKey> reg_open_key(Registry& registry, RegRoot root, std::string_view subkey, std::uint32_t access) {
    return registry.open_key(root, subkey, access);
}

Result<RegKey> reg_open_user_key(Registry& registry, std::string_view subkey, std::uint32_t access) {
    return registry.open_key(RegRoot::current_user, subkey, access);
}

Result<RegValue> reg_query_value(const RegKey& key, std::string_view name) {
    if (!key.registry) return fail(ErrorKind::not_found, "Schluessel nicht geoeffnet");
    auto value = key.registry->query_value(key, name);
    // Types 0 to 11 pass. A failed query skips this test and is returned with its own error.
    if (value && value->type >= 12) return fail_coded(ErrorKind::invalid, reg_error::bad_file_type, std::string(name));
    return value;
}

Result<std::uint32_t> reg_read_dword(const RegKey& key, std::string_view name) {
    auto value = reg_query_value(key, name);
    if (!value) return std::unexpected(value.error());
    if (value->type != REG_DWORD && value->type != REG_DWORD_BIG_ENDIAN)
        return fail_coded(ErrorKind::invalid, reg_error::bad_file_type, std::string(name));
    const Bytes& d = value->data;
    // This check is what makes the fixed indexes 0 to 3 below valid.
    if (d.size() != 4) return fail_coded(ErrorKind::invalid, reg_error::invalid_data, std::string(name));
    // Bytes 78 56 34 12 give 0x12345678 here, and 12 34 56 78 give the same number in the
    // big-endian case. Each byte is widened before the shift so that the top one does not land in
    // a signed int.
    if (value->type == REG_DWORD)
        return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
    return std::uint32_t(d[3]) | std::uint32_t(d[2]) << 8 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[0]) << 24;
}

Result<std::string> reg_read_string(const RegKey& key, std::string_view name) {
    auto value = reg_query_value(key, name);
    if (!value) return std::unexpected(value.error());
    if (value->type != REG_SZ && value->type != REG_EXPAND_SZ && value->type != REG_MULTI_SZ)
        return fail_coded(ErrorKind::invalid, reg_error::bad_file_type, std::string(name));
    std::string text = utf16le_decode(ByteView(value->data));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The trailing zeros are already gone, so "a\0b\0\0" becomes "a", a line feed and "b", with no
    // line feed at the end.
    if (value->type == REG_MULTI_SZ)
        for (char& c : text)
            if (c == '\0') c = '\n';
    return text;
}

Status reg_write_string(const RegKey& key, std::string_view name, std::string_view text) {
    if (!key.registry) return fail(ErrorKind::not_found, "Schluessel nicht geoeffnet");
    return key.registry->set_value(key, name, reg_sz(text));
}

Status write_user_reg_string(Registry& registry, std::string_view subkey, std::string_view name,
                             std::string_view text) {
    auto key = registry.create_key(RegRoot::current_user, subkey, KEY_ALL_ACCESS);
    if (!key) return std::unexpected(key.error());
    // The status is held back so that the key is released whether or not the write succeeded.
    auto st = reg_write_string(*key, name, text);
    release_reg_key(std::move(key));
    return st;
}

void release_reg_key(Result<RegKey>&& key) {
    // An open key holds no resource of its own; dropping the handle closes it.
    Result<RegKey> dropped = std::move(key);
    (void)dropped;
}

bool is_below_folder(std::string_view path, std::string_view folder) {
    std::string_view f = trim_white_space(folder);
    while (!f.empty() && f.front() == '"') f.remove_prefix(1);
    while (!f.empty() && f.back() == '"') f.remove_suffix(1);
    while (!f.empty() && is_separator(f.back())) f.remove_suffix(1);
    // A folder made only of separators, such as "/", ends up empty as well and matches nothing.
    if (f.empty()) return false;
    std::string lf = lower_case_full(f);
    std::string lp = lower_case_full(path);
    // The size test comes first and keeps the index lf.size() in range. For the folder "c:\app"
    // this accepts "c:\app\x" but neither "c:\app" itself nor "c:\application".
    return lp.size() > lf.size() && lp.compare(0, lf.size(), lf) == 0 && is_separator(lp[lf.size()]);
}

std::string program_path() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink cuts a long path silently and adds no terminating zero. Only a result shorter
        // than the buffer is known to be whole; a full buffer is doubled and read again, up to 1
        // MiB.
        if (size_t(n) < buf.size()) return utf8_repaired(std::string_view(buf.data(), size_t(n)));
        if (buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace vn::platform
