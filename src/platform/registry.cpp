/*
 * Keeps a registry-like tree of keys and typed values and stores it as a JSON hive file. The
 * Registry operations check access, split the path into segments and run a callback over the hive
 * through the virtual read_hive or change_hive. An open key carries a path and no pointer into the
 * tree, so every operation finds its key again. MemoryRegistry changes a copy under a lock.
 * FileRegistry reads through a cache checked against the file's identity, and for a change it
 * takes a lock file, loads, applies the callback, serialises and writes, in that order.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/ascii.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"
#include "platform/atomic_file.h"

namespace vn::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD (the WHATWG decoder's rule).
template <class F>
void decode_utf8(std::string_view s, F&& emit) {
    // A failed sequence stops in front of the byte that broke it, and that byte is looked at again
    // as a new start. So E2 82 41 gives U+FFFD and then 'A': the 41 fails the continuation test
    // and is decoded as ASCII in the next round.
    size_t i = 0, n = s.size();
    while (i < n) {
        auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x80) {
            emit(char32_t(b));
            ++i;
            continue;
        }
        int need;
        // The range allowed for the next continuation byte. Some lead bytes narrow it for the
        // first continuation byte, and after one accepted byte it goes back to 80..BF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            // Below A0 the sequence would encode a value under U+0800, which has a shorter form.
            // The F0 case does the same for values under U+10000, and F4 caps the result at
            // U+10FFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 upwards cannot start a sequence, so one byte
            // is used up and one replacement emitted.
            emit(kReplacement);
            ++i;
            continue;
        }
        ++i;
        bool good = true;
        for (int k = 0; k < need; ++k) {
            if (i >= n) {
                good = false;
                break;
            }
            auto c = static_cast<std::uint8_t>(s[i]);
            if (c < lo || c > hi) {
                good = false;
                break;
            }
            // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to
            // 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
            ++i;
            lo = 0x80;
            hi = 0xBF;
        }
        emit(good ? cp : kReplacement);
    }
}

// Low byte first whatever the byte order of the host, so stored data is the same on every machine.
void push_unit(Bytes& out, std::uint16_t u) {
    out.push_back(std::uint8_t(u & 0xFF));
    out.push_back(std::uint8_t(u >> 8));
}

// The terminating zero is a whole UTF-16 unit and part of the data, so "A" becomes 41 00 00 00.
RegValue text_value(std::uint32_t type, std::string_view text) {
    Bytes data = utf16le_encode(text);
    push_unit(data, 0);
    return {type, std::move(data)};
}

// Names of keys and values are compared without regard to (ASCII) case, as the registry does.
std::string fold(std::string_view s) { return ascii_lowered(s); }

// Must agree with fold: lookups compare with this one, while the duplicate check in hive_from_json
// compares folded paths. Letters outside ASCII keep their case, so "Ä" and "ä" are two names.
bool same_name(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// A sub-key path: "\"-separated; empty segments (leading, trailing or doubled separators) are dropped.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    // The bound is inclusive, so a trailing separator gives one last empty segment, which is
    // dropped. After the final segment start is size + 1 and the loop ends. "\A\\B\" gives A and
    // B.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        // Repaired after the split, so the names that reach the tree from callers are valid UTF-8
        // and can be written as JSON unchanged.
        if (end > start) out.push_back(utf8_repaired(path.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

std::string join_path(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        // An empty out stands for "no segment yet", which relies on the segments being non-empty,
        // as split_path delivers them.
        if (!out.empty()) out.push_back('\\');
        out += s;
    }
    return out;
}

// A linear search for the first match. The pointer leads into the subkeys vector and is invalid
// once that vector grows or shrinks.
const RegHiveKey* find_child(const RegHiveKey& key, std::string_view name) {
    for (const auto& k : key.subkeys)
        if (same_name(k.name, name)) return &k;
    return nullptr;
}

RegHiveKey* find_child(RegHiveKey& key, std::string_view name) {
    // The cast only takes back the const added here: key itself came in as non-const.
    return const_cast<RegHiveKey*>(find_child(std::as_const(key), name));
}

const RegHiveKey* find_key(const RegHiveKey& root, const std::vector<std::string>& segments) {
    // With no segments the loop does not run and the root itself is the result, which is how an
    // empty path names the root.
    const RegHiveKey* k = &root;
    for (const auto& s : segments) {
        k = find_child(*k, s);
        if (!k) return nullptr;
    }
    return k;
}

RegHiveKey* find_key(RegHiveKey& root, const std::vector<std::string>& segments) {
    return const_cast<RegHiveKey*>(find_key(std::as_const(root), segments));
}

// Walks down like find_key but appends what is missing. Existing keys keep their stored case, and
// new ones take the spelling in segments.
RegHiveKey& ensure_key(RegHiveKey& root, const std::vector<std::string>& segments) {
    RegHiveKey* k = &root;
    for (const auto& s : segments) {
        RegHiveKey* child = find_child(*k, s);
        if (!child) {
            k->subkeys.push_back(RegHiveKey{s, {}, {}});
            // Taken after push_back, which may move the siblings to new memory. The vectors
            // further up are not touched again during the walk, so k stays valid.
            child = &k->subkeys.back();
        }
        k = child;
    }
    return *k;
}

const RegHiveKey::NamedValue* find_value(const RegHiveKey& key, std::string_view name) {
    for (const auto& v : key.values)
        if (same_name(v.name, name)) return &v;
    return nullptr;
}

// Asking for one of these rights is enough for open_key to refuse a read-only root.
constexpr std::uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 /* create link */ | KEY_DELETE;

