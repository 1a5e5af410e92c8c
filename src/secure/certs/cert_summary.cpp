/*
 * Extracts the fingerprint, subject text, e-mail address and end of validity from a DER
 * certificate. The subject is taken apart with the project's own DER reader, while OpenSSL
 * supplies the validity date and the subject alternative names. The address comes from the
 * alternative names first and from the subject only when they hold none. Malformed input gives an
 * empty result, not a partly filled one.
 */
#include "secure/certs/cert_summary.h"

#include <algorithm>
#include <array>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string_view>

#include "common/ascii.h"
#include "common/civil_date.h"
#include "common/sha256.h"
#include "common/white_space.h"
#include "core/crypto/der.h"
#include "core/crypto/x509.h"
#include "secure/certs/cert_records.h"

namespace vn::secure {

namespace {

using crypto::DerReader;
using crypto::DerValue;

struct ShortName {
    std::string_view oid;
    std::string_view name;
};

// The types are matched as dotted text, the form oid_text returns. A type that is not listed still
// gets written, as its OID with the hex value.
constexpr std::array<ShortName, 18> kShortNames{{
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "TITLE"},
    {"2.5.4.42", "GIVENNAME"},
    {"2.5.4.43", "INITIALS"},
    {"2.5.4.44", "GENERATIONQUALIFIER"},
    {"2.5.4.46", "DNQUALIFIER"},
    {"2.5.4.65", "PSEUDONYM"},
    {"0.9.2342.19200300.100.1.1", "UID"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.2.840.113549.1.9.1", "EMAILADDRESS"},
}};

// Other string types, such as BMPString, do not count: attribute_text writes them as hex, and
// subject_email passes over them.
bool is_string_tag(std::uint8_t tag) {
    return tag == 0x0C /*UTF8String*/ || tag == 0x13 /*PrintableString*/ || tag == 0x14 /*TeletexString*/ ||
           tag == 0x16 /*IA5String*/;
}

void append_escaped(std::string& out, ByteView value) {
    const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = char(value[i]);
        unsigned char u = value[i];
        bool first = i == 0, last = i + 1 == value.size();
        if (u < 0x20 || u == 0x7F) {
            out += '\\';
            out += hex[u >> 4];
            out += hex[u & 15];
            continue;
        }
        if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\' ||
            (first && c == '#') || ((first || last) && c == ' '))
            out += '\\';
        out += c;
    }
}

std::optional<std::string> attribute_text(const DerValue& atv) {
    auto r = crypto::enter(atv);
    if (!r) return std::nullopt;
    auto type = r->read(crypto::tag::kOid);
    if (!type) return std::nullopt;
    auto value = r->read_any();
    // finish() refuses an attribute with anything after its type and value.
    if (!value || !r->finish()) return std::nullopt;
    auto oid = crypto::oid_text(type->content);
    if (!oid) return std::nullopt;
    if (is_string_tag(value->tag)) {
        for (const auto& s : kShortNames) {
            if (s.oid != *oid) continue;
            std::string out(s.name);
            out += '=';
            append_escaped(out, value->content);
            return out;
        }
    }
    // Reached by an unlisted type and also by a listed one whose value is no accepted string. The
    // hex covers the whole encoding with tag and length: the INTEGER 5 under OID 1.2.3 gives
    // "1.2.3=#020105".
    return *oid + "=#" + to_lower_hex(value->encoding);
}

// struct tm counts years from 1900 and months from 0, hence the two corrections. The sum is worked
// out by hand because mktime would apply the local time zone. 2 January 1970, 01:00:00 gives 1 *
// 86400 + 3600 = 90000.
std::optional<std::int64_t> unix_time(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    std::int64_t days = days_from_civil(std::int64_t(tm.tm_year) + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::optional<std::string> san_email(X509* x) {
    int crit = 0;
    // Null stands for an extension that is absent, given more than once or not decodable;
    // cert_summary then looks in the subject. Otherwise the list belongs to this function.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr));
    if (!names) return std::nullopt;
    std::optional<std::string> out;
    // The first e-mail name ends the loop through `!out`, not through a return, so that the list
    // is freed on the way out.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !out; ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type != GEN_EMAIL) continue;
        const ASN1_IA5STRING* s = n->d.rfc822Name;
        out = ascii_lowered(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                        std::size_t(ASN1_STRING_length(s))));
    }
    GENERAL_NAMES_free(names);
    return out;
}

