/*
 * Turns BER, with its indefinite lengths, overlong lengths and split octet strings, into DER.
 * normalize_ber reads the input into a tree of BerNode and hands it to DerWriter, which first
 * measures and then writes. The nodes hold views into the input, so the input must outlive the
 * tree, and the writer's caches are keyed by node address, so the tree must not move or change
 * while it is written. The first error ends the work and is passed up as a value to the caller.
 */
#include "core/crypto/ber.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace vn::crypto {
namespace {

std::unexpected<CryptoError> ber_error(const char* reason) { return invalid_data(std::string("BER: ") + reason); }

// The two CMS shapes, recognised by tags alone wherever they occur.
bool is_piece(const BerNode& n) { return n.is(0x04) || n.is(0x24); }

// EncryptedContentInfo: OID, SEQUENCE, constructed [0] of OCTET STRING pieces.
bool encrypted_content_shape(const BerNode& n) {
    if (!n.is(0x30) || n.children.size() != 3) return false;
    const auto& c = n.children;
    // Content already stored as a primitive [0] has tag 0x80, does not match here and is written
    // as it stands.
    if (!c[0].is(0x06) || !c[1].is(0x30) || !c[2].is(0xA0) || c[2].children.empty()) return false;
    // A single child of another type makes the whole node an ordinary SEQUENCE, whose [0] then
    // keeps its children as separate values.
    return std::all_of(c[2].children.begin(), c[2].children.end(), is_piece);
}

// SignedData: INTEGER, SET, SEQUENCE, then the certificates [0] as fourth child.
bool signed_data_shape(const BerNode& n) {
    // The certificates are optional in SignedData, so three children or fewer leave nothing to
    // treat specially.
    if (!n.is(0x30) || n.children.size() <= 3) return false;
    const auto& c = n.children;
    return c[0].is(0x02) && c[1].is(0x31) && c[2].is(0x30) && c[3].is(0xA0);
}

// Writes a tree as DER. The lengths of constructed values are measured before their content is
// written, so the content goes straight into one output buffer; only sorted children (SETs and the
// certificates) are encoded into buffers of their own, as their order and duplicates depend on the
// encodings. Those are kept until their parent is written and then released.
class DerWriter {
public:
    // The measuring pass also fills the caches the writing pass uses. An error found while
    // measuring leaves out untouched.
    CryptoStatus write(const BerNode& node, Bytes& out) {
        auto size = child_size(node, Role::Plain);
        if (!size) return std::unexpected(size.error());
        out.reserve(out.size() + *size);
        return write_as(node, Role::Plain, out);
    }

private:
    // How a parent wants a child written: by its own tag, as octet string pieces merged into one
    // primitive [0], or as a certificates field with sorted entries.
    enum class Role : std::uint8_t { Plain, JoinedContent, Certificates };

    // The size of the content octets of `node` written in `role`.
    CryptoResult<std::size_t> content_size(const BerNode& node, Role role) {
        if (!node.constructed()) {
            // A special role is given only to a child whose tag is 0xA0, which is constructed, so
            // a primitive node does not get here with one.
            if (role != Role::Plain) return ber_error("unerwarteter Aufbau");
            return node.content.size();
        }
        if (role == Role::JoinedContent || node.is(0x24)) return joined_size(node.children);
        if (role == Role::Certificates || node.is(0x31)) {
            // Duplicates are dropped, so the size is known only once the children have been
            // encoded; the result stays cached for write_as.
            auto sorted = sorted_content(node, role);
            if (!sorted) return std::unexpected(sorted.error());
            return (*sorted)->size();
        }
        // write_as asks for the size again at each level. Without this cache every level would
        // measure its whole subtree anew, and deep nesting would become costly.
        const auto memo = sizes_.find(&node);
        if (memo != sizes_.end()) return memo->second;
        std::size_t total = 0;
        const bool encrypted = encrypted_content_shape(node);
        const bool signed_data = signed_data_shape(node);
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            auto size = child_size(node.children[i], child_role(encrypted, signed_data, i));
            if (!size) return size;
            total += *size;
        }
        sizes_.emplace(&node, total);
        return total;
    }