std::unexpected<Error> not_found(std::string_view what) { return fail(ErrorKind::not_found, std::string(what)); }
std::unexpected<Error> denied(std::string_view what) {
    return fail_coded(ErrorKind::refused, reg_error::access_denied, std::string(what));
}

constexpr std::string_view kHiveFormat = "com.varnelo.mail/registry";
// 16 MiB, that is 16777216 bytes. load_hive treats a larger file as corrupt.
constexpr size_t kMaxHiveFile = 16u << 20;

void collect_keys(const RegHiveKey& key, std::vector<std::string>& path, ordered_json& out) {
    // The root gets an entry, with an empty path, only when it has values. Other keys are written
    // even without values, as an empty key would otherwise be lost on reloading.
    if (!path.empty() || !key.values.empty()) {
        ordered_json values = ordered_json::array();
        for (const auto& v : key.values) {
            ordered_json jv;
            jv["name"] = v.name;
            jv["type"] = v.value.type;
            jv["data"] = base64_encode(ByteView(v.value.data));
            values.push_back(std::move(jv));
        }
        ordered_json entry;
        entry["path"] = join_path(path);
        entry["values"] = std::move(values);
        out.push_back(std::move(entry));
    }
    for (const auto& sub : key.subkeys) {
        // One path vector serves the whole recursion. The push and the pop must stay paired, or
        // later siblings would be written under a wrong parent.
        path.push_back(sub.name);
        collect_keys(sub, path, out);
        path.pop_back();
    }
}

}  // namespace

Bytes utf16le_encode(std::string_view utf8) {
    Bytes out;
    // Enough for all input: one UTF-8 byte yields at most one unit of two bytes, and a four-byte
    // sequence yields two units.
    out.reserve(utf8.size() * 2);
    decode_utf8(utf8, [&](char32_t cp) {
        if (cp < 0x10000) {
            push_unit(out, std::uint16_t(cp));
        } else {
            // A surrogate pair carries the 20 bits above 0x10000. U+1F600 leaves 0xF600, whose
            // upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            push_unit(out, std::uint16_t(0xD800 | (cp >> 10)));
            push_unit(out, std::uint16_t(0xDC00 | (cp & 0x3FF)));
        }
    });
    return out;
}

