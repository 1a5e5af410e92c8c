/*
 * Turns message bytes into the shared JSON shape, in process with GMime and, for a whole folder,
 * by running a Python script. The GMime path parses from memory, lists the header names, then
 * walks the part tree depth first into a flat array whose entries carry their depth. A missing
 * value becomes null, so the two readings can be compared with plain equality. A failed reading is
 * an object with an "error" key instead of the usual ones, so callers check for that first.
 */
#include <gmime/gmime.h>

#include <mutex>

#include "common/encoding.h"
#include "composer_fixture.h"
#include "testkit.h"

namespace vn::test {

namespace {

// Null needs its own branch: building a JSON string from a null pointer is undefined.
json text_or_null(const char* s) { return s ? json(s) : json(nullptr); }

// An absent header and an empty list both give null, never an empty array.
json address_list(InternetAddressList* list) {
    if (!list || internet_address_list_length(list) == 0) return nullptr;
    json out = json::array();
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        const char* name = internet_address_get_name(a);
        // A group has a name but no address of its own, so the mailbox cast is kept from it and
        // its address reads as "".
        const char* addr = INTERNET_ADDRESS_IS_MAILBOX(a) ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)) : "";
        out.push_back({name ? name : "", addr ? addr : ""});
    }
    return out;
}

// The ids of a threading header, each in angle brackets, separated by a space.
json message_ids(GMimeObject* object, const char* header) {
    const char* value = g_mime_object_get_header(object, header);
    if (!value) return nullptr;
    GMimeReferences* refs = g_mime_references_parse(nullptr, value);
    std::string out;
    // A header that is present but yields no id gives "", distinct from the null of an absent one.
    for (int i = 0; refs && i < g_mime_references_length(refs); ++i) {
        if (!out.empty()) out += ' ';
        out += std::string("<") + g_mime_references_get_message_id(refs, i) + ">";
    }
    if (refs) g_mime_references_free(refs);
    return out;
}

// Appends the object, then its descendants: a mixed part holding an alternative of two texts and
// one file gives depths 0, 1, 2, 2, 1.
void walk(GMimeObject* object, int depth, json& parts) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    char* mime_type = g_mime_content_type_get_mime_type(type);
    json entry = {
        {"depth", depth},
        {"type", mime_type},
        {"charset", text_or_null(g_mime_object_get_content_type_parameter(object, "charset"))},
        {"cte", nullptr},
        {"disposition", text_or_null(g_mime_object_get_disposition(object))},
        {"filename", nullptr},
        {"cid", text_or_null(g_mime_object_get_content_id(object))},
    };
    g_free(mime_type);
    std::size_t at = parts.size();
    parts.push_back(entry);
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            walk(g_mime_multipart_get_part(multipart, i), depth + 1, parts);
        return;
    }
    // An embedded message is neither multipart nor part: its entry stays without data and its
    // content is not walked.
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    json& e = parts[at];
    GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part);
    if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) e["cte"] = g_mime_content_encoding_to_string(encoding);
    e["filename"] = text_or_null(g_mime_part_get_filename(part));
    GMimeStream* out = g_mime_stream_mem_new();
    // Writing the content out undoes the transfer encoding, so the stream receives decoded bytes.
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    ByteView data(bytes->data, bytes->len);
    e["data"] = hex_encode(data);
    // The bytes go in as they are, with no conversion from the named charset.
    if (g_mime_content_type_is_type(type, "text", "*") && e["charset"].is_string()) e["text"] = to_string(data);
    // The view above borrows the stream's memory, so this release comes after its last use.
    g_object_unref(out);
}

}  // namespace

json gmime_reading(ByteView message) {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(message.data()), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
    // Released before the null check, so that neither return path leaks them.
    g_object_unref(parser);
    g_object_unref(stream);
    if (!msg) return json{{"error", "GMime read no message"}};

    GMimeObject* object = GMIME_OBJECT(msg);
    // GMime keeps the root part's Content-* headers with the part, not with the message: together they are
    // the header block.
    json names = json::array();
    auto add_names = [&names](GMimeObject* o) {
        GMimeHeaderList* headers = g_mime_object_get_header_list(o);
        for (int i = 0; i < g_mime_header_list_get_count(headers); ++i)
            names.push_back(g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i)));
    };
    // Message headers come first and the root part's after them, which is why Content-Type stands
    // near the end of expected name lists.
    add_names(object);
    json parts = json::array();
    if (GMimeObject* root = g_mime_message_get_mime_part(msg)) {
        add_names(root);
        walk(root, 0, parts);
    }
    const char* id = g_mime_message_get_message_id(msg);
    json reading = {
        {"names", names},
        {"subject", text_or_null(g_mime_message_get_subject(msg))},
        {"from", address_list(g_mime_message_get_from(msg))},
        {"to", address_list(g_mime_message_get_to(msg))},
        {"cc", address_list(g_mime_message_get_cc(msg))},
        {"bcc", address_list(g_mime_message_get_bcc(msg))},
        {"reply-to", address_list(g_mime_message_get_reply_to(msg))},
        {"message-id", id ? json(std::string("<") + id + ">") : json(nullptr)},
        {"in-reply-to", message_ids(object, "In-Reply-To")},
        {"references", message_ids(object, "References")},
        {"parts", parts},
    };
    // The getters' strings belong to the message; the reading has copied them by now.
    g_object_unref(msg);
    return reading;
}

json python_readings(const std::filesystem::path& folder) {
    auto script = source_dir() / "secure" / "composer" / "read_messages.py";
    auto result = run_process({"python3", script.string(), folder.string()});
    if (result.exit_code != 0) return json{{"error", result.out}};
    auto parsed = parse_json(result.out);
    return parsed ? *parsed : json{{"error", result.out}};
}

}  // namespace vn::test
