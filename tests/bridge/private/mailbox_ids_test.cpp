// Mailbox and email ids of private accounts, and the folder map of a LIST answer.
#include <gtest/gtest.h>

#include "bridge/imap/response.h"
#include "bridge/private_mailboxes.h"

namespace vn::bridge {
namespace {

// Pins the ids that stand for mailboxes and messages, and checks how LIST lines become a map of
// folders keyed by such ids. short_hash_id makes the mailbox id from a prefix letter and the
// folder name, and the email id joins it with UIDVALIDITY and UID by dots. The folder map test
// parses raw lines through listing, hands them to folder_map_of and looks each folder up by the
// hash of its full name.
TEST(MailboxIds, AreStableHashesAndEmailIdsParseBack) {
    EXPECT_EQ(short_hash_id('b', "INBOX"), "b83ecb521bf320f67");
    std::string id = private_email_id("INBOX", 1700000000, 42);
    EXPECT_EQ(id, "b83ecb521bf320f67.1700000000.42");
    auto parsed = parse_private_email_id(id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->mailbox_id, "b83ecb521bf320f67");
    EXPECT_EQ(parsed->uidvalidity, 1700000000u);
    EXPECT_EQ(parsed->uid, 42u);
    // A plus sign is accepted, and so is a mailbox part that is no real hash. 4294967295 is the
    // largest 32-bit UID; one more is refused below.
    EXPECT_EQ(parse_private_email_id("bx.+1.4294967295")->uid, 4294967295u);
    for (const char* bad : {"b1.2.3.4", "x1.2.3", ".2.3", "b1.-2.3", "b1.2.4294967296", "b1.2", "b1.2.", "b1.+.3", "b1.2.3a"})
        EXPECT_FALSE(parse_private_email_id(bad)) << bad;
}

std::vector<imap::Response> listing(std::initializer_list<std::string_view> lines) {
    std::vector<imap::Response> out;
    for (auto line : lines) {
        std::string text = std::string(line) + "\r\n";
        auto parsed = imap::parse_response(text);
        // EXPECT reports a bad line but carries on, so the condition is tested again before the
        // dereference.
        EXPECT_TRUE(parsed && parsed->response) << line;
        if (parsed && parsed->response) out.push_back(*parsed->response);
    }
    return out;
}

TEST(FolderMap, ParentsDisplayNamesAndRoles) {
    auto map = folder_map_of(listing({
        R"(* LIST (\Noselect \HasChildren) "/" "[Mail]")",
        R"(* LIST (\HasNoChildren \Sent) "/" "[Mail]/Gesendet von mir")",
        R"(* LIST (\HasNoChildren) "/" "[Mail]/Spam")",
        R"(* LIST (\HasChildren) "." INBOX)",
        R"(* LIST (\HasNoChildren) "." INBOX.Drafts)",
        R"(* LIST (\HasNoChildren) "." INBOX.Archiv)",
        R"(* LIST () "/" "INBOX/Sent Items")",
        R"(* LIST (\Junk) NIL Newsletter)",
        R"(* LIST (\Trash) "/" Spam)",
        R"(* LIST () "/" Entw&APw-rfe)",
        "* LIST () \"/\" \"Entw\xc3\xbcrfe\"",
        R"(* LIST () "/" Inbox)",
    }));
    struct Expect {
        const char* folder;
        const char* name;
        std::optional<std::string> parent, role;
    };
    // Eleven of the twelve lines remain, as the \Noselect folder gets no entry and its children
    // therefore have no parent. A flag wins over the name, so Spam with \Trash is trash, while
    // [Mail]/Spam is junk by name alone. The encoded Entw&APw-rfe is kept undecoded and gets no
    // role, unlike its UTF-8 form.
    const Expect expected[] = {
        {"[Mail]/Gesendet von mir", "Gesendet von mir", std::nullopt, "sent"},
        {"[Mail]/Spam", "Spam", std::nullopt, "junk"},
        {"INBOX", "INBOX", std::nullopt, "inbox"},
        {"INBOX.Drafts", "Drafts", short_hash_id('b', "INBOX"), "drafts"},
        {"INBOX.Archiv", "Archiv", short_hash_id('b', "INBOX"), "archive"},
        {"INBOX/Sent Items", "Sent Items", short_hash_id('b', "INBOX"), "sent"},
        {"Newsletter", "Newsletter", std::nullopt, "junk"},
        {"Spam", "Spam", std::nullopt, "trash"},
        {"Entw&APw-rfe", "Entw&APw-rfe", std::nullopt, std::nullopt},
        {"Entw\xc3\xbcrfe", "Entw\xc3\xbcrfe", std::nullopt, "drafts"},
        {"Inbox", "Inbox", std::nullopt, "inbox"},
    };
    EXPECT_EQ(map.size(), std::size(expected));
    EXPECT_FALSE(map.contains(short_hash_id('b', "[Mail]")));
    for (const auto& e : expected) {
        // The hash is taken over the exact spelling, so INBOX and Inbox are two entries, both with
        // the inbox role.
        auto it = map.find(short_hash_id('b', e.folder));
        ASSERT_NE(it, map.end()) << e.folder;
        EXPECT_EQ(it->second.folder_name, e.folder);
        EXPECT_EQ(it->second.name, e.name) << e.folder;
        EXPECT_EQ(it->second.parent_id, e.parent) << e.folder;
        EXPECT_EQ(it->second.role, e.role) << e.folder;
    }
    // NIL in the LIST line means there is no hierarchy separator.
    EXPECT_FALSE(map.at(short_hash_id('b', "Newsletter")).delimiter);
    EXPECT_FALSE(is_default_search_folder(map.at(short_hash_id('b', "Spam"))));
    EXPECT_TRUE(is_default_search_folder(map.at(short_hash_id('b', "INBOX.Archiv"))));
}

}  // namespace
}  // namespace vn::bridge
