// The two dialogs in their real windows of the whole shell running in this program, opened as
// the tray menu opens them: the API-key page from typing the key to the protected key file
// (and nowhere else), and the about page before and after its initial data.
#include <gtest/gtest.h>

#include <thread>

#include "core/data/api_key.h"
#include "core/product.h"
#include "page_driver.h"
#include "shell/bridge.h"
#include "shell/tray_menu.h"

namespace qw::app_test {
namespace {

using nlohmann::json;

const std::string FIELD = "document.getElementById('key').value";
const std::string PLACEHOLDER = "document.getElementById('key').placeholder";
const std::string FOCUS = "document.activeElement?document.activeElement.id:''";

// Whether the text is anywhere in the page: its markup, its fields, or a text its scripts keep
// in a global.
std::string page_holds(const std::string& text)
{
    return "(function(t){var s=document.documentElement.outerHTML;"
           "document.querySelectorAll('input').forEach(function(i){s+='|'+i.value+'|'+i.defaultValue;});"
           "Object.getOwnPropertyNames(window).forEach(function(k){try{var v=window[k];"
           "if(typeof v==='string')s+='|'+v;}catch(e){}});return s.indexOf(t)>=0;})(" +
           js_string(text) + ")";
}

bool open_dialog(ShellSession& shell, const std::string& label)
{
    (void)platform::run_on_ui_thread([label] { handle_tray_menu(label); });
    return test::eventually([&] { return shell.env().visible(label); }) && shell.page_ready(label);
}

std::string stored_key(ShellSession& shell)
{
    std::lock_guard lock(shell.state().api_key_mutex);
    return shell.state().api_key;
}

TEST(ApiKeyPage, TheTypedKeyReachesTheKeyFileAndNothingElseKeepsIt)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->page_ready("panel"));
    MessageTap tap;
    const auto key_file = shell->env().data_folder() / "claude-key.dat";
    // No key stored yet, whatever a test before left.
    {
        std::lock_guard lock(shell->state().api_key_mutex);
        shell->state().api_key.clear();
    }
    std::error_code ignored;
    fs::remove(key_file, ignored);

    // Without a stored key: the key form as placeholder, an empty field with the focus.
    ASSERT_TRUE(open_dialog(*shell, "apikey"));
    ASSERT_TRUE(tap.wait_for("apikey", "bereit"));
    EXPECT_TRUE(page_shows(*shell, "apikey", PLACEHOLDER, "sk-ant-…"));
    EXPECT_TRUE(page_shows(*shell, "apikey", FIELD, ""));
    EXPECT_TRUE(page_shows(*shell, "apikey", FOCUS, "key"));

