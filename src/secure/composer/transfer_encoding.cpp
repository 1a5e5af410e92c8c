#include "secure/composer/transfer_encoding.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/encoding.h"

namespace vn::secure {

namespace {

constexpr std::size_t kMaxSevenBitLine = 78;  // a line, its line end included, must be shorter
constexpr std::size_t kQpLineLimit = 76;      // an encoded line, its soft-break "=" included


// A byte that quoted-printable never writes as itself (line ends and white space aside).
bool qp_must_encode(std::uint8_t b) { return b == '=' || b >= 127 || (b < 32 && b != '\t' && b != '\r' && b != '\n'); }

// True when the byte at i is followed by a line end (LF, or CR LF).
bool before_line_end(ByteView c, std::size_t i) {
    return i + 1 < c.size() && (c[i + 1] == '\n' || (c[i + 1] == '\r' && i + 2 < c.size() && c[i + 2] == '\n'));
}

bool seven_bit_fits(ByteView c, ContentRules rules) {
    if (!c.empty() && ascii_blank(c.back())) return false;
    std::size_t line = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        std::uint8_t b = c[i];
        ++line;
        if (b >= 127 || b == 0) return false;
        // A CR that does not start a line end is not text that 7bit may carry.
        if (b == '\r' && !(i + 1 < c.size() && c[i + 1] == '\n')) return false;
        if (b == '\n') {
            if (rules == ContentRules::binary && (i == 0 || c[i - 1] != '\r')) return false;
            if (line >= kMaxSevenBitLine) return false;
            line = 0;
            continue;
        }
        if (rules == ContentRules::text && ascii_blank(b) && before_line_end(c, i)) return false;
    }
    return line < kMaxSevenBitLine;
}

std::size_t quoted_printable_estimate(ByteView c, ContentRules rules) {
    std::size_t size = c.size() / 76;  // soft line breaks
    for (std::size_t i = 0; i < c.size(); ++i) {
        std::uint8_t b = c[i];
        bool text = rules == ContentRules::text;
        if (b == '\n') {
            size += !text ? 3 : (i > 0 && c[i - 1] == '\r') ? 1 : 2;
        } else if (b == '\r') {
            size += (text && i + 1 < c.size() && c[i + 1] == '\n') ? 1 : 3;
        } else if (qp_must_encode(b)) {
            size += 3;
        } else if (ascii_blank(b) && (i + 1 == c.size() || (text && before_line_end(c, i)))) {
            size += 3;
        } else {
            size += 1;
        }
    }
    return size;
}

constexpr char kQuotedPrintableHex[] = "0123456789ABCDEF";

class QuotedPrintableWriter {
public:
    explicit QuotedPrintableWriter(std::string& out) : out_(out) {}

    void literal(char c) { put(std::string_view(&c, 1)); }
    void encoded(std::uint8_t b) {
        char t[3] = {'=', kQuotedPrintableHex[b >> 4], kQuotedPrintableHex[b & 15]};
        put(std::string_view(t, 3));
    }
    void hard_break() {
        out_ += "\r\n";
        line_ = 0;
    }

private:
    // A soft break leaves room for its "=" within the line limit.
    void put(std::string_view token) {
        if (line_ + token.size() > kQpLineLimit - 1) {
            out_ += "=\r\n";
            line_ = 0;
        }
        out_ += token;
        line_ += token.size();
    }

    std::string& out_;
    std::size_t line_ = 0;
};

void append_quoted_printable(std::string& out, ByteView c, ContentRules rules) {
    QuotedPrintableWriter w(out);
    bool text = rules == ContentRules::text;
    for (std::size_t i = 0; i < c.size(); ++i) {
        std::uint8_t b = c[i];
        if (text && b == '\n') {
            w.hard_break();
        } else if (text && b == '\r' && i + 1 < c.size() && c[i + 1] == '\n') {
            // the LF that follows writes the hard break
        } else if (b == '\r' || b == '\n' || qp_must_encode(b)) {
            w.encoded(b);
        } else if (ascii_blank(b) && (i + 1 == c.size() || (text && before_line_end(c, i)))) {
            w.encoded(b);
        } else {
            w.literal(static_cast<char>(b));
        }
    }
}

// Bare LF becomes CR LF; everything else stays.
std::string with_crlf_line_ends(ByteView c) {
    std::string s;
    s.reserve(c.size() + c.size() / 32);
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i] == '\n' && (i == 0 || c[i - 1] != '\r')) s += '\r';
        s += static_cast<char>(c[i]);
    }
    return s;
}

}  // namespace

const char* transfer_encoding_name(TransferEncoding encoding) {
    switch (encoding) {
        case TransferEncoding::seven_bit: return "7bit";
        case TransferEncoding::quoted_printable: return "quoted-printable";
        case TransferEncoding::base64: return "base64";
    }
    return "base64";
}

TransferEncoding choose_transfer_encoding(ByteView content, ContentRules rules) {
    if (seven_bit_fits(content, rules)) return TransferEncoding::seven_bit;
    std::size_t base64_size = (content.size() + 2) / 3 * 4;
    return quoted_printable_estimate(content, rules) < base64_size ? TransferEncoding::quoted_printable
                                                                  : TransferEncoding::base64;
}

void append_encoded(std::string& out, ByteView content, TransferEncoding encoding, ContentRules rules) {
    switch (encoding) {
        case TransferEncoding::seven_bit:
            if (rules == ContentRules::text)
                out += with_crlf_line_ends(content);
            else
                out.append(content.begin(), content.end());
            return;
        case TransferEncoding::quoted_printable:
            append_quoted_printable(out, content, rules);
            return;
        case TransferEncoding::base64:
            // Text in canonical form has CR LF line ends, whatever the encoding.
            if (rules == ContentRules::text) {
                append_base64_lines(out, as_bytes(with_crlf_line_ends(content)));
            } else {
                append_base64_lines(out, content);
            }
            return;
    }
}

void append_base64_lines(std::string& out, ByteView data) {
    constexpr std::size_t kLineBytes = 57;  // 76 characters
    out.reserve(out.size() + (data.size() + 2) / 3 * 4 + (data.size() / kLineBytes + 1) * 2);
    // Line by line straight into `out`: large inputs need no second full-size copy.
    for (std::size_t at = 0; at < data.size(); at += kLineBytes) {
        base64_append(out, data.subspan(at, std::min(kLineBytes, data.size() - at)));
        out += "\r\n";
    }
}

std::string mime_base64_lines(ByteView data) {
    std::string out;
    append_base64_lines(out, data);
    return out;
}

}  // namespace vn::secure