    // The indexes are the places of the [0] in the two shapes above. Both flags cannot be set at
    // once, as one shape needs exactly three children and the other more.
    static Role child_role(bool encrypted, bool signed_data, std::size_t index) {
        if (encrypted && index == 2) return Role::JoinedContent;
        if (signed_data && index == 3) return Role::Certificates;
        return Role::Plain;
    }

    CryptoResult<std::size_t> child_size(const BerNode& child, Role role) {
        auto content = content_size(child, role);
        if (!content) return content;
        // Tag, length field and content: 200 content octets under a one-octet tag take 1 + 2 + 200
        // = 203.
        return tag_size_of(child, role) + der_length_size(*content) + *content;
    }

    // Must agree with write_as, which gives merged strings the single octet 0x80 or 0x04;
    // otherwise the lengths of all enclosing values would be wrong.
    static std::size_t tag_size_of(const BerNode& node, Role role) {
        return role == Role::JoinedContent || node.is(0x24) ? 1 : node.tag_size;
    }

    // Walks the pieces exactly as join_octet_string_parts does, so the length written first fits
    // the octets that follow: pieces of 4 and 3 octets give 7, no pieces give 0.
    CryptoResult<std::size_t> joined_size(const std::vector<BerNode>& pieces) {
        std::size_t total = 0;
        for (const BerNode& piece : pieces) {
            if (piece.is(0x04)) {
                total += piece.content.size();
            } else if (piece.is(0x24)) {
                auto inner = joined_size(piece.children);
                if (!inner) return inner;
                total += *inner;
            } else {
                return ber_error("Teil eines zerlegten OCTET STRING hat falschen Typ");
            }
        }
        return total;
    }

    // The sorted, de-duplicated child encodings of a SET or a certificates field, made once.
    CryptoResult<const Bytes*> sorted_content(const BerNode& node, Role role) {
        // The returned pointer stays good while nested SETs add entries, since unordered_map does
        // not move its elements; only erasing this entry ends it.
        if (auto found = sorted_.find(&node); found != sorted_.end()) return &found->second;
        std::vector<Bytes> encodings;
        encodings.reserve(node.children.size());
        for (const BerNode& child : node.children) {
            Bytes& encoding = encodings.emplace_back();
            // A certificate without BER-only forms is copied octet for octet. Its signature covers
            // these octets, and re-encoding could reorder a SET inside it.
            if (role == Role::Certificates && child.plain) {
                encoding.assign(child.original.begin(), child.original.end());
                continue;
            }
            auto size = child_size(child, Role::Plain);
            if (!size) return std::unexpected(size.error());
            encoding.reserve(*size);
            if (auto done = write_as(child, Role::Plain, encoding); !done) return std::unexpected(done.error());
        }
        // DER orders the elements of a SET OF by their encodings, and sorting puts equal ones side
        // by side for unique. For example 02 01 07, 02 01 05, 02 01 05 becomes 02 01 05 02 01 07.
        std::sort(encodings.begin(), encodings.end());
        encodings.erase(std::unique(encodings.begin(), encodings.end()), encodings.end());
        std::size_t total = 0;
        for (const Bytes& e : encodings) total += e.size();
        Bytes joined;
        joined.reserve(total);
        for (const Bytes& e : encodings) joined.insert(joined.end(), e.begin(), e.end());
        return &sorted_.emplace(&node, std::move(joined)).first->second;
    }