std::string utf16le_decode(ByteView data) {
    std::string out;
    size_t units = data.size() / 2;
    out.reserve(units);
    auto unit = [&](size_t i) { return std::uint16_t(data[2 * i] | (data[2 * i + 1] << 8)); };
    for (size_t i = 0; i < units; ++i) {
        std::uint16_t u = unit(i);
        // A high surrogate counts as half of a pair only when a low one follows. Otherwise just
        // this unit is replaced and the next is decoded on its own. A zero unit does not end the
        // text, so a stored terminator is decoded too.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            std::uint16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((char32_t(u - 0xD800) << 10) | char32_t(low - 0xDC00)));
                ++i;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : char32_t(u));
    }
    return out;
}

RegValue reg_sz(std::string_view text) { return text_value(REG_SZ, text); }
RegValue reg_expand_sz(std::string_view text) { return text_value(REG_EXPAND_SZ, text); }

// The lines "a" and "b" become 61 00 00 00 62 00 00 00 00 00. An empty list is just the closing
// zero unit, two bytes.
RegValue reg_multi_sz(const std::vector<std::string>& lines) {
    RegValue v{REG_MULTI_SZ, {}};
    for (const auto& l : lines) {
        Bytes b = utf16le_encode(l);
        v.data.insert(v.data.end(), b.begin(), b.end());
        push_unit(v.data, 0);
    }
    push_unit(v.data, 0);
    return v;
}

// Little-endian: 0x01020304 is stored as 04 03 02 01, and by reg_dword_big_endian as 01 02 03 04.
RegValue reg_dword(std::uint32_t n) {
    return {REG_DWORD, {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)}};
}

RegValue reg_dword_big_endian(std::uint32_t n) {
    return {REG_DWORD_BIG_ENDIAN,
            {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}};
}

