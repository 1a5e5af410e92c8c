// The toast document, checked by a real XML parser, and the way a click travels back as an event.
#include <gtest/gtest.h>

#include <vector>

#include "desktop/notifications.h"
#include "testkit.h"

using namespace vn;
using namespace vn::desktop;

namespace {

// xmllint's reading of the document: well-formed or not, and the text an XPath expression selects.
struct Lint {
    // Declared before file because members are initialised in declaration order, and the path in
    // file is built from dir.
    test::TempDir dir;
    std::string file;
    explicit Lint(const std::string& xml) : file((dir / "toast.xml").string()) { test::write_file(file, xml); }
    // The verdict is xmllint's exit code: 0 when it could parse the file. --noout keeps it from
    // printing the document back.
    bool well_formed() const { return test::run_process({"xmllint", "--noout", file}).exit_code == 0; }
    std::string xpath(const std::string& expr) const {
        // The check is an EXPECT because an ASSERT returns without a value and does not compile in
        // a function that returns a string. After a failure the caller still gets whatever was
        // printed.
        auto r = test::run_process({"xmllint", "--xpath", expr, file});
        EXPECT_EQ(r.exit_code, 0) << expr << ": " << r.out;
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();  // xmllint ends its answer with one
        return r.out;
    }
};

// Each notice made here has the id "n1", which the ShowToast test relies on when it compares ids
// and events.
Notice notice(std::string title, std::string body, bool actions = false, std::string reply = {},
              std::string archive = {}) {
    return Notice{"n1", std::move(title), std::move(body), actions, std::move(reply), std::move(archive)};
}

}  // namespace

TEST(ToastXml, ExactShapeWithAndWithoutButtons) {
    // Compared as raw text, so element order, attribute order and the absence of whitespace
    // between elements are pinned too, which a parser would not show.
    EXPECT_EQ(toast_xml(notice("Neue Mail", "Hallo", true, "Antworten", "Archivieren")),
              "<toast><visual><binding template=\"ToastGeneric\"><text id=\"1\">Neue Mail</text>"
              "<text id=\"2\">Hallo</text></binding></visual><actions>"
              "<action content=\"Antworten\" arguments=\"reply\"/>"
              "<action content=\"Archivieren\" arguments=\"archive\"/></actions></toast>");
    // Both button labels are passed although actions is false, so it is the flag, not an empty
    // label, that leaves the actions element out.
    Lint off(toast_xml(notice("Neue Mail", "Hallo", false, "Antworten", "Archivieren")));
    ASSERT_TRUE(off.well_formed());
    EXPECT_EQ(off.xpath("count(//actions)"), "0");
    EXPECT_EQ(off.xpath("count(/toast/visual/binding/text)"), "2");
}

