// The shared helpers of the import and the small readers of Thunderbird's files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <tuple>
#include <vector>

#include "common/encoding.h"
#include "desktop/import_apple.h"
#include "desktop/import_scan.h"
#include "desktop/property_list.h"
#include "desktop/import_records.h"
#include "desktop/import_thunderbird.h"
#include "testkit.h"

namespace vn::test {
namespace {

// Writes the file with the folders above it.
void put_file(const std::filesystem::path& p, const std::string& content) {
    // Folders that exist already are no error, so a test can put several files into the same one.
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
}

using namespace vn::desktop;

// Bytes of a property list written by python's plistlib in the form asked for.
std::string plistlib_bytes(const std::string& python_value, const char* form) {
    // The value is pasted into the script as Python source, so a short expression can build a
    // large or deeply nested list. The form is the name of a plistlib constant, FMT_XML or
    // FMT_BINARY.
    auto r = run_process({"/usr/bin/python3", "-c",
                          std::string("import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(") + python_value +
                              ", fmt=plistlib." + form + "))"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out;
}

TEST(ImportHelpers, HtmlBodyContent) {
    // Trimming belongs to the extraction: when no complete pair of tags in the right order is
    // found, the text comes back unchanged, with its outer spaces.
    const std::pair<std::string, std::string> cases[] = {
        {"<HTML><BODY lang=DE style=\"x\">\nHi\n</BODY></HTML>", "Hi"},
        {"  no body at all  ", "  no body at all  "},
        {"x</body>y<body>z", "x</body>y<body>z"},  // the only end lies before the start
        {"<body>\u00a0Hi\u2003</body>", "Hi"},     // Unicode white space trimmed
        {"<body unclosed", "<body unclosed"},
        {"<body>a</body>b</body>", "a</body>b"},  // the last end counts
    };
    for (const auto& [text, body] : cases) EXPECT_EQ(html_body_content(text), body) << text;
}

TEST(ImportHelpers, FolderNameFromUrl) {
    // The name is the last part of the path with its percent escapes decoded. In the case with two
    // "://" the text is cut to "a@h/x/y" first, and so gives "y" and not "w".
    const std::pair<std::string, std::string> cases[] = {
        {"imap://anna@imap.example/INBOX/Rechnungen", "Rechnungen"},
        {"mailbox://nobody@Local%20Folders/Archiv%202024", "Archiv 2024"},
        {"imap://a@h/INBOX/A&B", "A"},       // a raw ampersand ends the value
        {"imap://a@h/INBOX/C++%2B", "C+++"},  // a written plus stays a plus
        {"imap://a@h/INBOX/", ""},
        {"Archiv", "Archiv"},
        {"imap://a@h/x/y://z/w", "y"},      // only up to a second "://"
        {"imap://a@h/bad%ff", "bad\ufffd"},  // invalid UTF-8 replaced
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(folder_name_from_url(url), name) << url;
}

TEST(ImportHelpers, SignatureTextEncodings) {
    // The lengths are passed because a plain literal would end at its first NUL: 2 bytes of mark
    // and 4 units of 2 bytes make 10. Literals are split after a hex escape where the next letter,
    // such as C, would otherwise be read as another digit of it.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\xFF\xFE" "C\0a\0f\0\xE9\0", 10), "Caf\u00e9"},
        {std::string("\xFE\xFF\0C\0a\0f\0\xE9", 10), "Caf\u00e9"},
        {"\xEF\xBB\xBF" "Caf\xC3\xA9", "Caf\u00e9"},
        {"Caf\xC3\xA9", "Caf\u00e9"},
        {"Caf\xE9 \x80", "Caf\u00e9 \u20ac"},  // windows-1252
        // A second mark right behind the first names the encoding of the rest.
        {std::string("\xEF\xBB\xBF\xFF\xFE" "C\0\xE9\0", 9), "C\u00e9"},
        {"\xEF\xBB\xBF" "a\xFF", "a\ufffd"},
    };
    // Bytes without a mark that are no valid UTF-8 are read as windows-1252, so E9 80 turns into
    // an accented e and a euro sign. After a UTF-8 mark the encoding is settled, and a bad byte
    // becomes the replacement character instead.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_signature_text(bytes), text);
}

TEST(ImportHelpers, PicturesAreInlinedOnlyFromInsideTheFolderAndUpToTheLimit) {
    TempDir dir;
    auto folder = dir / "Signatures";
    // A picture of exactly the limit is still inlined; the next file is one byte larger and is
    // not.
    put_file(folder / "Work_files/image001.png", std::string(kInlinePictureLimit, 'p'));
    put_file(folder / "Work_files/big.png", std::string(kInlinePictureLimit + 1, 'p'));
    put_file(folder / "Work_files/x.JPG", "j");
    put_file(dir / "secret.png", "secret");
    std::filesystem::create_symlink(dir / "secret.png", folder / "Work_files/link.png");
    std::filesystem::create_directories(folder / "Work_files/sub");
    // Opening a pipe for reading in the ordinary way blocks until someone writes to it, so a
    // reader that did not look at the file type would hang this test.
    ASSERT_EQ(::mkfifo((folder / "Work_files/pipe.png").c_str(), 0600), 0);

    std::string full = "data:image/png;base64," + base64_encode(std::string(kInlinePictureLimit, 'p'));
    // Where both sides are equal, the tag must be left as written. The cases that do change show
    // that a backslash works as a path separator and that the extension's case does not matter:
    // x.JPG holds the byte "j", which is "ag==" in base64. A src in single quotes is not touched.
    const std::pair<std::string, std::string> cases[] = {
        {R"(<img src="Work_files/image001.png">)", "<img src=\"" + full + "\">"},
        {R"(<img src="Work_files\image001.png">)", "<img src=\"" + full + "\">"},
        {R"(<img src="Work_files/x.JPG">)", "<img src=\"data:image/jpeg;base64,ag==\">"},
        {R"(<img src="Work_files/big.png">)", R"(<img src="Work_files/big.png">)"},
        {R"(<img src="Work_files/link.png">)", R"(<img src="Work_files/link.png">)"},
        {R"(<img src="Work_files/pipe.png">)", R"(<img src="Work_files/pipe.png">)"},
        {R"(<img src="Work_files/sub">)", R"(<img src="Work_files/sub">)"},
        {R"(<img src="Work_files/../../secret.png">)", R"(<img src="Work_files/../../secret.png">)"},
        {"<img src=\"" + (dir / "secret.png").string() + "\">", "<img src=\"" + (dir / "secret.png").string() + "\">"},
        {R"(<img src="file:///etc/passwd">)", R"(<img src="file:///etc/passwd">)"},
        {R"(<img src="data:image/png;base64,AA==">)", R"(<img src="data:image/png;base64,AA==">)"},
        {R"(<img src='Work_files/x.JPG'>)", R"(<img src='Work_files/x.JPG'>)"},
        {R"(<img src="Work_files/x.JPG)", R"(<img src="Work_files/x.JPG)"},  // no closing quote
        {R"(<img src="">)", R"(<img src="">)"},
    };
    for (const auto& [html, out] : cases) EXPECT_EQ(inline_signature_pictures(html, folder), out) << html;
}

// A picture named again and again is read once, and the data URLs of one signature stay within their total.
TEST(ImportHelpers, PicturesAreInlinedOnceEachAndUpToATotal) {
    TempDir dir;
    put_file(dir / "S_files/logo.png", std::string(kInlinePictureLimit, 'p'));
    put_file(dir / "S_files/dot.gif", "g");
    const std::string logo = "data:image/png;base64," + base64_encode(std::string(kInlinePictureLimit, 'p'));
    std::string html;
    for (int i = 0; i < 1000; ++i) html += R"(<img src="S_files/logo.png"><img src="S_files/dot.gif">)";
    std::string out = inline_signature_pictures(html, dir.path());
    // Each occurrence of the logo counts with the full length of its data URL, so the whole number
    // of times that length goes into the total is expected. The dots between the logos count as
    // well and have to fit into the remainder of this division.
    const std::size_t fit = kInlineTotalLimit / logo.size();
    std::size_t logos = 0, pos = 0;
    while ((pos = out.find(logo, pos)) != std::string::npos) ++logos, pos += logo.size();
    EXPECT_EQ(logos, fit);
    // Text that is not replaced keeps its length, so the output can exceed the input by no more
    // than the total for data URLs.
    EXPECT_LE(out.size(), html.size() + kInlineTotalLimit);
    // The small one still fits after the large ones no longer do; the rest keep their text.
    EXPECT_EQ(out.find(R"(<img src="S_files/dot.gif">)"), std::string::npos);
    EXPECT_NE(out.find(R"(<img src="S_files/logo.png">)"), std::string::npos);
    // The first pair is inlined in its place; "Zw==" is the base64 form of the single byte "g".
    EXPECT_TRUE(out.starts_with("<img src=\"" + logo + "\"><img src=\"data:image/gif;base64,Zw==\">"));
}

// Every file the readers take is refused when a link leads it out of the program's folder.
TEST(ImportFiles, LinksOutOfTheProgramsFolderAreNotFollowed) {
    // One way of laying a link: lay fills a fresh home and a folder outside it, and what names the
    // case in a failure message.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& home, const std::filesystem::path& outside)> lay;
    };
    // Each of these texts would give a category, a rule or a signature if it were read, so an
    // empty scan shows that the link was not followed.
    const std::string tags = "user_pref(\"mailnews.tags.a.tag\", \"GEHEIM\");\n";
    const std::string filter = "name=\"GEHEIM\"\nenabled=\"yes\"\naction=\"Mark read\"\ncondition=\"AND (subject,contains,x)\"\n";
    const std::string mime = "Content-Type: text/plain\r\n\r\nGEHEIM";
    auto link = [](const std::filesystem::path& target, const std::filesystem::path& at) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    };
    // A signature file is looked up through this list, by its id S. With the list in place, a
    // missing signature comes from the refused link and not from a missing entry.
    auto apple_signature = [](const std::filesystem::path& data) {
        put_file(data / "Signatures/AllSignatures.plist",
                 "<plist><array><dict><key>SignatureUniqueId</key><string>S</string></dict></array></plist>");
    };
    const Case cases[] = {
        {"prefs.js", [&](auto& home, auto& outside) {
             put_file(outside / "prefs.js", tags);
             link(outside / "prefs.js", home / ".thunderbird/p.default/prefs.js");
         }},
        {"profile folder", [&](auto& home, auto& outside) {
             put_file(outside / "profile/prefs.js", tags);
             link(outside / "profile", home / ".thunderbird/p.default");
         }},
        {"msgFilterRules.dat", [&](auto& home, auto& outside) {
             // A folder counts as a profile through its prefs.js. This one is a real file without
             // any settings, so the scan gets as far as the filter file and the link to it.
             put_file(home / ".thunderbird/p.default/prefs.js", "\n");
             put_file(outside / "rules.dat", filter);
             link(outside / "rules.dat", home / ".thunderbird/p.default/ImapMail/h/msgFilterRules.dat");
         }},
        {"Outlook .htm", [&](auto& home, auto& outside) {
             put_file(outside / "shadow", "<body>GEHEIM</body>");
             link(outside / "shadow", home / "Microsoft/Signatures/shadow.htm");
         }},
        {"Apple .mailsignature", [&](auto& home, auto& outside) {
             apple_signature(home / "Library/Mail/V9/MailData");
             put_file(outside / "S.mailsignature", mime);
             link(outside / "S.mailsignature", home / "Library/Mail/V9/MailData/Signatures/S.mailsignature");
         }},
        {"Apple version folder", [&](auto& home, auto& outside) {
             apple_signature(outside / "V9/MailData");
             put_file(outside / "V9/MailData/Signatures/S.mailsignature", mime);
             link(outside / "V9", home / "Library/Mail/V9");
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto home = dir / "home", outside = dir / "outside";
        std::filesystem::create_directories(home);
        c.lay(home, outside);
        // The two roots are the application data folder and the home folder. Passing the same
        // folder for both lets the Outlook layout and the other layouts be found in one tree.
        auto scan = [&] { return desktop::scan_import_sources(desktop::ImportHome{home, home}); };
        EXPECT_EQ(scan(), json::array()) << c.what;
    }
}

TEST(ImportHelpers, OutlookFolderTakesOnlyThreeLetterHtmFiles) {
    TempDir dir;
    put_file(dir / "Work.htm", "<body>w</body>");
    put_file(dir / "work.txt", "t");
    put_file(dir / "Work.html", "<body>h</body>");
    put_file(dir / ".htm", "<body>no stem</body>");
    put_file(dir / "Work_files/image001.png", "p");
    // Just Work.htm counts: other extensions, a name without a stem and the files in subfolders
    // are left out. A folder that does not exist gives an empty list and no error.
    EXPECT_EQ(scan_outlook_signatures(dir.path()), (json::array({json{{"name", "Work"}, {"html", "w"}}})));
    EXPECT_EQ(scan_outlook_signatures(dir / "missing"), json::array());
}

TEST(ThunderbirdPrefs, EscapesAreUndoneInOnePass) {
    // Several replacements in a row would go wrong on the second case: undoing the line break
    // first would find a backslash and an "n" in the stored "\\neu" and break the path. Reading
    // from left to right takes the two backslashes together, after which the "n" is plain text. A
    // lone backslash at the end is kept.
    const std::pair<std::string, std::string> cases[] = {
        {R"(Gruss\nAnna)", "Gruss\nAnna"},
        {R"(C:\\neu)", R"(C:\neu)"},  // a stored backslash before "n" is no line break
        {R"(sag \"hi\")", R"(sag "hi")"},
        {R"(\\\n)", "\\\n"},
        {R"(tab\t)", R"(tab\t)"},  // no other escape is undone
        {"end\\", "end\\"},
    };
    for (const auto& [stored, value] : cases) EXPECT_EQ(unescape_pref_value(stored), value) << stored;
}

TEST(ThunderbirdPrefs, LinesAndValues) {
    // The last line for a name wins, so "a" is "second". Values are kept as text, which is why
    // true and 42 are expected as strings. Spaces around a line and surplus semicolons are
    // accepted, whereas a line without the comma, an unfinished one and a call of pref() are
    // skipped.
    PrefMap prefs = parse_prefs_js(
        "// comment\n"
        "user_pref(\"a\", \"first\");\n"
        "  user_pref(\"a\", \"second\");  \r\n"
        "user_pref(\"flag\", true);\n"
        "user_pref(\"num\", 42 ) ;;\n"
        "user_pref(\"q\", \"\");\n"
        "user_pref(\"no comma\" \"x\");\n"
        "user_pref(\"\n"
        "pref(\"other\", 1);\n");
    EXPECT_EQ(prefs, (PrefMap{{"a", "second"}, {"flag", "true"}, {"num", "42"}, {"q", ""}}));
}

TEST(ThunderbirdFilters, FileSyntax) {
    // The kind of comparison is not carried over: "is", "begins with" and "ends with" all end as a
    // plain field and value, and the rule is not marked partial for it. The field "to or cc"
    // becomes "to".
    const std::pair<std::string, json> cases[] = {
        // Lines before the first name change nothing; a forward waits for its value.
        {"version=\"9\"\naction=\"Delete\"\nname=\"F\"\naction=\"Forward\"\nactionValue=\"boss@example.org\"\n"
         "condition=\"AND (to or cc,begins with,team)\"\n",
         json::array({import_rule_value("F", true, false, json::array({{{"field", "to"}, {"value", "team"}}}),
                                        json::array({{{"type", "forward"}, {"to", "boss@example.org"}}}), false)})},
        // Only the second condition line stays.
        {"name=\"F\"\naction=\"Mark flagged\"\ncondition=\"AND (subject,is,a)\"\ncondition=\"AND (body,ends with,b)\"\n",
         json::array({import_rule_value("F", true, false, json::array({{{"field", "body"}, {"value", "b"}}}),
                                        json::array({{{"type", "flag"}}}), false)})},
        // An action whose value never comes is lost silently; an unfinished term is dropped.
        {"name=\"F\"\naction=\"Move to folder\"\naction=\"Stop execution\"\ncondition=\"AND (from,is,a) AND (from,is,\n",
         json::array({import_rule_value("F", true, false, json::array({{{"field", "from"}, {"value", "a"}}}),
                                        json::array({{{"type", "stop"}}}), false)})},
        // Unknown field, empty value: partial; nothing usable left drops the filter.
        {"name=\"F\"\naction=\"Delete\"\ncondition=\"AND (age in days,is greater than,3) AND (subject,is,\\\"\\\")\"\n",
         json::array()},
        {"name=\"F\"\ncondition=\"AND (subject,is,a)\"\n", json::array()},
    };
    // A filter that lacks a usable action or a usable condition does not appear, so the last two
    // texts give an empty list and not an empty rule.
    for (const auto& [text, rules] : cases) EXPECT_EQ(parse_thunderbird_filters(text), rules) << text;
}

TEST(ThunderbirdProfiles, FoundBelowEveryRootThatHoldsThem) {
    TempDir dir;
    put_file(dir / "appdata/Thunderbird/Profiles/w.default/prefs.js", "");
    put_file(dir / "home/snap/thunderbird/common/.thunderbird/s.default/prefs.js", "");
    // A folder without a prefs.js is no profile and must be missing from the result; the two empty
    // prefs.js files above are enough to make one.
    std::filesystem::create_directories(dir / "home/.thunderbird/no-prefs");
    auto found = find_thunderbird_profiles(ImportHome{dir / "appdata", dir / "home"});
    // The order is part of the expectation: the profile below the application data folder comes
    // before the one below home.
    EXPECT_EQ(found, (std::vector<std::filesystem::path>{dir / "appdata/Thunderbird/Profiles/w.default",
                                                         dir / "home/snap/thunderbird/common/.thunderbird/s.default"}));
}

TEST(AppleMailRules, Conversion) {
    json subject = {{"Header", "Subject"}, {"Expression", "Rechnung"}};
    // A rule without "Active" is imported as disabled, and without "AllCriteriaMustBeSatisfied"
    // one matching criterion is enough. In the second case the rule both deletes and moves: just
    // the deletion is kept, and the rule does not count as partial. An account criterion, or a
    // forward without an address, leaves nothing to import.
    const std::pair<json, std::optional<json>> cases[] = {
        {{{"Active", true}, {"Criteria", {subject}}, {"MarkRead", true}},
         import_rule_value("Regel", true, true, json::array({{{"field", "subject"}, {"value", "Rechnung"}}}),
                           json::array({{{"type", "markRead"}}}), false)},
        {{{"RuleName", "R"}, {"AllCriteriaMustBeSatisfied", true}, {"Criteria", {subject}}, {"Deletes", true},
          {"ShouldTransferMessage", true}},
         import_rule_value("R", false, false, json::array({{{"field", "subject"}, {"value", "Rechnung"}}}),
                           json::array({{{"type", "delete"}}}), false)},
        {{{"Criteria", {{{"Header", "Account"}, {"Expression", "x"}}}}, {"MarkRead", true}}, std::nullopt},
        {{{"Criteria", {subject}}, {"Forward", true}}, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& [rule, out] : cases) EXPECT_EQ(convert_apple_mail_rules(rule), out) << rule.dump();
}

// What plistlib writes in either form reads as the same JSON; nesting past the bound and references that
// expand past the value bound are refused, just inside them is read.
TEST(AppleMailRules, TheBoundedReaderReadsWhatPlistlibWrites) {
    // Mixes integers of several sizes, a negative one, a real, nested empty containers and text
    // outside ASCII. Binary data has no JSON counterpart and is expected as null. The text of 40
    // characters matters for the binary form, which stores lengths from 15 up in a separate
    // integer.
    const std::string value =
        "{'t': 'Gr\\u00fc\\u00dfe \\u20ac <&>', 'n': [0, 255, 65536, 2**40, -3, 1.5], 'b': [True, False], "
        "'d': {'e': {}, 'a': []}, 'x': b'\\x00\\x01', 'long': 'y' * 40}";
    const json expected = {{"t", "Grüße € <&>"}, {"n", {0, 255, 65536, 1099511627776LL, -3, 1.5}}, {"b", {true, false}},
                           {"d", {{"e", json::object()}, {"a", json::array()}}}, {"x", nullptr},
                           {"long", std::string(40, 'y')}};
    for (const char* form : {"FMT_XML", "FMT_BINARY"})
        EXPECT_EQ(parse_property_list(plistlib_bytes(value, form)), expected) << form;

    // Lowers the bound on values so that a few doublings are enough to pass it.
    desktop::PropertyListLimits small;
    small.values = 1000;
    for (const char* form : {"FMT_XML", "FMT_BINARY"}) {
        // The lambda is handed to itself because the script has room for a single expression. It
        // wraps an empty list in the given number of further lists, so 64 levels make 65 arrays
        // inside each other, which is still read, and one more is refused.
        auto nested = [&](int levels) {
            return desktop::read_property_list(
                plistlib_bytes("(lambda f: f(f, " + std::to_string(levels) + "))(lambda f, n: [f(f, n - 1)] if n else [])",
                               form));
        };
        EXPECT_TRUE(nested(64)) << form;
        EXPECT_FALSE(nested(65)) << form;
        // The list holds the same inner list twice, so the number of values doubles with each
        // level: n levels give 2^(n+1) - 1. The binary form stores a shared list once and refers
        // to it, so the bound has to count what the references expand to, not what the file holds.
        auto shared = [&](int levels) {
            return desktop::read_property_list(
                plistlib_bytes("(lambda f: f(f, " + std::to_string(levels) + "))(lambda f, n: [f(f, n - 1)] * 2 if n else 1)",
                               form),
                small);
        };
        EXPECT_TRUE(shared(8)) << form;    // 511 values
        EXPECT_FALSE(shared(9)) << form;   // 1023 values
    }
}

TEST(AppleMailRules, PropertyListsInBothFormsAndBrokenOnes) {
    auto xml = parse_property_list(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict><key>a</key><true/>"
        "<key>b</key><string>x</string></dict></array></plist>");
    EXPECT_EQ(xml, (json::array({{{"a", true}, {"b", "x"}}})));
    // Broken input gives an empty result and no exception: a binary signature without a valid
    // table behind it, no bytes at all, and XML whose string element is not closed.
    EXPECT_FALSE(parse_property_list("bplist00garbage"));
    EXPECT_FALSE(parse_property_list(""));
    EXPECT_FALSE(parse_property_list("<plist><array><string>x</array>"));
}

// XML lists as other writers make them: the encoding their mark or declaration names, line ends as XML
// reads them; an encoding the reader does not know is no list at all rather than replacement characters.
TEST(AppleMailRules, XmlListsInTheirDeclaredEncodingAndWithXmlLineEnds) {
    auto doc = [](const std::string& decl, const std::string& text) {
        return decl + "<plist version=\"1.0\"><array><string>" + text + "</string></array></plist>";
    };
    // Widens each byte to one 16-bit unit, which is right for Latin-1 because its codes equal the
    // first 256 Unicode code points. The mark in front tells the reader the byte order.
    auto utf16 = [](const std::string& ascii_and_latin1, bool big) {
        std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
        for (unsigned char c : ascii_and_latin1) {
            out += big ? '\0' : char(c);
            out += big ? char(c) : '\0';
        }
        return out;
    };
    // The literal is split because the "e" would otherwise be read as a further digit of the
    // escape DF.
    const std::string latin1_text = "Gr\xFC\xDF" "e";  // "Grüße" in ISO-8859-1
    const std::optional<json> gruesse = json::array({"Grüße"});
    // Each case has a label, the bytes and the expected list, with nullopt for a refusal. A raw CR
    // LF or lone CR reaches the text as one LF, so "a\r\nb\rc\r\n" becomes "a\nb\nc\n". A CR
    // written as a character reference is resolved after that step and stays a CR, as the last
    // case shows.
    const std::vector<std::tuple<const char*, std::string, std::optional<json>>> cases = {
        {"ISO-8859-1", doc("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", latin1_text), gruesse},
        {"latin1 in single quotes", doc("<?xml version='1.0' encoding='latin1'?>", latin1_text), gruesse},
        {"UTF-8 declared", doc("<?xml version=\"1.0\" encoding=\"utf-8\"?>", "Gr\xC3\xBC\xC3\x9F" "e"), gruesse},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + doc("<?xml version=\"1.0\"?>", "Gr\xC3\xBC\xC3\x9F" "e"), gruesse},
        {"UTF-16 LE with its mark", utf16(doc("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", latin1_text), false), gruesse},
        {"UTF-16 BE with its mark", utf16(doc("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", latin1_text), true), gruesse},
        {"US-ASCII", doc("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", "Gruss"), json::array({"Gruss"})},
        {"US-ASCII with a high byte", doc("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", latin1_text), std::nullopt},
        {"UTF-16 without its mark", doc("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "x"), std::nullopt},
        {"an unknown encoding", doc("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", "x"), std::nullopt},
        {"a broken declaration", doc("<?xml version=\"1.0\" encoding=UTF-8?>", "x"), std::nullopt},
        {"CR LF and a lone CR", doc("<?xml version=\"1.0\"?>\r\n", "a\r\nb\rc\r\n"), json::array({"a\nb\nc\n"})},
        {"CR LF in CDATA, a CR by reference", doc("", "<![CDATA[a\r\nb]]>&#13;"), json::array({"a\nb\r"})},
    };
    for (const auto& [what, bytes, expected] : cases) EXPECT_EQ(parse_property_list(bytes), expected) << what;
}

// A real user's rules: 10 000 of Apple Mail's layout (about 55 values each) in either form all import;
// a small file that expands into many values stays refused.
TEST(AppleMailScan, TenThousandRulesImportInEitherForm) {
    // The Python source writes out one rule with its number in the name, the id and the folder,
    // and the outer comprehension repeats it with i from 0 to 9999.
    const std::string rules =
        "[{'RuleName': 'Regel %d' % i, 'RuleId': 'ID-%08d' % i, 'Active': True, 'AllCriteriaMustBeSatisfied': False, "
        "'AutoResponseType': 0, 'Color': '#000000', 'Deletes': False, 'HighlightTextUsingColor': False, "
        "'MarkFlagged': False, 'MarkRead': True, 'NotifyUser': False, 'SendNotification': False, "
        "'ShouldCopyMessage': False, 'ShouldTransferMessage': True, 'StopEvaluatingRules': False, "
        "'MailboxURL': 'imap://u@h/Ordner%d' % i, 'TimeStamp': 700000000 + i, 'Version': 1, "
        "'Criteria': [{'CriterionUniqueId': 'C-%d-%d' % (i, j), 'Header': 'From', 'Expression': 'a%d@b.example' % i, "
        "'Qualifier': 'Contains'} for j in range(2)]} for i in range(10000)]";
    for (const char* form : {"FMT_XML", "FMT_BINARY"}) {
        TempDir dir;
        put_file(dir / "Library/Mail/V10/MailData/SyncedRules.plist", plistlib_bytes(rules, form));
        auto source = desktop::scan_apple_mail(desktop::ImportHome{std::nullopt, dir.path()});
        ASSERT_TRUE(source) << form;
        // Has to be an assertion that ends the test, since the next line reads the entry at index
        // 9999.
        ASSERT_EQ((*source)["rules"].size(), 10000u) << form;
        EXPECT_EQ((*source)["rules"][9999]["name"], "Regel 9999") << form;
        // The member "cut" marks a source that was shortened to fit; its absence shows that the
        // rules came through whole.
        EXPECT_FALSE(source->contains("cut")) << form;
    }
    // 2^19 values from a few hundred bytes.
    EXPECT_FALSE(parse_property_list(
        plistlib_bytes("(lambda f: f(f, 18))(lambda f, n: [f(f, n - 1)] * 2 if n else 1)", "FMT_BINARY")));
}

}  // namespace
}  // namespace vn::test

namespace vn::test {
namespace {

// The V10 and V8 folders hold empty lists, so the rule can come from V9 alone. V9 counts as the
// newest because the names are compared as text, where "9" sorts after "1", and not as numbers.
TEST(AppleMailScan, NewestVersionByNameAndRulesAsArrayOrInADictionary) {
    const std::string rule = R"({"RuleName": "R", "Criteria": [{"Header": "To", "Expression": "t"}], "Deletes": True})";
    json expected_rule = desktop::import_rule_value("R", false, true, json::array({{{"field", "to"}, {"value", "t"}}}),
                                                    json::array({{{"type", "delete"}}}), false);
    // The rules are accepted as the top-level array and also as an array inside a dictionary, in
    // both file forms.
    for (const auto& [top, form] : {std::pair{"[" + rule + "]", "FMT_XML"}, {"{'rules': [" + rule + "]}", "FMT_BINARY"},
                                    {"[" + rule + "]", "FMT_BINARY"}}) {
        TempDir dir;
        put_file(dir / "Library/Mail/V10/MailData/SyncedRules.plist", plistlib_bytes("[]", "FMT_XML"));
        put_file(dir / "Library/Mail/V9/MailData/SyncedRules.plist", plistlib_bytes(top, form));
        put_file(dir / "Library/Mail/V8/MailData/SyncedRules.plist", plistlib_bytes("[]", "FMT_XML"));
        auto source = desktop::scan_apple_mail(desktop::ImportHome{std::nullopt, dir.path()});
        ASSERT_TRUE(source);
        EXPECT_EQ((*source)["rules"], json::array({expected_rule})) << top << " " << form;
    }
    TempDir none;
    // A MailData folder without a version folder above it is no source, so the result is empty and
    // not a source without rules.
    std::filesystem::create_directories(none / "Library/Mail/MailData");
    EXPECT_FALSE(desktop::scan_apple_mail(desktop::ImportHome{std::nullopt, none.path()}));
}

// A signature file named a thousand times and a rule shared a thousand times: the scan's answer stays
// within its bound, keeps what fits and says which source was cut.
TEST(ImportScanBounds, TheAnswerHasATotalBoundAndSaysWhichSourceWasCut) {
    TempDir dir;
    const auto data = dir / "Library/Mail/V9/MailData";
    // The file holds a little over 1 MiB and the list below names it a thousand times, so a bound
    // on the size of the files read would not keep the answer small; the answer itself has to be
    // measured.
    put_file(data / "Signatures/S1.mailsignature", "Content-Type: text/html\r\n\r\n<b>" + std::string(1 << 20, 'x') + "</b>");
    put_file(data / "Signatures/AllSignatures.plist",
             plistlib_bytes("[{'SignatureUniqueId': 'S1', 'SignatureName': 'N%d' % i} for i in range(1000)]", "FMT_BINARY"));
    put_file(data / "SyncedRules.plist",
             plistlib_bytes("(lambda r: [r] * 1000)({'Criteria': [{'Header': 'From', 'Expression': 'e' * 60000}], "
                            "'MarkRead': True})",
                            "FMT_BINARY"));
    put_file(dir / ".thunderbird/p/prefs.js", "user_pref(\"mailnews.tags.a.tag\", \"A\");\n");
    const json sources = desktop::scan_import_sources(desktop::ImportHome{std::nullopt, dir.path()});
    EXPECT_LE(dump_json(sources).size(), desktop::kImportAnswerLimit + 1024);
    ASSERT_EQ(sources.size(), 2u) << dump_json(sources).substr(0, 300);
    // Thunderbird comes before Apple Mail and is small enough to fit whole, so the shortening
    // falls on the second source.
    EXPECT_EQ(sources[0]["app"], "thunderbird");
    EXPECT_FALSE(sources[0].contains("cut")) << "what fits whole is not marked";
    const json& apple = sources[1];
    EXPECT_EQ(apple["app"], "apple");
    EXPECT_EQ(apple.value("cut", false), true);
    EXPECT_EQ(apple["signatures"].size(), 0u) << "the rules came first and took the room";
    // A rule takes a little over 60000 bytes, so 61 to 79 of them come to roughly 3.7 to 4.7
    // million bytes. That agrees with the three signatures of just over 1 MiB expected further
    // down.
    EXPECT_GT(apple["rules"].size(), 60u);
    EXPECT_LT(apple["rules"].size(), 80u);

    // Alone, the signatures fit three times.
    std::filesystem::remove(data / "SyncedRules.plist");
    const json only = desktop::scan_import_sources(desktop::ImportHome{std::nullopt, dir.path()});
    ASSERT_EQ(only.size(), 2u);
    EXPECT_EQ(only[1]["signatures"].size(), 3u);
    // Entries are kept from the front, so the third and last one is N2, counted from N0.
    EXPECT_EQ(only[1]["signatures"][2]["name"], "N2");
    EXPECT_EQ(only[1].value("cut", false), true);
}

// A scan asks between programs and profiles whether to go on; told to stop, it gives no answer at all.
TEST(ImportScanBounds, AScanStopsBetweenProfiles) {
    TempDir dir;
    for (int i = 0; i < 5; ++i) put_file(dir / ".thunderbird" / ("p" + std::to_string(i)) / "prefs.js", "user_pref(\"mailnews.tags.a.tag\", \"A\");\n");
    int asked = 0;
    const desktop::ImportHome home{std::nullopt, dir.path()};
    // The callback answers whether to stop. The counter does not fall below zero, so this scan
    // runs to its end, and asked then holds the number of questions in a full scan.
    auto never = desktop::scan_import_sources(home, [&] { return ++asked < 0; });
    ASSERT_TRUE(never);
    EXPECT_EQ(never->size(), 5u);
    const int all = asked;
    EXPECT_GE(all, 5);
    // Stops at the first question, at the third, and at the last but one of a full scan; even the
    // late stop must give no partial answer.
    for (int stop_at : {1, 3, all - 1}) {
        asked = 0;
        EXPECT_FALSE(desktop::scan_import_sources(home, [&] { return ++asked >= stop_at; })) << stop_at;
        // One further question is tolerated after the callback has said stop, for instance where
        // an outer loop asks again on its way out.
        EXPECT_LE(asked, stop_at + 1) << "nothing more is read once it stops";
    }
}

TEST(ImportFiles, AHugeProfileFileIsNotRead) {
    TempDir dir;
    put_file(dir / "p/prefs.js", "user_pref(\"mailnews.tags.a.tag\", \"A\");\n");
    // Reading the file at its normal size first shows that it is valid and gives a category, so
    // the empty result below comes from the size alone.
    EXPECT_EQ(desktop::scan_thunderbird(dir / "p")["categories"].size(), 1u);
    // A sparse file past the bound: skipped without reading its bytes.
    std::filesystem::resize_file(dir / "p/prefs.js", desktop::kImportTextLimit + 1);
    // The refused file leaves a Thunderbird source with three empty lists, not a missing source.
    EXPECT_EQ(desktop::scan_thunderbird(dir / "p"),
              desktop::import_source("thunderbird", json::array(), json::array(), json::array()));
}

}  // namespace
}  // namespace vn::test
