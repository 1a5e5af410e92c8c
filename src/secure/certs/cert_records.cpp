/*
 * Turns the stored identity and key records into JSON bytes and back. Writing produces the object
 * form; reading goes through read_record and field, which let the object and the array form share
 * one set of checks. A reader returns an error at the first member that is missing or of the wrong
 * type, so a caller gets a complete record or none. The destructors here wipe the secret member of
 * each record.
 */
#include "secure/certs/cert_records.h"

#include "common/encoding.h"
#include "common/json.h"
#include "core/crypto/secret.h"

namespace vn::secure {

// Copies have buffers of their own, and each copy wipes its own when it ends.
OwnCert::~OwnCert() { crypto::wipe(key.data(), key.size()); }
StoredKey::~StoredKey() { crypto::wipe(password.data(), password.size()); }

namespace {

// Writes each byte as a decimal number: the bytes 0x30 0x82 become [48,130].
ordered_json byte_array(ByteView bytes) {
    ordered_json out = ordered_json::array();
    for (auto b : bytes) out.push_back(int(b));
    return out;
}

Result<Bytes> read_byte_array(const json& value) {
    if (!value.is_array()) return fail(ErrorKind::invalid, "not a byte array");
    Bytes out;
    out.reserve(value.size());
    for (const auto& e : value) {
        // A number with a fraction part, such as 48.0, is refused here, not rounded.
        if (!e.is_number_integer()) return fail(ErrorKind::invalid, "not an integer");
        auto n = e.get<long long>();
        // The range is tested before the narrowing cast below, which would turn 256 into 0.
        if (n < 0 || n > 255) return fail(ErrorKind::invalid, "byte out of range");
        out.push_back(std::uint8_t(n));
    }
    return out;
}

// The record's values by position: members of the object form by name, or the array form's elements.
// parse_json_no_duplicates refuses a member given twice and anything after the value.
Result<json> read_record(ByteView bytes) {
    auto parsed = parse_json_no_duplicates(to_string(bytes));
    if (!parsed || !(parsed->is_object() || parsed->is_array())) return fail(ErrorKind::invalid, "no JSON record");
    return std::move(*parsed);
}

// The result points into `record` and is valid only as long as that lives; null means absent. In
// an array of three elements, index 3 gives null just as a missing name does in an object.
const json* field(const json& record, std::string_view name, std::size_t index) {
    if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
}


}  // namespace

// ordered_json keeps the order of insertion. The members are written in the same order as the
// positions that read_own_cert_json uses for the array form, so a new member belongs at the end of
// both.
std::string write_own_cert_json(const OwnCert& r) {
    ordered_json chain = ordered_json::array();
    for (const auto& c : r.chain) chain.push_back(byte_array(c));
    ordered_json out;
    out["cert"] = byte_array(r.cert);
    out["chain"] = std::move(chain);
    out["key"] = byte_array(r.key);
    out["retired"] = r.retired;
    return dump_json(out);
}

Bytes own_cert_to_json_bytes(const OwnCert& r) { return to_bytes(write_own_cert_json(r)); }

Result<OwnCert> read_own_cert_json(ByteView bytes) {
    auto record = read_record(bytes);
    if (!record) return std::unexpected(record.error());
    const json* cert = field(*record, "cert", 0);
    const json* chain = field(*record, "chain", 1);
    const json* key = field(*record, "key", 2);
    const json* retired = field(*record, "retired", 3);
    // `retired` is not tested here: a record without it is accepted and keeps the default, false.
    if (!cert || !chain || !key) return fail(ErrorKind::invalid, "missing member");
    OwnCert out;
    auto c = read_byte_array(*cert);
    if (!c) return std::unexpected(c.error());
    out.cert = std::move(*c);
    if (!chain->is_array()) return fail(ErrorKind::invalid, "chain is no array");
    for (const auto& e : *chain) {
        auto b = read_byte_array(e);
        if (!b) return std::unexpected(b.error());
        out.chain.push_back(std::move(*b));
    }
    auto k = read_byte_array(*key);
    if (!k) return std::unexpected(k.error());
    out.key = std::move(*k);
    if (retired) {
        // Absent is allowed, but a value that is there and no boolean fails the whole record.
        if (!retired->is_boolean()) return fail(ErrorKind::invalid, "retired is no flag");
        out.retired = retired->get<bool>();
    }
    return out;
}

// Drops the reason of the failure, for callers that only skip a record they cannot read.
std::optional<OwnCert> parse_own_cert(ByteView bytes) {
    auto r = read_own_cert_json(bytes);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string write_stored_key_json(const StoredKey& r) {
    ordered_json out;
    out["armored"] = r.armored;
    out["password"] = r.password;
    out["secret"] = r.secret;
    return dump_json(out);
}

Bytes stored_key_to_json_bytes(const StoredKey& r) { return to_bytes(write_stored_key_json(r)); }

Result<StoredKey> read_stored_key_json(ByteView bytes) {
    auto record = read_record(bytes);
    if (!record) return std::unexpected(record.error());
    const json* armored = field(*record, "armored", 0);
    const json* password = field(*record, "password", 1);
    const json* secret = field(*record, "secret", 2);
    // By position alone, ["...",true] would give the flag to `password` and leave `secret` null,
    // since index 2 is past the end. Only this length is shifted; three elements are read as they
    // stand.
    if (record->is_array() && record->size() == 2) {
        // The array form without the optional password: armored, secret.
        password = nullptr;
        secret = &(*record)[1];
    }
    if (!armored || !secret) return fail(ErrorKind::invalid, "missing member");
    // `password` may be null by now, so it is tested before its type; without one the record's
    // password stays empty.
    if (!armored->is_string() || !secret->is_boolean() || (password && !password->is_string()))
        return fail(ErrorKind::invalid, "member of the wrong type");
    StoredKey out;
    out.armored = armored->get<std::string>();
    if (password) out.password = password->get<std::string>();
    out.secret = secret->get<bool>();
    return out;
}

std::string to_lower_hex(ByteView bytes) { return hex_encode(bytes); }

// Absent and malformed input give the same empty result, so a caller that must tell them apart has
// to look at `text` first.
std::optional<Bytes> base64_decode_opt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return base64_decode(*text);
}

}  // namespace vn::secure