// Members are written in insertion order and keys in stored order, so equal trees give equal text.
// FileRegistry::change_hive relies on this to see that nothing changed.
std::string hive_to_json(const RegHiveKey& root) {
    ordered_json doc;
    doc["format"] = kHiveFormat;
    doc["version"] = 1;
    doc["keys"] = ordered_json::array();
    std::vector<std::string> path;
    collect_keys(root, path, doc["keys"]);
    // Names are valid UTF-8 (made so on entry), so the replacing dump changes nothing; indented for people
    // who look into the file.
    return doc.dump(1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// All or nothing: the first flaw rejects the whole text, so a caller does not get a partly read
// hive that a later change would write back with the rest lost.
std::optional<RegHiveKey> hive_from_json(std::string_view text) {
    auto doc = parse_json_no_duplicates(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto format = json_string(*doc, "format");
    auto version = json_int(*doc, "version");
    auto keys = doc->find("keys");
    // A missing or mistyped format or version is an empty optional, which compares unequal and is
    // rejected here as well.
    if (format != kHiveFormat || version != 1 || keys == doc->end() || !keys->is_array()) return std::nullopt;

    RegHiveKey root;
    std::unordered_set<std::string> seen_paths;
    for (const auto& entry : *keys) {
        if (!entry.is_object()) return std::nullopt;
        auto path = json_string(entry, "path");
        auto values = entry.find("values");
        if (!path || values == entry.end() || !values->is_array()) return std::nullopt;
        // Checked before split_path, which would otherwise repair the bytes silently and change
        // the name of the key.
        if (!utf8_valid(*path)) return std::nullopt;
        auto segments = split_path(*path);
        // Compared in normalised, folded form, so "A\B" and "a\\b" count as the same key and the
        // second entry rejects the hive.
        if (!seen_paths.insert(fold(join_path(segments))).second) return std::nullopt;
        // Missing parents are created on the way, so a child may be listed before its parent. The
        // reference is used only until the next entry, whose insertions may move keys.
        RegHiveKey& key = ensure_key(root, segments);
        for (const auto& jv : *values) {
            if (!jv.is_object()) return std::nullopt;
            auto name = json_string(jv, "name");
            auto data_text = json_string(jv, "data");
            auto type = jv.find("type");
            if (!name || !data_text || type == jv.end() || !type->is_number_integer()) return std::nullopt;
            if (!utf8_valid(*name)) return std::nullopt;
            long long t = type->get<long long>();
            // The tag must fit 32 bits: 4294967295 is accepted and 4294967296 is not. An unsigned
            // number too large for long long turns negative in the conversion and fails the first
            // test.
            if (t < 0 || t > 0xFFFFFFFFLL) return std::nullopt;
            auto data = base64_decode(*data_text);
            if (!data) return std::nullopt;
            // Names differing only in ASCII case are duplicates too. Lookups return the first
            // match, so a second one could not be reached.
            if (find_value(key, *name)) return std::nullopt;
            key.values.push_back({*name, RegValue{std::uint32_t(t), std::move(*data)}});
        }
    }
    return root;
}

// ---- Registry: the operations over any hive ----

Result<RegKey> Registry::open_key(RegRoot root, std::string_view path, std::uint32_t access) {
    // Rights are checked before the lookup, so a write request on a read-only root is denied
    // whether or not the key exists.
    if ((access & kWriteRights) && !writable(root)) return denied("Registrierungszweig nur lesbar");
    auto segments = split_path(path);
    auto st = read_hive(root, [&](const RegHiveKey& hive) -> Status {
        if (!find_key(hive, segments)) return not_found(join_path(segments));
        return ok();
    });
    if (!st) return std::unexpected(st.error());
    // Holds the normalised path, not a pointer into the hive. If the key is deleted later,
    // operations on this handle fail with not_found.
    return RegKey{this, root, join_path(segments), access};
}

Result<RegKey> Registry::create_key(RegRoot root, std::string_view path, std::uint32_t access) {
    // On a read-only root an existing key can still be opened for reading. A missing one would
    // have to be created, so not_found is turned into access denied.
    if (!writable(root)) {
        auto k = open_key(root, path, access);
        if (!k && k.error().is(ErrorKind::not_found)) return denied("Registrierungszweig nur lesbar");
        return k;
    }
    auto segments = split_path(path);
    auto st = change_hive(root, [&](RegHiveKey& hive) -> Status {
        // Does nothing for keys that exist already, so creating a key twice succeeds and keeps its
        // values.
        ensure_key(hive, segments);
        return ok();
    });
    if (!st) return std::unexpected(st.error());
    return RegKey{this, root, join_path(segments), access};
}

Result<RegValue> Registry::query_value(const RegKey& key, std::string_view name) {
    if (!(key.access & KEY_QUERY_VALUE)) return denied("Schluessel nicht zum Lesen geoeffnet");
    auto segments = split_path(key.path);
    std::string wanted = utf8_repaired(name);
    RegValue out;
    auto st = read_hive(key.root, [&](const RegHiveKey& hive) -> Status {
        const RegHiveKey* k = find_key(hive, segments);
        if (!k) return not_found(key.path);
        const auto* v = find_value(*k, wanted);
        if (!v) return not_found(wanted);
        // Copied out inside the callback, since the hive is lent only while read_hive runs it.
        out = v->value;
        return ok();
    });
    if (!st) return std::unexpected(st.error());
    return out;
}

Status Registry::set_value(const RegKey& key, std::string_view name, RegValue value) {
    if (!(key.access & KEY_SET_VALUE) || !writable(key.root)) return denied("Schluessel nicht zum Schreiben geoeffnet");
    auto segments = split_path(key.path);
    std::string wanted = utf8_repaired(name);
    return change_hive(key.root, [&](RegHiveKey& hive) -> Status {
        RegHiveKey* k = find_key(hive, segments);
        if (!k) return not_found(key.path);
        for (auto& v : k->values) {
            if (same_name(v.name, wanted)) {
                // The stored spelling and position of the name stay as they are, and only type and
                // data are replaced. Value is moved from, so change_hive must not run the callback
                // twice.
                v.value = std::move(value);
                return ok();
            }
        }
        k->values.push_back({wanted, std::move(value)});
        return ok();
    });
}

Status Registry::delete_value(const RegKey& key, std::string_view name) {
    if (!(key.access & KEY_SET_VALUE) || !writable(key.root)) return denied("Schluessel nicht zum Schreiben geoeffnet");
    auto segments = split_path(key.path);
    std::string wanted = utf8_repaired(name);
    return change_hive(key.root, [&](RegHiveKey& hive) -> Status {
        RegHiveKey* k = find_key(hive, segments);
        if (!k) return not_found(key.path);
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (same_name(it->name, wanted)) {
                k->values.erase(it);
                // Returns at once because erase has invalidated the iterator.
                return ok();
            }
        }
        return not_found(wanted);
    });
}

Status Registry::delete_key(RegRoot root, std::string_view path) {
    auto segments = split_path(path);
    // Takes a root and a path instead of an open key, so no access mask is checked here. An empty
    // path, or one of separators alone, means the root and is refused.
    if (segments.empty() || !writable(root)) return denied("Schluessel nicht loeschbar");
    std::string last = segments.back();
    segments.pop_back();
    return change_hive(root, [&](RegHiveKey& hive) -> Status {
        RegHiveKey* parent = find_key(hive, segments);
        // A missing parent ends in the same not_found as a missing key.
        if (parent) {
            for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
                if (same_name(it->name, last)) {
                    parent->subkeys.erase(it);
                    return ok();
                }
            }
        }
        return not_found(path);
    });
}

// The names of a key's values or subkeys, in stored order.
template <class Pick>
Result<std::vector<std::string>> Registry::names_below(const RegKey& key, std::uint32_t needed, const char* refusal,
                                                       Pick pick) {
    if (!(key.access & needed)) return denied(refusal);
    auto segments = split_path(key.path);
    std::vector<std::string> out;
    auto st = read_hive(key.root, [&](const RegHiveKey& hive) -> Status {
        const RegHiveKey* k = find_key(hive, segments);
        if (!k) return not_found(key.path);
        // Works for values and subkeys alike, since both have a name member. The default value
        // shows up as an empty string.
        for (const auto& item : pick(*k)) out.push_back(item.name);
        return ok();
    });
    if (!st) return std::unexpected(st.error());
    return out;
}

Result<std::vector<std::string>> Registry::value_names(const RegKey& key) {
    // The lambda names a reference as its return type. With a plain deduced type it would copy the
    // whole vector, data included.
    return names_below(key, KEY_QUERY_VALUE, "Schluessel nicht zum Lesen geoeffnet",
                       [](const RegHiveKey& k) -> const auto& { return k.values; });
}

Result<std::vector<std::string>> Registry::subkey_names(const RegKey& key) {
    return names_below(key, KEY_ENUMERATE_SUB_KEYS, "Schluessel nicht zum Aufzaehlen geoeffnet",
                       [](const RegHiveKey& k) -> const auto& { return k.subkeys; });
}

// ---- MemoryRegistry ----

bool MemoryRegistry::writable(RegRoot root) const {
    return !(machine_read_only_ && root == RegRoot::local_machine);
}

Status MemoryRegistry::read_hive(RegRoot root, const std::function<Status(const RegHiveKey&)>& f) {
    // The lock is held while f runs, so f sees a hive that no other thread is changing.
    auto hives = hives_.lock();
    return f(root == RegRoot::current_user ? hives->user : hives->machine);
}

Status MemoryRegistry::change_hive(RegRoot root, const std::function<Status(RegHiveKey&)>& f) {
    auto hives = hives_.lock();
    RegHiveKey& hive = root == RegRoot::current_user ? hives->user : hives->machine;
    // f works on a copy that replaces the hive only on success, so a callback that fails halfway
    // leaves no partial change.
    RegHiveKey copy = hive;
    auto st = f(copy);
    if (st) hive = std::move(copy);
    return st;
}

// ---- FileRegistry ----

namespace {

// What load_hive found. The root and text are filled only in state ok. Reading treats the other
// states as an empty hive, while changing accepts missing and refuses corrupt and unreadable.
struct LoadedHive {
    enum class State { missing, ok, corrupt, unreadable } state = State::missing;
    RegHiveKey root;
    std::string text;
};

// Owns a descriptor and closes it on scope exit. Copying is forbidden because two owners would
// close the same number twice. A negative value means there is nothing to close.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Reads errno, so it must be called directly after the call that failed.
std::string errno_text(std::string_view what, const std::filesystem::path& p) {
    return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

LoadedHive load_hive(const std::filesystem::path& path) {
    LoadedHive out;
    // An empty path means that no location is known, and reads as a missing file.
    if (path.empty()) return out;
    // A hive that is no regular file (a pipe, a folder, a device) or too large counts as corrupt: it is
    // not read, and never overwritten.
    FileRead read = read_regular_file(path, kMaxHiveFile);
    switch (read.outcome) {
        case FileRead::Outcome::missing: out.state = LoadedHive::State::missing; return out;
        case FileRead::Outcome::unreadable: out.state = LoadedHive::State::unreadable; return out;
        case FileRead::Outcome::not_regular:
        case FileRead::Outcome::too_large: out.state = LoadedHive::State::corrupt; return out;
        case FileRead::Outcome::ok: break;
    }
    auto root = hive_from_json(read.bytes);
    if (!root) {
        out.state = LoadedHive::State::corrupt;
        return out;
    }
    out.state = LoadedHive::State::ok;
    out.root = std::move(*root);
    // The text as read is kept so that change_hive can compare it with the new text and skip a
    // needless write.
    out.text = std::move(read.bytes);
    return out;
}

// Creates the folder and its missing parents 0700; the program's own folder is made 0700 when it is ours.
Status ensure_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // Goes through the path from the top, one component more each time. Those that exist give
        // EEXIST and are passed over with their mode unchanged.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrorKind::io, errno_text("mkdir", partial));
    }
    struct stat st {};
    // lstat does not follow a link in the last place, so a symbolic link there fails the folder
    // test below.
    if (::lstat(folder.c_str(), &st) != 0) return fail(ErrorKind::io, errno_text("stat", folder));
    if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::io, folder.string() + " ist kein Ordner");
    // Only the last folder is tightened, for example from 0755 to 0700. One that belongs to
    // another user is left as it is.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(ErrorKind::io, errno_text("chmod", folder));
    return ok();
}

