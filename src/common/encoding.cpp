/*
 * Turns bytes into hex, base64 and base64url text and back. The two base64 forms share one encoder
 * and one decoder; the public functions choose the alphabet or its reverse table, and whether to
 * pad. Each base64 decoder strips up to two "=" and checks the length before the shared loop runs.
 * Any fault gives nullopt, never a partial result.
 */
#include "common/encoding.h"

#include <array>

#include "common/ascii.h"

namespace vn {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value and all others to -1, so one lookup both checks and
// translates. "=" is outside the alphabets, so padding in the middle of a text is refused too.
std::array<int, 256> reverse_table(const char* alphabet) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

void append64(std::string& out, ByteView data, const char* alphabet, bool pad) {
    const size_t full = data.size() / 3, rest = data.size() % 3;
    const size_t start = out.size();
    // The size must be exact, as the writes below go through a bare pointer. Five bytes give one
    // full group and rest 2: 4 + 4 = 8 characters padded, 4 + 3 = 7 unpadded.
    out.resize(start + full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
    // Written through a pointer into the grown string: a push_back per character costs several times more.
    char* o = out.data() + start;
    const uint8_t* in = data.data();
    for (size_t n = 0; n < full; ++n, in += 3) {
        const uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    if (rest == 0) return;
    // With one byte left, in[1] lies past the end and must not be read; its bits count as zero.
    const uint32_t v = (uint32_t(in[0]) << 16) | (rest == 2 ? uint32_t(in[1]) << 8 : 0);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
    if (pad && rest == 1) *o++ = '=';
}

std::string encode64(ByteView data, const char* alphabet, bool pad) {
    std::string out;
    append64(out, data, alphabet, pad);
    return out;
}

// Decodes unpadded base64 text (padding already removed by the caller).
std::optional<Bytes> decode64(std::string_view text, const std::array<int, 256>& table) {
    // A single character beyond the full groups carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    // Never masked: bits already written out shift off the top of the unsigned value, and at most
    // 12 pending bits matter at a time.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string hex_encode(ByteView data) {
    std::string out(data.size() * 2, '\0');
    char* at = out.data();
    for (uint8_t b : data) {
        *at++ = kHex[b >> 4];
        *at++ = kHex[b & 15];
    }
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = ascii_hex_value(text[i]), lo = ascii_hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

std::string base64_encode(ByteView data) { return encode64(data, kB64, true); }
void base64_append(std::string& out, ByteView data) { append64(out, data, kB64, true); }
std::string base64url_encode(ByteView data) { return encode64(data, kB64Url, false); }

std::optional<Bytes> base64_decode(std::string_view text) {
    static const auto table = reverse_table(kB64);
    // Padding is required here, so the whole length must be a multiple of 4. "QQ==" becomes "QQ"
    // and decodes to 0x41; "A===" loses only two "=" and fails on the third in the table.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return decode64(text.substr(0, text.size() - pad), table);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    static const auto table = reverse_table(kB64Url);
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Padding may be absent, but when present it must complete the last group: "QQ" and "QQ=="
    // pass, "QQ=" does not.
    if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
    return decode64(text.substr(0, text.size() - pad), table);
}

}  // namespace vn
