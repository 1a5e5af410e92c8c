// Registration as the mail program in the registry stand-in, the "mailto" choice and the Simple MAPI
// default that follows it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/registration.h"
#include "platform/registry_read.h"
#include "platform/registry.h"

namespace vn {
namespace {

using platform::MemoryRegistry;
using platform::RegRoot;

// The path contains a space on purpose, so the quotes in the expected command lines matter.
const std::string kProgram = "C:\\Programme\\Varnelo Mail\\varnelo-mail.exe";
// Lies in the same folder as kProgram. The tests hand over the program path alone, so registration
// has to work this path out itself.
const std::string kLibrary = "C:\\Programme\\Varnelo Mail\\varnelo-mapi.dll";

desktop::RegistrationFacts facts(bool with_library) {
    desktop::RegistrationFacts f;
    f.program_path = [] { return Result<std::string>(kProgram); };
    // Says yes to exactly one path, so looking for the library under another name or in another
    // folder counts as not found.
    f.file_exists = [with_library](const std::string& p) { return with_library && p == kLibrary; };
    return f;
}

// Ordered so that rows fit in a std::set, and comparable so that two sets can be checked with one
// EXPECT_EQ.
struct Row {
    std::string key, name, data;
    bool operator<(const Row& o) const { return std::tie(key, name, data) < std::tie(o.key, o.name, o.data); }
    bool operator==(const Row&) const = default;
};

// Every text value below the current user, found by walking the hive.
void collect(platform::Registry& reg, const std::string& path, std::vector<Row>& rows) {
    auto key = reg.open_key(RegRoot::current_user, path, platform::KEY_READ);
    // An ASSERT in a helper leaves this call alone, not the whole test; a branch that cannot be
    // opened adds no rows, but the failure is still recorded.
    ASSERT_TRUE(key);
    auto names = reg.value_names(*key);
    auto subs = reg.subkey_names(*key);
    ASSERT_TRUE(names && subs);
    for (auto& name : *names) rows.push_back({path, name, *platform::reg_read_string(*key, name)});
    // At the root the path is empty and the sub-key name stands alone. Deeper down a backslash
    // joins them, so "Software" becomes "Software\Clients" and no path starts with a backslash.
    for (auto& sub : *subs) collect(reg, path.empty() ? sub : path + "\\" + sub, rows);
}

// A set, so the order in which registration writes does not matter, while an extra row anywhere in
// the hive fails the comparison just like a missing one. A key that holds no values leaves no row.
std::set<Row> hive_rows(platform::Registry& reg) {
    std::vector<Row> rows;
    collect(reg, "", rows);
    return {rows.begin(), rows.end()};
}

// The sub-key may itself contain a backslash; the value then lands one level deeper, and the key
// in between exists without a ProgId of its own.
void choose(platform::Registry& reg, const std::string& sub, const std::string& prog_id) {
    ASSERT_TRUE(platform::write_user_reg_string(reg, std::string(desktop::kMailtoChoiceKey) + "\\" + sub, "ProgId", prog_id));
}

TEST(Registration, WritesTheRowsOfTheMailProgram) {
    const std::string c = "Software\\Clients\\Mail\\Varnelo Mail";
    // Both parts are quoted: the program because of the space in its path, "%1" so that a link or
    // file name with spaces stays one argument.
    const std::string open = "\"" + kProgram + "\" \"%1\"";
    // An empty name is the key's default value. The last row ties the others together: it names
    // the key, relative to the hive, under which the capabilities are found.
    std::set<Row> expected = {
        {"Software\\Classes\\VarneloMail.mailto", "", "URL:MailTo-Protokoll"},
        {"Software\\Classes\\VarneloMail.mailto", "URL Protocol", ""},
        {"Software\\Classes\\VarneloMail.mailto\\DefaultIcon", "", kProgram + ",0"},
        {"Software\\Classes\\VarneloMail.mailto\\shell\\open\\command", "", open},
        {"Software\\Classes\\VarneloMail.file", "", "Varnelo Mail-Datei"},
        {"Software\\Classes\\VarneloMail.file\\DefaultIcon", "", kProgram + ",0"},
        {"Software\\Classes\\VarneloMail.file\\shell\\open\\command", "", open},
        {c, "", "Varnelo Mail"},
        {c + "\\Capabilities", "ApplicationName", "Varnelo Mail"},
        {c + "\\Capabilities", "ApplicationDescription", "E-Mail, Kalender und Kontakte"},
        {c + "\\Capabilities\\URLAssociations", "mailto", "VarneloMail.mailto"},
        {c + "\\Capabilities\\FileAssociations", ".eml", "VarneloMail.file"},
        {c + "\\Capabilities\\FileAssociations", ".msg", "VarneloMail.file"},
        {c + "\\Capabilities\\FileAssociations", ".ics", "VarneloMail.file"},
        {c + "\\Capabilities\\FileAssociations", ".vcf", "VarneloMail.file"},
        {c + "\\shell\\open\\command", "", "\"" + kProgram + "\""},
        {"Software\\RegisteredApplications", "Varnelo Mail", c + "\\Capabilities"},
    };
    {
        // A registry of its own in an inner block, so the run with the library below starts from
        // an empty hive.
        MemoryRegistry reg;
        ASSERT_TRUE(desktop::register_mail_client(reg, facts(false)));
        EXPECT_EQ(hive_rows(reg), expected) << "without the library, no DLLPath rows";
    }
    MemoryRegistry reg;
    ASSERT_TRUE(desktop::register_mail_client(reg, facts(true)));
    // The library adds these two rows, both with the same path, and changes none of the others.
    expected.insert({c, "DLLPath", kLibrary});
    expected.insert({c, "DLLPathEx", kLibrary});
    EXPECT_EQ(hive_rows(reg), expected);
}

TEST(Registration, AFailingProgramPathWritesNothing) {
    MemoryRegistry reg;
    // The library is reported as present, so the failing program path is the one thing that can
    // stop the registration.
    desktop::RegistrationFacts f = facts(true);
    f.program_path = [] { return Result<std::string>(fail(ErrorKind::io, "weg")); };
    EXPECT_FALSE(desktop::register_mail_client(reg, f));
    // The hive is empty, not half filled: the error leaves no earlier row behind.
    EXPECT_TRUE(hive_rows(reg).empty());
}

TEST(Registration, TheMailtoChoiceIsReadFromTheNewerKeyFirst) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> choices;  // sub-key, ProgId
        bool expected;
    };
    // In the second row both entries go to the same value, so the last one is read; it differs
    // from ours in case alone and does not count. In the fourth, writing below UserChoiceLatest
    // creates that key without a ProgId, and its mere presence is enough: the matching older key
    // is not consulted.
    const std::vector<Case> cases = {
        {"older key names us", {{"UserChoice", "VarneloMail.mailto"}}, true},
        {"lower case is another program", {{"UserChoice", "varnelo.mailto"}, {"UserChoice", "varnelomail.mailto"}}, false},
        {"newer key wins", {{"UserChoice", "Other"}, {"UserChoiceLatest", "VarneloMail.mailto"}}, true},
        {"newer key without ProgId", {{"UserChoice", "VarneloMail.mailto"}, {"UserChoiceLatest\\Leer", "x"}}, false},
        {"ProgId as sub-key", {{"UserChoiceLatest\\ProgId", "VarneloMail.mailto"}}, true},
    };
    for (const auto& c : cases) {
        // A new registry for each case, since choices left from an earlier row would decide the
        // next one.
        MemoryRegistry reg;
        for (auto& [sub, id] : c.choices) choose(reg, sub, id);
        EXPECT_EQ(desktop::is_default_mail_client(reg), c.expected) << c.what;
    }
    // The sub-key's default value serves when it has no "ProgId" value.
    MemoryRegistry reg;
    ASSERT_TRUE(platform::write_user_reg_string(reg, std::string(desktop::kMailtoChoiceKey) + "\\UserChoice\\ProgId", "",
                                               "VarneloMail.mailto"));
    EXPECT_EQ(desktop::read_prog_id(reg, std::string(desktop::kMailtoChoiceKey) + "\\UserChoice"), "VarneloMail.mailto");
    // A key that does not exist gives no value, not an error or an empty string.
    EXPECT_EQ(desktop::read_prog_id(reg, "Software\\Fehlt"), std::nullopt);
}