Status write_atomically(const std::filesystem::path& path, std::string_view text) {
    return write_file_atomically(path, as_bytes(text));
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to offer, and then 16384 bytes are used.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    // An empty path means no usable home. pw_dir points into buf, but the returned path holds its
    // own copy.
    return {};
}

// What tells one state of a file from another: a write replaces the hive by rename (a new inode), and
// an edit in place changes its time or size.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Uses stat, so for a link this is the identity of the file it leads to. No result for an empty
// path or a file that cannot be examined.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

// Shared store of parsed hives, with at most one entry per path. The mutex guards only the list:
// reading and parsing happen outside it, so two threads may parse the same file at once, and the
// later one replaces the entry.
struct FileRegistry::HiveCache {
    struct Kept {
        std::filesystem::path path;
        FileIdentity identity;
        std::shared_ptr<const LoadedHive> hive;
    };
    std::mutex mutex;
    std::vector<Kept> kept;

    // The hive at `path`: the one kept when the file is still the one it was read from, else read anew
    // (and kept when the file did not change while it was read).
    std::shared_ptr<const LoadedHive> load(const std::filesystem::path& path) {
        const auto before = identity_of(path);
        if (before) {
            std::lock_guard lock(mutex);
            for (const auto& k : kept)
                if (k.path == path && k.identity == *before) return k.hive;
        }
        auto hive = std::make_shared<const LoadedHive>(load_hive(path));
        const auto after = identity_of(path);
        // Equal identities before and after show that the content belongs to this identity.
        // Without the check, old content could be kept under the identity of a newer file. Files
        // that are corrupt or unreadable are not kept and are tried again on the next load.
        if (before && after && *before == *after && hive->state == LoadedHive::State::ok) {
            std::lock_guard lock(mutex);
            // Drops the outdated entry. Callers still holding the old hive keep it alive through
            // their shared pointer.
            std::erase_if(kept, [&](const Kept& k) { return k.path == path; });
            kept.push_back({path, *after, hive});
        }
        return hive;
    }
};

