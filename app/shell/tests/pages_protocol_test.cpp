// The page side of the page protocol for messages no control of a page sends: malformed fields,
// messages a page cannot send by a click, and messages from the pill. Each is posted by a script
// in a real page through its real bridge, so it travels the way a page's own message does.
#include <gtest/gtest.h>

#include <thread>

#include "clipboard_probe.h"
#include "core/product.h"
#include "page_driver.h"

namespace qw::app_test {
namespace {

using nlohmann::json;

// Posts the message (a script expression) from the window's page; true when the page's call
// returned, which it does whatever the backend makes of the message.
bool post(ShellSession& shell, const std::string& label, const std::string& message)
{
    return shell.value(label, "window.webkit.messageHandlers.quenlo.postMessage(" + message + ")===undefined") == "true";
}

double panel_height(ShellSession& shell)
{
    std::lock_guard lock(shell.state().panel_height_mutex);
    return shell.state().panel_height;
}

std::string clipboard()
{
    return test::read_clipboard("UTF8_STRING").value_or("(none)");
}

TEST(PageProtocol, MalformedFieldsTakeTheirDefaultsAndNothingIsLost)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->page_ready("panel"));
    ASSERT_TRUE(shell->page_ready("pille"));
    MessageTap tap;
    set_history(*shell, {entry("eins"), entry("zwei")});
    auto settings = [&] { return json::parse(test::read_file(shell->env().settings_file()), nullptr, false); };
    auto copies = [&](const std::string& message, const std::string& expected) {
        EXPECT_TRUE(post(*shell, "panel", message)) << message;
        EXPECT_TRUE(test::eventually([&] { return clipboard() == expected; })) << message << " copied " << clipboard();
    };

    // "index": a whole number from 0; anything else counts as 0.
    copies("{typ:'kopieren',index:1}", "zwei");
    copies("{typ:'kopieren',index:'1'}", "eins");
    copies("{typ:'kopieren',index:1}", "zwei");
    copies("{typ:'kopieren'}", "eins");
    copies("{typ:'kopieren',index:1}", "zwei");
    copies("{typ:'kopieren',index:-1}", "eins");
    copies("{typ:'kopieren',index:1}", "zwei");
    copies("{typ:'kopieren',index:0.5}", "eins");
    copies("{typ:'kopieren',index:1}", "zwei");
    // Out of range copies nothing; the clipboard keeps what it had.
    for (const char* message : {"{typ:'kopieren',index:2}", "{typ:'kopieren',index:Math.pow(2,53)}"})
        EXPECT_TRUE(post(*shell, "panel", message));
    EXPECT_TRUE(post(*shell, "panel", "{typ:'sprache',wert:'it'}"));
    ASSERT_TRUE(test::eventually([&] { return settings()["sprache"] == "it"; }));
    // The copies run on threads of their own.
    EXPECT_TRUE(test::never_within(300ms, [&] { return clipboard() != "zwei"; })) << clipboard();

    // "an": only a boolean true switches on.
    struct Switch {
        const char* message;
        bool stored;
    };
    for (const Switch& c : {Switch{"{typ:'korrektur',an:true}", true}, Switch{"{typ:'korrektur',an:'true'}", false},
                            Switch{"{typ:'korrektur',an:true}", true}, Switch{"{typ:'korrektur',an:1}", false},
                            Switch{"{typ:'korrektur',an:true}", true}, Switch{"{typ:'korrektur'}", false}}) {
        EXPECT_TRUE(post(*shell, "panel", c.message));
        EXPECT_TRUE(test::eventually([&] { return settings()["korrektur"] == c.stored; })) << c.message;
    }

    // "wert": text only; the language takes any text, the key only ids of its table.
    EXPECT_TRUE(post(*shell, "panel", "{typ:'sprache',wert:5}"));
    EXPECT_TRUE(test::eventually([&] { return settings()["sprache"] == ""; })) << settings().dump();
    EXPECT_TRUE(post(*shell, "panel", "{typ:'taste',wert:null}"));
    EXPECT_TRUE(post(*shell, "panel", "{typ:'taste',wert:'gibt_es_nicht'}"));
    EXPECT_TRUE(post(*shell, "panel", "{typ:'sprache',wert:'de'}"));
    ASSERT_TRUE(test::eventually([&] { return settings()["sprache"] == "de"; }));
    EXPECT_TRUE(test::never_within(300ms, [&] { return settings()["taste"] != "control_rechts"; }))
        << settings()["taste"];

