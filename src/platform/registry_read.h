// The small registry layer the program reads and writes through: open a key, read numbers and texts by the
// registry's type rules, write texts; plus the text test whether a path lies below a folder and the path of
// the running program.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/registry.h"

namespace vn::platform {

// Opens an existing key; the error is the registry's (not_found, access_denied ...).
Result<RegKey> reg_open_key(Registry& registry, RegRoot root, std::string_view subkey, std::uint32_t access);
Result<RegKey> reg_open_user_key(Registry& registry, std::string_view subkey, std::uint32_t access);

// Raw data and type tag; a type tag of 12 or above is bad_file_type.
Result<RegValue> reg_query_value(const RegKey& key, std::string_view name);

// REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN; data of another size than 4 bytes is invalid_data,
// another type bad_file_type.
Result<std::uint32_t> reg_read_dword(const RegKey& key, std::string_view name);

// REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ as text: UTF-16LE with a last odd byte ignored and
// invalid units replaced, trailing zero characters removed, the inner zeros of REG_MULTI_SZ turned into line
// feeds; another type is bad_file_type.
Result<std::string> reg_read_string(const RegKey& key, std::string_view name);

// Writes REG_SZ with its terminating zero.
Status reg_write_string(const RegKey& key, std::string_view name, std::string_view text);
// Creates the key below the current user with its missing parents (or opens it) and writes the REG_SZ value;
// an empty name is the default value.
Status write_user_reg_string(Registry& registry, std::string_view subkey, std::string_view name,
                             std::string_view text);

// Closes the key when the open succeeded, else drops the error.
void release_reg_key(Result<RegKey>&& key);

// A text test, no file-system access. The folder is trimmed of white space, then of double quotes at both
// ends, then of trailing separators, and lower-cased; an empty result gives false. Otherwise the lower-cased
// path must begin with that folder followed by a separator. Separators are "\" and, for Linux paths, "/".
bool is_below_folder(std::string_view path, std::string_view folder);

// The full path of the running program file as text (invalid characters replaced); empty when unknown.
std::string program_path();

}  // namespace vn::platform