    // The branches mirror those of content_size, and a change to one needs the same change in the
    // other, because the lengths written come from there.
    CryptoStatus write_as(const BerNode& node, Role role, Bytes& out) {
        if (!node.constructed()) {
            if (role != Role::Plain) return ber_error("unerwarteter Aufbau");
            write_der_header(node.tag_octets(), node.content, out);
            return {};
        }
        if (role == Role::JoinedContent || node.is(0x24)) {
            auto size = joined_size(node.children);
            if (!size) return std::unexpected(size.error());
            // The merged value holds plain octets instead of nested values, so the constructed bit
            // goes: 0xA0 becomes 0x80 and 0x24 becomes 0x04.
            out.push_back(role == Role::JoinedContent ? 0x80 : 0x04);
            write_der_length(*size, out);
            return join_octet_string_parts(node.children, out);
        }
        if (role == Role::Certificates || node.is(0x31)) {
            auto sorted = sorted_content(node, role);
            if (!sorted) return std::unexpected(sorted.error());
            // Uses the cached encodings before the erase below, after which the pointer is no
            // longer valid.
            write_der_header(node.tag_octets(), **sorted, out);
            sorted_.erase(&node);  // written once: its parent needs it no more
            return {};
        }
        auto size = content_size(node, role);
        if (!size) return std::unexpected(size.error());
        out.insert(out.end(), node.tag.begin(), node.tag.begin() + node.tag_size);
        write_der_length(*size, out);
        // Judged again from the unchanged node, so the children get the same roles as when they
        // were measured.
        const bool encrypted = encrypted_content_shape(node);
        const bool signed_data = signed_data_shape(node);
        for (std::size_t i = 0; i < node.children.size(); ++i)
            if (auto done = write_as(node.children[i], child_role(encrypted, signed_data, i), out); !done) return done;
        return {};
    }

    // Content sizes of constructed nodes written child by child; merged strings and sorted fields
    // do not enter it.
    std::unordered_map<const BerNode*, std::size_t> sizes_;
    std::unordered_map<const BerNode*, Bytes> sorted_;
};

}  // namespace

CryptoResult<std::uint8_t> read_ber_byte(BerReader& reader) {
    if (reader.pos >= reader.data.size()) return ber_error("Ende der Daten");
    return reader.data[reader.pos++];
}

// Compares by subtraction because pos + length could wrap; the first test keeps the subtraction
// itself from wrapping. With 10 octets and pos 4, a length of 6 gives 10 and a length of 7 is
// refused.
CryptoResult<std::size_t> ber_value_end(const BerReader& reader, std::size_t length) {
    const std::size_t size = reader.data.size();
    if (reader.pos > size || length > size - reader.pos) return ber_error("Laenge passt nicht");
    return reader.pos + length;
}