    // Enter sends the text as typed, blanks and all; the backend trims and seals it.
    const std::string secret = "sk-ant-GEHEIM-4711-xyz";
    ASSERT_TRUE(click_into(*shell, "apikey", "#key"));
    ASSERT_TRUE(type_text(*shell, "  " + secret + " "));
    ASSERT_TRUE(page_shows(*shell, "apikey", FIELD, "  " + secret + " "));
    ASSERT_TRUE(press_keys(*shell, {"Return"}));
    auto saved = tap.wait_for("apikey", "speichern");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->msg, (json{{"typ", "speichern"}, {"key", "  " + secret + " "}}));
    EXPECT_TRUE(test::eventually([&] { return !shell->env().visible("apikey"); }));
    EXPECT_TRUE(test::eventually([&] { return stored_key(*shell) == secret; }));
    ASSERT_TRUE(fs::exists(key_file));
    const std::string sealed = test::read_file(key_file);
    EXPECT_FALSE(sealed.empty());
    for (const std::string& trace : {secret, std::string("GEHEIM"), std::string("4711")})
        EXPECT_EQ(sealed.find(trace), std::string::npos) << trace;

    // Once the dialog is gone the page holds no trace of the key.
    EXPECT_TRUE(page_shows(*shell, "apikey", FIELD, ""));
    EXPECT_TRUE(page_shows(*shell, "apikey", page_holds("GEHEIM"), false));
    // The panel learns only that a key exists.
    ASSERT_TRUE(panel_shown(*shell));
    EXPECT_TRUE(page_shows(*shell, "panel", "document.getElementById('korrUnter').textContent",
                           "Automatisch beim Einfügen\u00a0· Profi mit Claude"));
    EXPECT_TRUE(page_shows(*shell, "panel", page_holds("GEHEIM"), false));

    // Shown again, the page is the one left behind: no new init, the field still empty.
    ASSERT_TRUE(open_dialog(*shell, "apikey"));
    EXPECT_TRUE(page_shows(*shell, "apikey", FIELD, ""));
    // A reloaded page asks again and hears that a key is stored.
    tap.clear();
    (void)shell->eval("apikey", "location.reload();true");
    ASSERT_TRUE(tap.wait_for("apikey", "bereit"));
    ASSERT_TRUE(shell->page_ready("apikey"));
    EXPECT_TRUE(page_shows(*shell, "apikey", PLACEHOLDER, "Key gespeichert – neuen einfügen oder leer lassen"));
    EXPECT_TRUE(page_shows(*shell, "apikey", FIELD, ""));
    EXPECT_TRUE(page_shows(*shell, "apikey", FOCUS, "key"));

    // Escape in the field sends "abbrechen" with the text still in the field; when the dialog
    // has gone, the field is empty and the stored key is unchanged.
    ASSERT_TRUE(click_into(*shell, "apikey", "#key"));
    ASSERT_TRUE(type_text(*shell, "sk-ant-ESCAPE-GEHEIM"));
    ASSERT_TRUE(shell->eval("apikey", "window.__nachEsc=null;document.getElementById('key').addEventListener('keydown',"
                                      "function(e){if(e.key==='Escape')window.__nachEsc=this.value.length;});true"));
    tap.clear();
    ASSERT_TRUE(press_keys(*shell, {"Escape"}));
    EXPECT_TRUE(tap.wait_for("apikey", "abbrechen"));
    EXPECT_EQ(tap.all().front().msg, (json{{"typ", "abbrechen"}}));
    EXPECT_TRUE(page_shows(*shell, "apikey", "window.__nachEsc", std::string("sk-ant-ESCAPE-GEHEIM").size()));
    EXPECT_TRUE(test::eventually([&] { return !shell->env().visible("apikey"); }));
    EXPECT_TRUE(page_shows(*shell, "apikey", FIELD, ""));
    EXPECT_TRUE(page_shows(*shell, "apikey", page_holds("GEHEIM"), false));
    EXPECT_EQ(stored_key(*shell), secret);

    // A click on "Abbrechen" empties the field before it sends "abbrechen".
    ASSERT_TRUE(open_dialog(*shell, "apikey"));
    ASSERT_TRUE(click_into(*shell, "apikey", "#key"));
    ASSERT_TRUE(type_text(*shell, "sk-ant-KNOPF-GEHEIM"));
    // The web view hands its page one key at a time, each once the page took the one before,
    // while a click goes its own way: on a busy machine a click right after typing can arrive
    // before the last keys. A user's click comes long after; the test waits for the typed text.
    ASSERT_TRUE(page_shows(*shell, "apikey", FIELD, "sk-ant-KNOPF-GEHEIM"));
    ASSERT_TRUE(shell->eval("apikey", "window.__beimKlick=null;document.getElementById('abbrechen').addEventListener("
                                      "'click',function(){window.__beimKlick=document.getElementById('key').value;});true"));
    tap.clear();
    ASSERT_TRUE(click_element(*shell, "apikey", "#abbrechen"));
    EXPECT_TRUE(tap.wait_for("apikey", "abbrechen"));
    EXPECT_TRUE(page_shows(*shell, "apikey", "window.__beimKlick", ""));
    EXPECT_TRUE(test::eventually([&] { return !shell->env().visible("apikey"); }));
    EXPECT_EQ(stored_key(*shell), secret);

    // Enter and Escape outside the field do nothing; the console link sends "konsole" and the
    // dialog stays.
    ASSERT_TRUE(open_dialog(*shell, "apikey"));
    ASSERT_TRUE(click_element(*shell, "apikey", "h1"));
    ASSERT_TRUE(page_shows(*shell, "apikey", FOCUS, ""));
    tap.clear();
    ASSERT_TRUE(press_keys(*shell, {"Return", "Escape", "KP_Enter"}));
    ASSERT_TRUE(click_element(*shell, "apikey", "#konsole"));
    ASSERT_TRUE(tap.wait_for("apikey", "konsole"));
    EXPECT_EQ(tap.types("apikey"), std::vector<std::string>{"konsole"});
    EXPECT_TRUE(test::eventually([&] {
        return shell->env().opened_text().find(std::string(KEY_CONSOLE_URL)) != std::string::npos;
    })) << shell->env().opened_text();
    EXPECT_TRUE(shell->env().visible("apikey"));

    // The wordmark opens the maker's site and leaves the dialog open.
    ASSERT_TRUE(click_element(*shell, "apikey", ".kv-link"));
    EXPECT_TRUE(tap.wait_for("apikey", "website"));
    EXPECT_TRUE(test::eventually([&] {
        return shell->env().opened_text().find(std::string(MAKER_WEBSITE)) != std::string::npos;
    })) << shell->env().opened_text();
    EXPECT_TRUE(shell->env().visible("apikey"));

    // The "Speichern" button sends the field too; Enter on an empty field removes the key.
    ASSERT_TRUE(click_into(*shell, "apikey", "#key"));
    ASSERT_TRUE(type_text(*shell, "sk-ant-ZWEITER-GEHEIM"));
    ASSERT_TRUE(page_shows(*shell, "apikey", FIELD, "sk-ant-ZWEITER-GEHEIM"));
    tap.clear();
    ASSERT_TRUE(click_element(*shell, "apikey", "#speichern"));
    saved = tap.wait_for("apikey", "speichern");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->msg["key"], "sk-ant-ZWEITER-GEHEIM");
    EXPECT_TRUE(test::eventually([&] { return stored_key(*shell) == "sk-ant-ZWEITER-GEHEIM"; }));
    EXPECT_TRUE(test::eventually([&] { return !shell->env().visible("apikey"); }));
    EXPECT_TRUE(page_shows(*shell, "apikey", page_holds("GEHEIM"), false));
    ASSERT_TRUE(open_dialog(*shell, "apikey"));
    ASSERT_TRUE(click_into(*shell, "apikey", "#key"));
    tap.clear();
    ASSERT_TRUE(press_keys(*shell, {"Return"}));
    saved = tap.wait_for("apikey", "speichern");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->msg, (json{{"typ", "speichern"}, {"key", ""}}));
    EXPECT_TRUE(test::eventually([&] { return stored_key(*shell).empty() && !fs::exists(key_file); }));

    // Messages the dialog has no use for change nothing.
    EXPECT_TRUE(shell->value("apikey", "window.webkit.messageHandlers.quenlo.postMessage({typ:'verlauf_leeren'})===undefined") ==
                "true");

    // No key ever reached the log.
    const std::string log = shell->env().log();
    for (const std::string& trace : {std::string("GEHEIM"), std::string("sk-ant-")})
        EXPECT_EQ(log.find(trace), std::string::npos) << trace << " in\n" << log;
}