// The subject's first emailAddress attribute in the order of its RFC 4514 text (last RDN first), read
// from the DER: the text cannot be split again, since an escaped "," in another member's value would
// pass for the start of a member of its own ("CN=Mallory\\,EMAILADDRESS=ceo@...").
std::optional<std::string> subject_email(ByteView name_der) {
    auto name = crypto::read_der_whole(name_der, crypto::tag::kSequence);
    if (!name) return std::nullopt;
    auto rdns = crypto::enter(*name);
    if (!rdns) return std::nullopt;
    // The reader only moves forward, but the last RDN has to be looked at first, so the sets are
    // collected before the search.
    std::vector<DerValue> sets;
    while (!rdns->at_end()) {
        auto rdn = rdns->read(crypto::tag::kSet);
        if (!rdn) return std::nullopt;
        sets.push_back(*rdn);
    }
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        auto members = crypto::enter(*it);
        if (!members) return std::nullopt;
        while (!members->at_end()) {
            auto atv = members->read(crypto::tag::kSequence);
            if (!atv) return std::nullopt;
            auto r = crypto::enter(*atv);
            if (!r) return std::nullopt;
            auto type = r->read(crypto::tag::kOid);
            if (!type) return std::nullopt;
            auto value = r->read_any();
            if (!value) return std::nullopt;
            auto oid = crypto::oid_text(type->content);
            // An attribute of another type, or an address in an unaccepted string type, is passed
            // over; a structure that cannot be read ends the whole search.
            if (!oid || *oid != "1.2.840.113549.1.9.1" || !is_string_tag(value->tag)) continue;
            std::string text(reinterpret_cast<const char*>(value->content.data()), value->content.size());
            // No address holds a control character; such a value names nobody.
            if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
                continue;
            std::string address = ascii_lowered(std::string(trim_white_space(text)));
            if (!address.empty()) return address;
        }
    }
    return std::nullopt;
}

}  // namespace

// Builds one text per RDN in stored order and then joins them backwards: C=DE, O=X, CN=a+UID=b
// gives "CN=a+UID=b,O=X,C=DE". One unreadable attribute fails the whole name. A Name without RDNs
// gives an empty text, which is not a failure.
std::optional<std::string> rfc4514_name(ByteView name_der) {
    auto name = crypto::read_der_whole(name_der, crypto::tag::kSequence);
    if (!name) return std::nullopt;
    auto rdns = crypto::enter(*name);
    if (!rdns) return std::nullopt;
    std::vector<std::string> parts;
    while (!rdns->at_end()) {
        auto rdn = rdns->read(crypto::tag::kSet);
        if (!rdn) return std::nullopt;
        auto members = crypto::enter(*rdn);
        if (!members) return std::nullopt;
        std::string joined;
        while (!members->at_end()) {
            auto atv = members->read(crypto::tag::kSequence);
            if (!atv) return std::nullopt;
            auto text = attribute_text(*atv);
            if (!text) return std::nullopt;
            if (!joined.empty()) joined += '+';
            joined += *text;
        }
        parts.push_back(std::move(joined));
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty()) out += ',';
        out += *it;
    }
    return out;
}

std::optional<CertSummary> cert_summary(ByteView der) {
    auto fields = crypto::read_certificate(der);
    if (!fields) return std::nullopt;
    // d2i_X509 moves `p` to the end of what it read, so `der` itself stays as the reference for
    // the length test below.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x) return std::nullopt;
    std::optional<CertSummary> out;
    auto subject = rfc4514_name(fields->subject);
    auto valid_to = unix_time(X509_get0_notAfter(x));
    // Bytes after the certificate are refused, because the fingerprint covers all of `der` and the
    // same certificate would otherwise get a different one. Failures from here on fall through to
    // X509_free.
    if (subject && valid_to && p == der.data() + der.size()) {
        CertSummary s;
        s.fingerprint = sha256_hex(der);
        s.subject = std::move(*subject);
        s.valid_to = *valid_to;
        s.email = san_email(x);
        // The subject is asked only when the alternative names gave no address, so the two are
        // never mixed.
        if (!s.email) s.email = subject_email(fields->subject);
        out = std::move(s);
    }
    X509_free(x);
    return out;
}

}  // namespace vn::secure