FileRegistry::FileRegistry(std::filesystem::path user_hive, std::filesystem::path machine_hive)
    : user_(std::move(user_hive)), machine_(std::move(machine_hive)), cache_(std::make_shared<HiveCache>()) {}

std::filesystem::path FileRegistry::default_user_hive() {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else {
        auto home = home_folder();
        // Without a home the path stays empty: such a registry reads as empty, and change_hive
        // refuses to write.
        if (home.empty()) return {};
        config = home / ".config";
    }
    return config / "com.varnelo.mail" / "registry.json";
}

std::filesystem::path FileRegistry::default_machine_hive() { return "/etc/com.varnelo.mail/registry.json"; }

bool FileRegistry::writable(RegRoot root) const { return root == RegRoot::current_user; }

Status FileRegistry::read_hive(RegRoot root, const std::function<Status(const RegHiveKey&)>& f) {
    auto hive = cache_->load(root == RegRoot::current_user ? user_ : machine_);
    // A missing, corrupt or unreadable file is presented as an empty hive, so lookups end in
    // not_found rather than in a read error.
    if (hive->state != LoadedHive::State::ok) return f(RegHiveKey{});
    return f(hive->root);
}

Status FileRegistry::change_hive(RegRoot root, const std::function<Status(RegHiveKey&)>& f) {
    if (root != RegRoot::current_user) return denied("Registrierungszweig nur lesbar");
    if (user_.empty()) return fail(ErrorKind::io, "kein Ordner fuer die Registrierungsdatei");
    auto folder = user_.parent_path();
    // Comes first because both the lock file and the hive live in this folder.
    if (auto st = ensure_private_folder(folder); !st) return st;

    // Serialises read-modify-write between threads and processes; readers need no lock since the hive is
    // replaced by rename.
    auto lock_path = folder / ("." + user_.filename().string() + ".lock");
    // Every call opens its own descriptor, and flock locks belong to the open file, so threads of
    // one process exclude each other too. The destructor closes it on all return paths, which
    // releases the lock.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail(ErrorKind::io, errno_text("open", lock_path));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        // A signal may interrupt the wait, and then the lock is simply requested again.
        if (errno != EINTR) return fail(ErrorKind::io, errno_text("flock", lock_path));
    }

    // Loaded only once the lock is held, or a change made by another process in between would be
    // overwritten. It is a copy because the cached hive is const and shared with readers.
    LoadedHive hive = *cache_->load(user_);
    if (hive.state == LoadedHive::State::corrupt)
        return fail_coded(ErrorKind::invalid, reg_error::corrupt_hive,
                          "Registrierungsdatei beschaedigt, nicht ueberschrieben: " + user_.string());
    if (hive.state == LoadedHive::State::unreadable)
        return fail(ErrorKind::io, "Registrierungsdatei nicht lesbar: " + user_.string());
    // A failed callback returns before anything is written, so the file keeps its content.
    if (auto st = f(hive.root); !st) return st;
    std::string text = hive_to_json(hive.root);
    // Setting a value to what it already holds writes nothing. A missing file is written even when
    // the tree is empty, and a file formatted differently by hand is rewritten in the standard
    // layout.
    if (hive.state == LoadedHive::State::ok && text == hive.text) return ok();
    return write_atomically(user_, text);
}

}  // namespace vn::platform