TEST(ToastXml, EveryTextIsEscapedAndReadsBackUnchanged) {
    EXPECT_EQ(escape_toast_text("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    struct Case {
        Notice n;
        const char* title;  // what a parser reads back
        const char* body;
        const char* reply;
    };
    // The labels in the second row look like markup: "&amp; stays text" must have its own
    // ampersand escaped again, or the parser would hand back "& stays text". In the last row the
    // NUL is added with the count-and-character constructor, since a plain literal would end
    // there. BEL and NUL become one U+FFFD each (EF BF BD), as do the two bytes ff and fe. The
    // literal before "end" is split because the hex escape would otherwise swallow the "e".
    std::vector<Case> cases = {
        {notice("Tom & <Jerry>", "it's", true, "Jetzt \"antworten\"", "x"), "Tom & <Jerry>", "it's",
         "Jetzt \"antworten\""},
        {notice("</text></binding><x/>", "&amp; stays text", true, "O'Brien", "a'b\"c"), "</text></binding><x/>",
         "&amp; stays text", "O'Brien"},
        {notice("Grüße ✉", "Zeile 1\nZeile 2\tTab", true, "Antworten", "Archivieren"), "Grüße ✉",
         "Zeile 1\nZeile 2\tTab", "Antworten"},
        // What XML cannot hold at all becomes U+FFFD instead of breaking the document.
        {notice(std::string("bell\x07", 5) + std::string(1, '\0') + "end", "bad \xff\xfe utf8", true, "esc\x1b", "y"),
         "bell\xEF\xBF\xBD\xEF\xBF\xBD" "end", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8", "esc\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::string xml = toast_xml(c.n);
        Lint lint(xml);
        // An ASSERT, because the XPath queries below have nothing to read from a document that
        // does not parse.
        ASSERT_TRUE(lint.well_formed()) << xml;
        // string() yields the decoded text, and an empty string when no node matches, so a missing
        // element also fails the comparison.
        EXPECT_EQ(lint.xpath("string(/toast/visual/binding/text[@id='1'])"), c.title) << xml;
        EXPECT_EQ(lint.xpath("string(/toast/visual/binding/text[@id='2'])"), c.body) << xml;
        EXPECT_EQ(lint.xpath("string(/toast/actions/action[1]/@content)"), c.reply) << xml;
        EXPECT_EQ(lint.xpath("string(/toast/actions/action[1]/@arguments)"), "reply");
        EXPECT_EQ(lint.xpath("string(/toast/actions/action[2]/@arguments)"), "archive");
    }
    // Looks at the raw document, since the parsed values above do not tell how a character was
    // written. The apostrophe is expected as &apos; even in element text, where XML would allow it
    // bare.
    EXPECT_NE(toast_xml(notice("A & <b>", "it's")).find("A &amp; &lt;b&gt;</text><text id=\"2\">it&apos;s<"),
              std::string::npos);
}

TEST(ToastXml, TemplateFollowsTheSystemVersion) {
    // The rows stand on both sides of the boundary: 7 still gets the newer template, 6 the older
    // one.
    for (auto [major, want] : std::vector<std::pair<std::uint32_t, const char*>>{
             {10, "ToastGeneric"}, {7, "ToastGeneric"}, {6, "ToastText04"}, {5, "ToastText04"}})
        EXPECT_EQ(toast_template(major), want) << major;
    Lint old(toast_xml(notice("t", "b"), toast_template(6)));
    EXPECT_EQ(old.xpath("string(/toast/visual/binding/@template)"), "ToastText04");
}

namespace {

// Stands in for State's event queue and the main window.
struct Program {
    // Both callbacks take this before they touch events or brought_forward.
    std::mutex mutex;
    std::vector<json> events;
    int brought_forward = 0;
    // The callbacks capture this, so a Program has to outlive every call made through the targets
    // it hands out.
    NotificationTargets targets() {
        return {[this](json e) {
                    std::lock_guard lock(mutex);
                    events.push_back(std::move(e));
                },
                [this] {
                    std::lock_guard lock(mutex);
                    ++brought_forward;
                }};
    }
};

}  // namespace

TEST(ToastActivation, ActionsBecomeNotificationEvents) {
    struct Case {
        // No arguments and empty arguments are separate rows because both have to come out as
        // "open".
        std::optional<std::string> arguments;
        const char* action;
        bool forward;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "open", true},
                                           {"", "open", true},
                                           {"reply", "reply", true},
                                           {"archive", "archive", false}}) {
        // A new Program for each row, so the expected counts start from zero: one event, and one
        // or no call to the window.
        Program program;
        auto callback = make_notification_action_callback(program.targets());
        EXPECT_TRUE(on_toast_activated("msg-7", callback, c.arguments));
        ASSERT_EQ(program.events.size(), 1u);
        // The text comparison fixes the key order as well: action, id, kind. For the last row it
        // is {"action":"archive","id":"msg-7","kind":"notification"}.
        EXPECT_EQ(dump_json(program.events[0]),
                  std::string("{\"action\":\"") + c.action + "\",\"id\":\"msg-7\",\"kind\":\"notification\"}");
        EXPECT_EQ(program.brought_forward, c.forward ? 1 : 0) << c.action;
    }
    // No window to bring forward: the event is still queued.
    std::vector<json> queued;
    on_notification_action({[&](json e) { queued.push_back(e); }, nullptr}, "x", "open");
    EXPECT_EQ(queued.size(), 1u);
}

TEST(ShowToast, ShowsThroughTheNotifierAndCarriesClicksBack) {
    platform::MemoryNotifier notifier;
    Program program;
    auto callback = make_notification_action_callback(program.targets());

    show_toast(notifier, callback, notice("Neue Mail", "Von Anna", true, "Antworten", "Archivieren"));
    // The same id "n1" as the first toast, yet the notifier keeps two entries. That is why
    // activate below picks a toast by its position.
    show_toast(notifier, callback, notice("Zweite", "mit gleicher Id"));
    auto shown = notifier.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, "n1");
    EXPECT_EQ(shown[0].title, "Neue Mail");
    EXPECT_EQ(shown[0].body, "Von Anna");
    // The keys "reply" and "archive" are the same strings the XML carries as arguments, so a click
    // gives the same event by either route.
    EXPECT_EQ(shown[0].actions, (std::vector<platform::NotificationAction>{{"reply", "Antworten"},
                                                                          {"archive", "Archivieren"}}));
    EXPECT_EQ(shown[0].document, toast_xml(notice("Neue Mail", "Von Anna", true, "Antworten", "Archivieren")));
    EXPECT_TRUE(shown[1].actions.empty());

    // The typed text is passed along, but the event compared below is built from the id and the
    // action alone.
    notifier.activate(0, "reply", "typed text");
    notifier.activate(1, "open");
    notifier.activate(0, "archive");
    ASSERT_EQ(program.events.size(), 3u);
    EXPECT_EQ(program.events[0], notification_event("n1", "reply"));
    EXPECT_EQ(program.events[1], notification_event("n1", "open"));
    EXPECT_EQ(program.events[2], notification_event("n1", "archive"));
    // Three clicks but two calls: "reply" and "open" bring the window forward, "archive" does not.
    EXPECT_EQ(program.brought_forward, 2);

    // A notifier that fails is not the caller's problem; nothing is shown and nothing breaks.
    notifier.fail_next_show(Error(ErrorKind::network, "notify", "no server"));
    show_toast(notifier, callback, notice("t", "b"));
    show_toast(notifier, nullptr, notice("ohne Rueckruf", "b"));
    // Two from before plus the one without a callback make three; the show that failed left no
    // entry.
    EXPECT_EQ(notifier.shown().size(), 3u);
    // Index 2 is the toast shown with a null callback: activating it succeeds, and the event count
    // stays at 3.
    EXPECT_TRUE(notifier.activate(2, "open"));
    EXPECT_EQ(program.events.size(), 3u);
}