TEST(AboutPage, ShowsItsTextsBeforeTheInitAndTheDescriptionAfter)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->page_ready("panel"));
    MessageTap tap;
    // Hold the page's "bereit" back to see the page as it is before its initial data.
    tap.hold("ueber");
    ASSERT_TRUE(open_dialog(*shell, "ueber"));
    ASSERT_TRUE(tap.wait_for("ueber", "bereit"));
    const std::string TEXTS = "['app','version','art','beschreibung'].map(function(i){"
                              "return document.getElementById(i).textContent;})";
    EXPECT_TRUE(page_shows(*shell, "ueber", TEXTS, json{"Quenlo Whisper", "Version 1.0.0", "Infobereich · Diktat", ""}));
    tap.release_held();
    EXPECT_TRUE(page_shows(*shell, "ueber", TEXTS,
                           json{"Quenlo Whisper", "Version 1.0.0", "Infobereich · Diktat",
                                "Taste halten, sprechen, loslassen – der Text erscheint dort, wo der Cursor steht, mit "
                                "automatischer Rechtschreibkorrektur. Meetings komplett aufnehmen und abschreiben."}));

    // The wordmark opens the maker's site; the dialog stays open.
    tap.clear();
    ASSERT_TRUE(click_element(*shell, "ueber", ".kv-link"));
    EXPECT_TRUE(tap.wait_for("ueber", "website"));
    EXPECT_TRUE(test::eventually([&] {
        return shell->env().opened_text().find(std::string(MAKER_WEBSITE)) != std::string::npos;
    })) << shell->env().opened_text();
    EXPECT_TRUE(shell->env().visible("ueber"));

    // Other messages from the about page change nothing.
    {
        std::lock_guard lock(shell->state().api_key_mutex);
        shell->state().api_key = "sk-bleibt";
    }
    EXPECT_EQ(shell->value("ueber", "window.webkit.messageHandlers.quenlo.postMessage({typ:'speichern',key:''})===undefined"),
              "true");
    EXPECT_EQ(shell->value("ueber", "window.webkit.messageHandlers.quenlo.postMessage({typ:'schliessen'})===undefined"),
              "true");
    ASSERT_TRUE(tap.wait_for("ueber", "schliessen"));
    // Each message runs on a thread of its own.
    EXPECT_TRUE(test::never_within(300ms, [&] { return stored_key(*shell) != "sk-bleibt" || !shell->env().visible("ueber"); }));
    EXPECT_EQ(stored_key(*shell), "sk-bleibt");
    EXPECT_TRUE(shell->env().visible("ueber"));
}

}  // namespace
}  // namespace qw::app_test
