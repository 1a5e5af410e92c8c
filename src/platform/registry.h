// Our registry stand-in: keys below two roots (current user, local machine) holding typed values, each a
// type tag and raw bytes with text as UTF-16LE. Backends: MemoryRegistry (tests) and FileRegistry (the two
// hive files of the program: the user's, written atomically, and the machine's, read only).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/named_lock.h"
#include "common/result.h"

namespace vn::platform {

enum class RegRoot { current_user, local_machine };

// Value type tags as the registry numbers them. Any other tag is stored and returned unchanged.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Access rights of an open key.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_DELETE = 0x00010000;
inline constexpr std::uint32_t KEY_READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t KEY_READ = KEY_READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr std::uint32_t KEY_WRITE = KEY_READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0x000F003F;

// Error codes of registry operations (vn::Error::code).
namespace reg_error {
inline constexpr const char* not_found = "not_found";          // key or value missing
inline constexpr const char* access_denied = "access_denied";  // the key's access mask or a read-only hive
inline constexpr const char* invalid_data = "invalid_data";    // data of the wrong size
inline constexpr const char* bad_file_type = "bad_file_type";  // value of another type
inline constexpr const char* corrupt_hive = "corrupt_hive";    // hive file unreadable as a hive: not overwritten
inline constexpr const char* io = "io";                        // the hive file could not be read or written
}  // namespace reg_error

struct RegValue {
    std::uint32_t type = REG_NONE;
    Bytes data;
    bool operator==(const RegValue&) const = default;
};

// Text helpers. Strings are UTF-8 in the program and UTF-16LE in the registry.
Bytes utf16le_encode(std::string_view utf8);     // no terminating zero; invalid UTF-8 becomes U+FFFD
std::string utf16le_decode(ByteView data);       // a last odd byte is ignored; lone surrogates become U+FFFD

RegValue reg_sz(std::string_view text);          // with its terminating zero, as written on Windows
RegValue reg_expand_sz(std::string_view text);
RegValue reg_multi_sz(const std::vector<std::string>& lines);  // each line zero-terminated, then one more zero
RegValue reg_dword(std::uint32_t n);
RegValue reg_dword_big_endian(std::uint32_t n);

class Registry;

// An open key. It names its registry, which must outlive it; dropping it closes it.
struct RegKey {
    Registry* registry = nullptr;
    RegRoot root = RegRoot::current_user;
    std::string path;  // sub-key path from the root, "\"-separated, empty for the root itself
    std::uint32_t access = 0;
};

// One key of a hive with its values and sub-keys, names in their stored case (compared without case).
struct RegHiveKey {
    struct NamedValue {
        std::string name;  // empty for the key's default value
        RegValue value;
        bool operator==(const NamedValue&) const = default;
    };
    std::string name;
    std::vector<NamedValue> values;
    std::vector<RegHiveKey> subkeys;
    bool operator==(const RegHiveKey&) const = default;
};

// The hive file format: JSON {"format":"com.varnelo.mail/registry","version":1,"keys":[{"path":...,
// "values":[{"name":...,"type":<number>,"data":<base64>}]}]}, one entry per key in depth-first order.
std::string hive_to_json(const RegHiveKey& root);
std::optional<RegHiveKey> hive_from_json(std::string_view text);  // none when it is no valid hive

class Registry {
public:
    virtual ~Registry() = default;

    // Opens an existing key; fails with not_found, or access_denied for write access to a read-only hive.
    Result<RegKey> open_key(RegRoot root, std::string_view path, std::uint32_t access);
    // Opens the key, creating it and its missing parents.
    Result<RegKey> create_key(RegRoot root, std::string_view path, std::uint32_t access);
    Result<RegValue> query_value(const RegKey& key, std::string_view name);
    Status set_value(const RegKey& key, std::string_view name, RegValue value);
    Status delete_value(const RegKey& key, std::string_view name);
    // Deletes the key with everything below it. The root itself cannot be deleted.
    Status delete_key(RegRoot root, std::string_view path);
    Result<std::vector<std::string>> value_names(const RegKey& key);
    Result<std::vector<std::string>> subkey_names(const RegKey& key);

protected:
    virtual bool writable(RegRoot root) const = 0;
    // Runs f over the hive of root. `change` keeps what f changed when f succeeds.
    virtual Status read_hive(RegRoot root, const std::function<Status(const RegHiveKey&)>& f) = 0;
    virtual Status change_hive(RegRoot root, const std::function<Status(RegHiveKey&)>& f) = 0;

private:
    template <class Pick>
    Result<std::vector<std::string>> names_below(const RegKey& key, std::uint32_t needed, const char* refusal, Pick pick);
};

// Both hives in memory; for tests. Every root is writable unless `machine_read_only`.
class MemoryRegistry final : public Registry {
public:
    explicit MemoryRegistry(bool machine_read_only = false) : machine_read_only_(machine_read_only) {}

protected:
    bool writable(RegRoot root) const override;
    Status read_hive(RegRoot root, const std::function<Status(const RegHiveKey&)>& f) override;
    Status change_hive(RegRoot root, const std::function<Status(RegHiveKey&)>& f) override;

private:
    struct Hives {
        RegHiveKey user;
        RegHiveKey machine;
    };
    bool machine_read_only_;
    NamedMutex<Hives> hives_{"Registrierung"};
};

// The program's registry: the user's hive file (changes are written atomically, the file 0600 in a 0700
// folder) and the machine's hive file, read only. Every operation reads the file anew, so values written by
// another process are seen. A missing file is an empty hive; a file that is no valid hive reads as empty and
// every change to it fails with corrupt_hive, so that it is never overwritten unnoticed.
class FileRegistry final : public Registry {
public:
    FileRegistry(std::filesystem::path user_hive, std::filesystem::path machine_hive);

    // $XDG_CONFIG_HOME/com.varnelo.mail/registry.json (only an absolute XDG_CONFIG_HOME counts, else
    // ~/.config) and /etc/com.varnelo.mail/registry.json.
    static std::filesystem::path default_user_hive();
    static std::filesystem::path default_machine_hive();

    const std::filesystem::path& user_hive() const { return user_; }
    const std::filesystem::path& machine_hive() const { return machine_; }

protected:
    bool writable(RegRoot root) const override;
    Status read_hive(RegRoot root, const std::function<Status(const RegHiveKey&)>& f) override;
    Status change_hive(RegRoot root, const std::function<Status(RegHiveKey&)>& f) override;

private:
    struct HiveCache;

    std::filesystem::path user_;
    std::filesystem::path machine_;
    // The hives as last read, kept while their files stay the same: start-up reads them dozens of times.
    std::shared_ptr<HiveCache> cache_;
};

}  // namespace vn::platform