    // "h": a number, limited to 200..900; anything else counts as 600.
    struct Height {
        const char* message;
        double stored;
    };
    for (const Height& c : {Height{"{typ:'groesse',h:345}", 345}, Height{"{typ:'groesse',h:'345'}", 600},
                            Height{"{typ:'groesse',h:5000}", 900}, Height{"{typ:'groesse'}", 600},
                            Height{"{typ:'groesse',h:10}", 200}, Height{"{typ:'groesse',h:null}", 600}}) {
        EXPECT_TRUE(post(*shell, "panel", c.message));
        EXPECT_TRUE(test::eventually([&] { return panel_height(*shell) == c.stored; })) << c.message;
    }

    // Not a message at all, or of no known type: only a state push, and the page goes on.
    const std::size_t rejected_before = shell->env().log_count("verworfen");
    for (const char* message : {"", "5", "null", "'bereit'", "[1,2]", "{wert:'x'}", "{typ:'KOPIEREN',index:1}",
                                "{typ:7}", "{typ:'unbekannt'}"})
        EXPECT_TRUE(post(*shell, "panel", message)) << message;

    // A huge text and a text that is no valid Unicode are turned away with a log line.
    EXPECT_TRUE(post(*shell, "panel", "{typ:'sprache',wert:'x'.repeat(2*1024*1024)}"));
    EXPECT_TRUE(post(*shell, "panel", "{typ:'sprache',wert:'a\\uD800b'}"));
    EXPECT_TRUE(test::eventually([&] { return shell->env().log_count("verworfen") >= rejected_before + 2; }))
        << shell->env().log();
    EXPECT_EQ(settings()["sprache"], "de");

    // A long but acceptable text is taken whole.
    EXPECT_TRUE(post(*shell, "panel", "{typ:'sprache',wert:'ü'.repeat(100000)}"));
    EXPECT_TRUE(test::eventually([&] { return settings()["sprache"].get<std::string>().size() == 200000; }));

    // The history survived every message, in memory and on disk, and the page still answers.
    EXPECT_EQ(settings()["verlauf"].size(), 2u);
    {
        std::lock_guard lock(shell->state().settings_mutex);
        EXPECT_EQ(shell->state().settings.verlauf.size(), 2u);
    }
    EXPECT_EQ(shell->value("panel", "1+1"), "2");
    EXPECT_TRUE(page_shows(*shell, "panel", "document.getElementById('anzahl').textContent", "2 Diktate"));
    EXPECT_EQ(shell->env().log().find("üüüü"), std::string::npos) << "message contents are not logged";
}

TEST(PageProtocol, ThePillSendsNothingButTheWebsiteIsOpenedFromAnyWindow)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->page_ready("panel"));
    ASSERT_TRUE(shell->page_ready("pille"));
    MessageTap tap;
    set_history(*shell, {entry("bleibt")});
    // The correction is on to begin with, whatever a test before left.
    ASSERT_TRUE(post(*shell, "panel", "{typ:'korrektur',an:true}"));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(shell->state().settings_mutex);
        return shell->state().settings.korrektur;
    }));
    ASSERT_TRUE(panel_shown(*shell));

    // Whatever the pill's page posts, only "website" does anything.
    for (const char* message : {"{typ:'verlauf_leeren'}", "{typ:'beenden'}", "{typ:'schliessen'}", "{typ:'bereit'}",
                                "{typ:'speichern',key:''}", "{typ:'korrektur',an:false}"})
        EXPECT_TRUE(post(*shell, "pille", message)) << message;
    EXPECT_TRUE(post(*shell, "pille", "{typ:'website'}"));
    EXPECT_TRUE(test::eventually([&] { return shell->env().opened_text().find(std::string(MAKER_WEBSITE)) != std::string::npos; }))
        << shell->env().opened_text();
    // The other messages run on threads of their own.
    EXPECT_TRUE(test::never_within(500ms, [&] { return !shell->env().visible("panel"); }))
        << "a message from the pill leaves the panel alone";
    {
        std::lock_guard lock(shell->state().settings_mutex);
        EXPECT_EQ(shell->state().settings.verlauf.size(), 1u);
        EXPECT_TRUE(shell->state().settings.korrektur);
    }
    // Every message carried the label of the window its page lives in, whatever it claimed.
    EXPECT_TRUE(post(*shell, "pille", "{typ:'schliessen',fenster:'panel'}"));
    for (const TappedMessage& m : tap.all()) {
        if (m.label != "pille")
            continue;  // the panel's own reports
        EXPECT_EQ(json::parse(m.args, nullptr, false)["fenster"], "pille") << m.args;
    }
    EXPECT_TRUE(test::never_within(300ms, [&] { return !shell->env().visible("panel"); }));
}

}  // namespace
}  // namespace qw::app_test