// Reads one element and, by recursion, everything in it, leaving pos just behind it. The depth
// limit bounds the recursion here and later in the writer; the node limit bounds memory, since an
// element of two octets still costs a whole BerNode.
CryptoResult<BerNode> read_ber_node(BerReader& reader, unsigned depth) {
    if (depth > kMaxBerDepth) return ber_error("zu tief verschachtelt");
    if (++reader.nodes > kMaxBerNodes) return ber_error("zu viele Elemente");
    const std::size_t start = reader.pos;
    BerNode node;
    auto first = read_ber_byte(reader);
    if (!first) return std::unexpected(first.error());
    node.tag[node.tag_size++] = *first;
    // Five set low bits announce a tag of several octets, which goes on while the top bit is set:
    // 7F 21 is read as one tag of two octets.
    if ((*first & 0x1F) == 0x1F) {
        for (;;) {
            auto next = read_ber_byte(reader);
            if (!next) return std::unexpected(next.error());
            if (node.tag_size == node.tag.size()) return ber_error("Kennung zu lang");
            node.tag[node.tag_size++] = *next;
            if ((*next & 0x80) == 0) break;
        }
    }
    const bool constructed = (*first & 0x20) != 0;
    auto length_octet = read_ber_byte(reader);
    if (!length_octet) return std::unexpected(length_octet.error());
    const std::uint8_t l = *length_octet;

    if (l == 0x80) {
        if (!constructed) return ber_error("offene Laenge bei einfachem Wert");
        for (;;) {
            const std::size_t left = reader.data.size() - reader.pos;
            // Looked for before a child is read, as 00 00 would otherwise pass as an empty
            // element. A single octet left over goes on to read_ber_node, which fails on the
            // missing rest.
            if (left >= 2 && reader.data[reader.pos] == 0 && reader.data[reader.pos + 1] == 0) {
                reader.pos += 2;
                return node;  // indefinite: never plain
            }
            if (left == 0) return ber_error("Endmarke fehlt");
            auto child = read_ber_node(reader, depth + 1);
            if (!child) return child;
            node.children.push_back(std::move(*child));
        }
    }

    std::size_t length = l;
    bool shortest = true;
    if (l > 0x80) {
        // The low seven bits count the length octets that follow, highest first; with at most
        // four, length cannot overflow. 82 01 00 gives 256.
        const unsigned count = l & 0x7F;
        if (count >= 5) return ber_error("Laenge zu gross");
        length = 0;
        for (unsigned i = 0; i < count; ++i) {
            auto b = read_ber_byte(reader);
            if (!b) return std::unexpected(b.error());
            length = (length << 8) | *b;
        }
        // Tells whether DER would have used as many octets: 81 05 means 5, which fits in one octet
        // instead of two, so the element is not plain.
        shortest = der_length_size(length) == 1 + count;
    }
    auto end = ber_value_end(reader, length);
    if (!end) return std::unexpected(end.error());
    if (constructed) {
        // Plain means that the element and everything in it use shortest definite lengths and no
        // split octet string. Only then may sorted_content copy the original octets.
        bool plain = shortest && !node.is(0x24);
        while (reader.pos < *end) {
            auto child = read_ber_node(reader, depth + 1);
            if (!child) return child;
            plain = plain && child->plain;
            node.children.push_back(std::move(*child));
        }
        // ber_value_end checks a child against the whole input, not against its parent, so a child
        // reaching beyond the parent's end shows up only here.
        if (reader.pos != *end) return ber_error("Laenge passt nicht");
        node.plain = plain;
    } else {
        node.content = reader.data.subspan(reader.pos, length);
        reader.pos = *end;
        node.plain = shortest;
    }
    // Covers tag, length and content; indefinite elements have returned before and never get it.
    node.original = reader.data.subspan(start, reader.pos - start);
    return node;
}

// A fresh writer for each call, because cached results belong to the nodes of one tree.
CryptoStatus write_der_node(const BerNode& node, Bytes& out) {
    DerWriter writer;
    return writer.write(node, out);
}

// Appends the pieces in order and flattens nested split strings. On an error, out may already hold
// the pieces before the bad one.
CryptoStatus join_octet_string_parts(std::span<const BerNode> children, Bytes& out) {
    for (const BerNode& piece : children) {
        if (piece.is(0x04)) {
            out.insert(out.end(), piece.content.begin(), piece.content.end());
        } else if (piece.is(0x24)) {
            if (auto done = join_octet_string_parts(piece.children, out); !done) return done;
        } else {
            return ber_error("Teil eines zerlegten OCTET STRING hat falschen Typ");
        }
    }
    return {};
}

// The size limit comes before any parsing. Input that is already plain is written anew as well, so
// its SETs come out sorted too.
CryptoResult<Bytes> normalize_ber(ByteView input) {
    if (input.size() > kMaxBerInput) return ber_error("Eingabe zu gross");
    BerReader reader{input};
    auto root = read_ber_node(reader, 0);
    if (!root) return std::unexpected(root.error());
    // Zero octets behind the root element are accepted as padding and dropped; anything else is an
    // error.
    for (std::size_t i = reader.pos; i < input.size(); ++i)
        if (input[i] != 0) return ber_error("Daten hinter dem Ende");
    Bytes out;
    if (auto done = write_der_node(*root, out); !done) return std::unexpected(done.error());
    return out;
}

}  // namespace vn::crypto