TEST(Registration, TheMapiDefaultFollowsTheChoiceOnce) {
    MemoryRegistry reg;
    // No key and no default value both come back as nullopt, so the checks below need not tell
    // them apart.
    auto mapi_default = [&]() -> std::optional<std::string> {
        auto key = reg.open_key(RegRoot::current_user, desktop::kMailClientsKey, platform::KEY_READ);
        if (!key) return std::nullopt;
        auto v = platform::reg_read_string(*key, "");
        return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    // Presence is what counts here; the marker's data is not looked at.
    auto marked = [&] {
        auto key = reg.open_key(RegRoot::current_user, desktop::kClientKey, platform::KEY_READ);
        return key && platform::reg_read_string(*key, desktop::kMapiMarker).has_value();
    };
    ASSERT_TRUE(desktop::register_mail_client(reg, facts(false)));
    EXPECT_EQ(mapi_default(), std::nullopt) << "not chosen: nothing is aligned";
    EXPECT_FALSE(marked());

    choose(reg, "UserChoice", "VarneloMail.mailto");
    // The choice alone changes nothing. The next registration sees it, sets the default and leaves
    // the marker that says this has been done.
    ASSERT_TRUE(desktop::register_mail_client(reg, facts(false)));
    EXPECT_EQ(mapi_default(), "Varnelo Mail");
    EXPECT_TRUE(marked());

    // The user sets another default by hand: a further start does not force it back.
    ASSERT_TRUE(platform::write_user_reg_string(reg, desktop::kMailClientsKey, "", "Andere"));
    // The mailto choice is still ours, but the marker is set, so the default "Andere" stays.
    ASSERT_TRUE(desktop::register_mail_client(reg, facts(false)));
    EXPECT_EQ(mapi_default(), "Andere");

    // Another mailto program: only the marker goes; choosing us again aligns again.
    choose(reg, "UserChoice", "Andere.mailto");
    // With the choice gone elsewhere, this run removes the marker and leaves the default as the
    // user set it.
    ASSERT_TRUE(desktop::register_mail_client(reg, facts(false)));
    EXPECT_FALSE(marked());
    EXPECT_EQ(mapi_default(), "Andere");
    choose(reg, "UserChoice", "VarneloMail.mailto");
    // No marker is left from before, so this counts as a fresh choice and "Andere" is replaced.
    ASSERT_TRUE(desktop::register_mail_client(reg, facts(false)));
    EXPECT_EQ(mapi_default(), "Varnelo Mail");
}

}  // namespace
}  // namespace vn
