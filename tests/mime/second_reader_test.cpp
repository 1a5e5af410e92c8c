// The crafted messages of the private-account tests read by the MIME wrapper and by Python's email
// package (policy=default) as a second reader: both must see the same headers, addresses, ids and parts
// with the same decoded content.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/json.h"
#include "mime/mime_message.h"
#include "testkit.h"

namespace vn::test {
namespace {

using mime::AddressList;
using mime::MimeMessage;
using mime::PartKind;

const std::filesystem::path kMessages = source_dir() / "bridge" / "private" / "data" / "messages";

json address_pairs(const std::optional<AddressList>& list) {
    json out = json::array();
    if (list)
        for (const auto& a : *list)
            if (!a.email.empty()) out.push_back(json::array({a.name.value_or(""), a.email}));
    return out.empty() ? json(nullptr) : out;
}

json bracketed(const std::optional<std::vector<std::string>>& ids) {
    if (!ids) return nullptr;
    std::string out;
    for (const auto& id : *ids) out += (out.empty() ? "<" : " <") + id + ">";
    return out;
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The wrapper's reading in the shape the Python script prints (without the members only it has).
json our_reading(const MimeMessage& m) {
    json names = json::array();
    for (const auto& h : m.parts.front().headers) names.push_back(h.name);
    const auto* reply_to = mime::last_header(m.parts.front().headers, "Reply-To");
    json parts = json::array();
    std::vector<int> depth(m.parts.size(), 0);
    for (std::size_t i = 0; i < m.parts.size(); ++i) {
        const auto& p = m.parts[i];
        for (auto child : p.children) depth[child] = depth[i] + 1;
        const auto* cid = mime::last_header(p.headers, "Content-ID");
        json entry{{"depth", depth[i]},
                   {"type", p.content_type},
                   {"disposition", optional_text(p.disposition)},
                   {"filename", optional_text(p.file_name)},
                   {"cid", nullptr}};
        if (cid) {
            std::string value = cid->value;
            auto begin = value.find_first_not_of(" \t<"), end = value.find_last_not_of(" \t>");
            entry["cid"] = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
        }
        if (p.kind == PartKind::text || p.kind == PartKind::html) entry["text"] = to_string(p.content);
        else if (p.kind == PartKind::binary) entry["data"] = hex_encode(p.content);
        parts.push_back(std::move(entry));
    }
    return {{"names", names},
            {"subject", optional_text(m.subject)},
            {"from", address_pairs(m.from)},
            {"to", address_pairs(m.to)},
            {"cc", address_pairs(m.cc)},
            {"bcc", address_pairs(m.bcc)},
            {"reply-to", address_pairs(reply_to ? mime::parse_address_list(reply_to->value) : std::nullopt)},
            {"message-id", m.message_id ? json("<" + *m.message_id + ">") : json(nullptr)},
            {"in-reply-to", bracketed(m.in_reply_to)},
            {"references", bracketed(m.references)},
            {"parts", parts}};
}

// Python's reading cut to what the wrapper gives: no charset or transfer encoding, an embedded message
// as one part, content as text for text parts and as bytes for the others.
json comparable(json python) {
    python.erase("defects");
    json parts = json::array();
    int inside_message = -1;
    for (auto& p : python["parts"]) {
        int depth = p["depth"].get<int>();
        if (inside_message >= 0 && depth > inside_message) continue;
        inside_message = -1;
        std::string type = p["type"].get<std::string>();
        if (type == "message/rfc822") inside_message = depth;
        bool text = type.starts_with("text/");
        p.erase("charset");
        p.erase("cte");
        if (text) {
            // Without a charset parameter the script gives bytes only; the text is those bytes as ASCII.
            if (!p.contains("text") && p.contains("data")) p["text"] = to_string(*hex_decode(p["data"].get<std::string>()));
            p.erase("data");
        } else {
            p.erase("text");
        }
        parts.push_back(std::move(p));
    }
    python["parts"] = std::move(parts);
    return python;
}

TEST(SecondReader, PythonReadsTheCraftedMessagesAsTheWrapperDoes) {
    auto run = run_process({"python3", (source_dir() / "secure" / "composer" / "read_messages.py").string(), kMessages.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    auto python = parse_json(run.out);
    ASSERT_TRUE(python && python->is_object()) << run.out;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kMessages)) {
        if (entry.path().extension() != ".eml") continue;
        ++files;
        const std::string name = entry.path().stem().string();
        const std::string raw = read_file(entry.path());
        SCOPED_TRACE(name);
        ASSERT_TRUE(python->contains(name));
        json theirs = (*python)[name];
        ASSERT_FALSE(theirs.contains("error")) << theirs;
        // Only the message crafted with a broken boundary may be one Python finds fault with.
        json expected_defects = name == "05-kaputte-grenze" ? json::array({"CloseBoundaryNotFoundDefect: "}) : json::array();
        EXPECT_EQ(theirs["defects"], expected_defects);
        auto parsed = mime::parse_mime_message(as_bytes(raw));
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->truncated);
        json ours = our_reading(*parsed);
        // At the end of a multipart whose closing boundary is missing, Python takes the last line end for
        // the boundary's; the wrapper keeps it in the part.
        if (name == "05-kaputte-grenze") {
            std::string last = ours["parts"].back().value("text", "");
            if (last.ends_with("\r\n")) ours["parts"].back()["text"] = last.substr(0, last.size() - 2);
        }
        EXPECT_EQ(ours, comparable(theirs));
    }
    EXPECT_EQ(files, python->size());
    EXPECT_GE(files, 5u);
}

}  // namespace
}  // namespace vn::test
