// The panel page in its real window of the whole shell running in this program: clicks and
// typing through xdotool, what the page posts read at the page command (then handled as usual),
// and the results read back from the page, the settings file and the clipboard.
#include <algorithm>
#include <gtest/gtest.h>

#include <thread>

#include "clipboard_probe.h"
#include "core/product.h"
#include "page_driver.h"

namespace qw::app_test {
namespace {

using nlohmann::json;

const std::string COUNT = "document.getElementById('anzahl').textContent";
const std::string CLEAR_HIDDEN = "document.getElementById('leeren').hidden";
const std::string LIST_LINE = "(function(){var l=document.querySelector('#verlauf .leer');return l?l.textContent:null;})()";
const std::string MARKS = "Array.from(document.querySelectorAll('#verlauf mark')).map(function(m){return m.textContent;})";
const std::string ITEM_INDICES =
    "Array.from(document.querySelectorAll('#verlauf .eintrag')).map(function(e){return e.getAttribute('data-index');})";
const std::string SEARCH = "document.getElementById('suche').value";

// The panel of this program's session, shown, with its first state drawn and the tap in place.
struct Panel {
    ShellSession* shell = nullptr;
    std::unique_ptr<MessageTap> tap;

    bool start()
    {
        shell = shell_for_test();
        if (shell == nullptr)
            return false;
        EXPECT_TRUE(shell->page_ready("panel"));
        if (!panel_shown(*shell) || !engine_started_on_the_panel(*shell))
            return false;
        tap = std::make_unique<MessageTap>();
        EXPECT_TRUE(german_keyboard());
        // No search left from a test before: emptied as the field's clear button does.
        EXPECT_TRUE(shell->eval("panel", "var s=document.getElementById('suche');if(s.value!==''){s.value='';"
                                         "s.dispatchEvent(new Event('input'));}true"));
        // The selections start from their defaults: the tests choose the entry after them.
        reset_choices(*shell);
        return panel_shown(*shell) && page_shows(*shell, "panel", "zustand!==null", true) &&
               page_shows(*shell, "panel", SEARCH, "") &&
               page_shows(*shell, "panel", "document.getElementById('sprache').value", Cfg{}.sprache) &&
               page_shows(*shell, "panel", "document.getElementById('taste').value", Cfg{}.taste);
    }

    json settings_file() const { return json::parse(test::read_file(shell->env().settings_file()), nullptr, false); }
};

TEST(PanelPage, HistoryCountsSearchMarksAndEscape)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;

    set_history(shell, {});
    EXPECT_TRUE(page_shows(shell, "panel", LIST_LINE, "Noch nichts diktiert"));
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, ""));
    EXPECT_TRUE(page_shows(shell, "panel", CLEAR_HIDDEN, true));

    set_history(shell, {entry("Nur einer")});
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, "1 Diktat"));
    EXPECT_TRUE(page_shows(shell, "panel", CLEAR_HIDDEN, false));
    EXPECT_TRUE(page_shows(shell, "panel", ITEM_INDICES, json{"0"}));

    set_history(shell, {entry("Äh, also äh ÄHNLICH"), entry("Zweiter Eintrag")});
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, "2 Diktate"));

    // The query ignores case; every occurrence is marked with the capitals it has in the text.
    ASSERT_TRUE(click_into(shell, "panel", "#suche"));
    ASSERT_TRUE(type_text(shell, "äh"));
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, "1 von 2"));
    EXPECT_TRUE(page_shows(shell, "panel", MARKS, json{"Äh", "äh", "ÄH"}));
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelector('#verlauf .eintrag .text').textContent",
                           "Äh, also äh ÄHNLICH"));
    EXPECT_TRUE(page_shows(shell, "panel", "!document.getElementById('sucheWeg').hidden", true));

    ASSERT_TRUE(type_text(shell, "xq"));
    EXPECT_TRUE(page_shows(shell, "panel", LIST_LINE, "Nichts gefunden für „ähxq“"));
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, "0 von 2"));

    // Escape first only empties the search; the panel stays and nothing is sent.
    panel.tap->clear();
    ASSERT_TRUE(press_keys(shell, {"Escape"}));
    EXPECT_TRUE(page_shows(shell, "panel", SEARCH, ""));
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, "2 Diktate"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('sucheWeg').hidden", true));
    EXPECT_TRUE(shell.env().visible("panel"));
    // (The list got shorter: the page reports its new height, and that is all.)
    EXPECT_TRUE(std::ranges::all_of(panel.tap->types("panel"), [](const std::string& typ) { return typ == "groesse"; }))
        << testing::PrintToString(panel.tap->types("panel"));

    // The second Escape closes the panel.
    ASSERT_TRUE(press_keys(shell, {"Escape"}));
    EXPECT_TRUE(panel.tap->wait_for("panel", "schliessen"));
    EXPECT_TRUE(test::eventually([&] { return !shell.env().visible("panel"); }));
}

TEST(PanelPage, ClickInAFilteredListCopiesTheEntryOfTheFullList)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    set_history(shell, {entry("Apfel eins"), entry("Birne"), entry("Apfel zwei"), entry("Kirsche"), entry("Apfel drei")});
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "5 Diktate"));

    ASSERT_TRUE(click_into(shell, "panel", "#suche"));
    ASSERT_TRUE(type_text(shell, "apfel"));
    ASSERT_TRUE(page_shows(shell, "panel", SEARCH, "apfel"));
    ASSERT_TRUE(page_shows(shell, "panel", ITEM_INDICES, json{"0", "2", "4"}));

    // Record when the copy marks come and go.
    ASSERT_TRUE(shell.eval("panel", "window.__klassen=[];new MutationObserver(function(l){l.forEach(function(m){"
                                    "window.__klassen.push([m.target.id||m.target.className,performance.now()]);});})"
                                    ".observe(document.getElementById('panel'),{subtree:true,attributes:true,"
                                    "attributeFilter:['class']});true"));
    panel.tap->clear();
    ASSERT_TRUE(click_element(shell, "panel", "#verlauf .eintrag:nth-child(3)"));
    auto copied = panel.tap->wait_for("panel", "kopieren");
    ASSERT_TRUE(copied);
    EXPECT_TRUE(copied->msg["index"].is_number_integer()) << copied->msg.dump();
    EXPECT_EQ(copied->msg["index"], 4) << copied->msg.dump();
    EXPECT_TRUE(test::eventually([] { return test::read_clipboard("UTF8_STRING") == "Apfel drei"; }))
        << test::read_clipboard("UTF8_STRING").value_or("(none)");

    // The item is marked for 700 ms and the hint shown for 1,200 ms, then both go.
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelectorAll('.kopiert,.sicht').length", 0));
    const json changes = page_json(shell, "panel", "window.__klassen");
    ASSERT_TRUE(changes.is_array());
    double item_on = -1, item_off = -1, hint_on = -1, hint_off = -1;
    for (const json& change : changes) {
        const std::string what = change[0];
        const double at = change[1];
        if (what == "eintrag kopiert")
            item_on = at;
        else if (what == "eintrag" && item_on >= 0)
            item_off = at;
        else if (what == "hinweis")
            hint_on = hint_on < 0 ? at : hint_on;
        if (what == "hinweis" && hint_on >= 0 && at > hint_on)
            hint_off = at;
    }
    ASSERT_GE(item_on, 0) << changes.dump();
    ASSERT_GE(hint_on, 0) << changes.dump();
    EXPECT_GE(item_off - item_on, 650) << changes.dump();
    EXPECT_GE(hint_off - hint_on, 1150) << changes.dump();

    // Without a search the same place is the entry itself.
    ASSERT_TRUE(press_keys(shell, {"Escape"}));
    ASSERT_TRUE(page_shows(shell, "panel", ITEM_INDICES, json{"0", "1", "2", "3", "4"}));
    panel.tap->clear();
    ASSERT_TRUE(click_element(shell, "panel", "#verlauf .eintrag:nth-child(2)"));
    copied = panel.tap->wait_for("panel", "kopieren");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->msg["index"], 1);
    EXPECT_TRUE(test::eventually([] { return test::read_clipboard("UTF8_STRING") == "Birne"; }));
}

TEST(PanelPage, ClearingTakesTwoClicksAndTheFirstWearsOffAfterThreeSeconds)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    set_history(shell, {entry("Erster"), entry("Zweiter")});
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "2 Diktate"));
    const std::string LABEL = "document.getElementById('leeren').textContent";

    // The page notes when the label changes, so the 3 s are measured on the page's own clock.
    ASSERT_TRUE(shell.eval("panel", "window.__sicher=null;window.__zurueck=null;new MutationObserver(function(){"
                                    "var t=document.getElementById('leeren').textContent;"
                                    "if(t==='Wirklich alles löschen?'&&window.__sicher===null)window.__sicher=performance.now();"
                                    "if(t==='Verlauf leeren'&&window.__sicher!==null)window.__zurueck=performance.now();"
                                    "}).observe(document.getElementById('leeren'),"
                                    "{childList:true,characterData:true,subtree:true});true"));
    panel.tap->clear();
    ASSERT_TRUE(click_element(shell, "panel", "#leeren"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('leeren').className", "sicher"));
    EXPECT_TRUE(page_shows(shell, "panel", LABEL, "Wirklich alles löschen?"));
    // Left alone, it returns after 3 s without sending anything.
    ASSERT_TRUE(page_shows(shell, "panel", LABEL, "Verlauf leeren"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('leeren').className", ""));
    const json asked_at = page_json(shell, "panel", "window.__sicher");
    const json back_at = page_json(shell, "panel", "window.__zurueck");
    ASSERT_TRUE(back_at.is_number() && asked_at.is_number());
    EXPECT_GE(back_at.get<double>() - asked_at.get<double>(), 2900);
    // A late size report of the list drawn before may still arrive; the clearing must not.
    const std::vector<std::string> sent = panel.tap->types("panel");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "verlauf_leeren"), 0) << testing::PrintToString(sent);
    EXPECT_EQ(panel.settings_file()["verlauf"].size(), 2u);

    // Two clicks clear it, and the running search goes with it.
    ASSERT_TRUE(click_into(shell, "panel", "#suche"));
    ASSERT_TRUE(type_text(shell, "zwei"));
    ASSERT_TRUE(page_shows(shell, "panel", SEARCH, "zwei"));
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "1 von 2"));
    // Both clicks near the button's right end, which stays in place while its label grows to the
    // left; the second a little later than the toolkit's double-click time, as a user's would be.
    auto point = element_centre(shell, "panel", "#leeren");
    const json width = page_json(shell, "panel", "document.getElementById('leeren').getBoundingClientRect().width");
    ASSERT_TRUE(point && width.is_number());
    const int x = point->first + static_cast<int>(width.get<double>() / 2) - 6;
    // One run of the tool sends both clicks 0.7 s apart, so nothing the test does in between can
    // stretch the pause past the page's 3 s.
    ASSERT_TRUE(page_shows(shell, "panel", LABEL, "Verlauf leeren"));
    const std::size_t cleared_before = shell.env().log_count("] Verlauf geleert.\n");
    ASSERT_TRUE(shell.desktop().click_twice(x, point->second, 700ms));
    EXPECT_TRUE(panel.tap->wait_for("panel", "verlauf_leeren"));
    EXPECT_TRUE(page_shows(shell, "panel", LABEL, "Verlauf leeren"));
    EXPECT_TRUE(page_shows(shell, "panel", SEARCH, ""));
    EXPECT_TRUE(page_shows(shell, "panel", LIST_LINE, "Noch nichts diktiert"));
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, ""));
    EXPECT_TRUE(panel.settings_file()["verlauf"].empty()) << panel.settings_file().dump();
    EXPECT_EQ(shell.env().log_count("] Verlauf geleert.\n"), cleared_before + 1);
}

TEST(PanelPage, UnchangedPushKeepsTheListAndKeyOptionsFollowTheirNumber)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    std::vector<Eintrag> history;
    for (int i = 0; i < 40; ++i)
        history.push_back(entry("Eintrag " + std::to_string(i) + " mit etwas Text"));
    set_history(shell, history);
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "40 Diktate"));
    ASSERT_TRUE(click_into(shell, "panel", "#suche"));
    ASSERT_TRUE(type_text(shell, "eintrag"));
    ASSERT_TRUE(page_shows(shell, "panel", SEARCH, "eintrag"));
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "40 von 40"));

    // Tag what is drawn now and count redraws from here on.
    ASSERT_TRUE(shell.eval("panel", "window.__zeichnungen=0;var __z=zeichnen;zeichnen=function(){"
                                    "window.__zeichnungen++;return __z.apply(this,arguments);};"
                                    "document.getElementById('verlauf').scrollTop=120;"
                                    "document.querySelector('#verlauf .eintrag').__alt=true;"
                                    "document.getElementById('taste').options[0].__alt=true;true"));
    const json scrolled = page_json(shell, "panel", "document.getElementById('verlauf').scrollTop");
    ASSERT_GT(scrolled.get<double>(), 0);

    // The same state again: drawn (the backend always answers with the height) but no redraw.
    panel.tap->clear();
    invalidate_panel(shell.state());
    push_panel_state();
    ASSERT_TRUE(panel.tap->wait_for("panel", "groesse"));
    EXPECT_TRUE(page_shows(shell, "panel", "window.__zeichnungen", 0));
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelector('#verlauf .eintrag').__alt===true", true));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('verlauf').scrollTop", scrolled));
    EXPECT_TRUE(page_shows(shell, "panel", SEARCH, "eintrag"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('taste').options[0].__alt===true", true));

    // Key options: another number rebuilds them; the same number keeps them as they are.
    const std::string OPTIONS = "Array.from(document.getElementById('taste').options).map(function(o){return o.value;})";
    const json four = page_json(shell, "panel", OPTIONS);
    ASSERT_EQ(four.size(), 4u);
    ASSERT_TRUE(shell.eval("panel", "var s=JSON.parse(JSON.stringify(zustand));s.tasten=s.tasten.slice(0,3);"
                                    "window.quenlo.update(s);true"));
    EXPECT_TRUE(page_shows(shell, "panel", OPTIONS, json{four[0], four[1], four[2]}));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('taste').options[0].__alt===true", false));
    ASSERT_TRUE(shell.eval("panel", "document.getElementById('taste').options[0].__alt=true;"
                                    "var s=JSON.parse(JSON.stringify(zustand));"
                                    "s.tasten=[{id:'a',name:'A'},{id:'b',name:'B'},{id:'c',name:'C'}];"
                                    "window.quenlo.update(s);true"));
    EXPECT_TRUE(page_shows(shell, "panel", OPTIONS, json{four[0], four[1], four[2]}));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('taste').options[0].__alt===true", true));
    // The backend's next push brings the four keys back.
    invalidate_panel(shell.state());
    push_panel_state();
    EXPECT_TRUE(page_shows(shell, "panel", OPTIONS, four));

    // A changed history is redrawn, still filtered by the running search.
    history.insert(history.begin(), entry("Eintrag neu"));
    set_history(shell, history);
    EXPECT_TRUE(page_shows(shell, "panel", COUNT, "41 von 41"));
    EXPECT_TRUE(page_shows(shell, "panel", "window.__zeichnungen", 1));
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelector('#verlauf .eintrag').__alt===true", false));
    EXPECT_TRUE(page_shows(shell, "panel", SEARCH, "eintrag"));
}

TEST(PanelPage, MarkupInAHistoryEntryIsShownAsTextEverywhere)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    const std::string evil = "<img src=x onerror=\"window.__boom=1\"> \"Zitat\" 'eins' </script><script>window.__boom=2</script>";
    set_history(shell, {entry(evil, "<b>9</b>"), entry("harmlos")});
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "2 Diktate"));

    const std::string NOTHING_RAN =
        "typeof window.__boom==='undefined'&&document.querySelectorAll('#verlauf img,#verlauf script,#verlauf b').length===0";
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelector('#verlauf .eintrag .text').textContent", evil));
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelector('#verlauf .eintrag .zeit').textContent", "Heute <b>9</b>"));
    EXPECT_TRUE(page_shows(shell, "panel", NOTHING_RAN, true));

    // Marks inside the markup.
    ASSERT_TRUE(click_into(shell, "panel", "#suche"));
    ASSERT_TRUE(type_text(shell, "<img src=x"));
    ASSERT_TRUE(page_shows(shell, "panel", SEARCH, "<img src=x"));
    EXPECT_TRUE(page_shows(shell, "panel", MARKS, json{"<img src=x"}));
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelector('#verlauf .eintrag .text').textContent", evil));
    EXPECT_TRUE(page_shows(shell, "panel", NOTHING_RAN, true));
    ASSERT_TRUE(press_keys(shell, {"ctrl+a", "BackSpace"}));
    ASSERT_TRUE(type_text(shell, "</script><script>"));
    ASSERT_TRUE(page_shows(shell, "panel", SEARCH, "</script><script>"));
    EXPECT_TRUE(page_shows(shell, "panel", MARKS, json{"</script><script>"}));

    // The search echo of a query that finds nothing.
    const std::string query = "<img src=y onerror=window.__boom=3>\"";
    ASSERT_TRUE(press_keys(shell, {"ctrl+a", "BackSpace"}));
    ASSERT_TRUE(type_text(shell, query));
    ASSERT_TRUE(page_shows(shell, "panel", SEARCH, query));
    EXPECT_TRUE(page_shows(shell, "panel", LIST_LINE, "Nichts gefunden für „" + query + "“"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.querySelectorAll('#verlauf img').length", 0));
    EXPECT_TRUE(page_shows(shell, "panel", NOTHING_RAN, true));

    // The copy carries the text unchanged.
    ASSERT_TRUE(press_keys(shell, {"Escape"}));
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "2 Diktate"));
    ASSERT_TRUE(click_element(shell, "panel", "#verlauf .eintrag"));
    EXPECT_TRUE(test::eventually([&] { return test::read_clipboard("UTF8_STRING") == evil; }))
        << test::read_clipboard("UTF8_STRING").value_or("(none)");
    EXPECT_TRUE(page_shows(shell, "panel", NOTHING_RAN, true));
}

// The panel is on the screen and has the keyboard focus (waited for; never shown by the test).
bool panel_in_front(ShellSession& shell)
{
    return test::eventually([&] {
        const auto windows = shell.desktop().windows_with_role("panel");
        return shell.env().visible("panel") && !windows.empty() && shell.desktop().has_focus(windows.front());
    });
}

// The open option list of a selection: a menu window of its own on the screen.
std::optional<test::WindowGeometry> option_list(ShellSession& shell)
{
    for (const char* type : {"_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"}) {
        for (unsigned long menu : shell.desktop().windows_with_type(type)) {
            const auto geometry = shell.desktop().geometry(menu);
            if (geometry && geometry->viewable && geometry->width > 1 && geometry->height > 1)
                return geometry;
        }
    }
    return std::nullopt;
}

// The open option list has taken the keyboard from the panel: keys typed now reach the list.
bool list_has_the_keyboard(ShellSession& shell, test::KeyboardGrabWatch& keyboard)
{
    return test::eventually([&] { return option_list(shell).has_value() && keyboard.grabbed(); });
}

// Chooses the next option of a selection the way a user does: a click opens its list, the
// keyboard moves down one entry and takes it.
bool choose_next_option(ShellSession& shell, const std::string& selector)
{
    const auto panels = shell.desktop().windows_with_role("panel");
    if (panels.empty())
        return false;
    const auto keyboard = shell.desktop().watch_keyboard_grab(panels.front());
    if (!click_element(shell, "panel", selector) || !list_has_the_keyboard(shell, *keyboard))
        return false;
    return press_keys(shell, {"Down", "Return"});
}

TEST(PanelPage, EveryControlPostsItsMessage)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    ASSERT_TRUE(shell.engine_ready());
    MessageTap& tap = *panel.tap;

    // A freshly loaded page says "bereit"; its switches send "an" true while it has no state.
    // A later state change of the running shell (microphone news) pushes a state even to a page
    // that has not said "bereit"; such a page is loaded again.
    tap.hold("panel");
    bool without_state = false;
    for (int attempt = 0; attempt < 3 && !without_state; ++attempt) {
        tap.clear();
        (void)shell.eval("panel", "location.reload();true");
        ASSERT_TRUE(tap.wait_for("panel", "bereit"));
        ASSERT_TRUE(shell.page_ready("panel"));
        without_state = page_json(shell, "panel", "zustand===null") == true;
    }
    ASSERT_TRUE(without_state);
    // The page reports its height when it draws a state. This one has none (its "bereit" is held),
    // so it reports the height it has now, as its first state would, and the window takes it.
    ASSERT_TRUE(shell.eval("panel", "groesseMelden();true"));
    ASSERT_TRUE(click_element(shell, "panel", "#korrektur"));
    ASSERT_TRUE(click_element(shell, "panel", "#einfuegen"));
    auto korrektur = tap.wait_for("panel", "korrektur");
    auto einfuegen = tap.wait_for("panel", "einfuegen");
    ASSERT_TRUE(korrektur && einfuegen);
    EXPECT_EQ(korrektur->msg, (json{{"typ", "korrektur"}, {"an", true}}));
    EXPECT_EQ(einfuegen->msg, (json{{"typ", "einfuegen"}, {"an", true}}));
    tap.release_held();
    ASSERT_TRUE(page_shows(shell, "panel", "zustand!==null", true));
    ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('korrektur').getAttribute('aria-pressed')", "true"));

    // With a state the switches send its opposite, and the backend stores it.
    tap.clear();
    ASSERT_TRUE(click_element(shell, "panel", "#korrektur"));
    korrektur = tap.wait_for("panel", "korrektur");
    ASSERT_TRUE(korrektur);
    EXPECT_EQ(korrektur->msg, (json{{"typ", "korrektur"}, {"an", false}}));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('korrektur').getAttribute('aria-pressed')", "false"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('korrUnter').textContent", "Aus – Text wie gesprochen"));
    ASSERT_TRUE(click_element(shell, "panel", "#einfuegen"));
    einfuegen = tap.wait_for("panel", "einfuegen");
    ASSERT_TRUE(einfuegen);
    EXPECT_EQ(einfuegen->msg, (json{{"typ", "einfuegen"}, {"an", false}}));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('einfUnter').textContent", "Nur in die Zwischenablage"));
    EXPECT_EQ(panel.settings_file()["korrektur"], false);
    EXPECT_EQ(panel.settings_file()["einfuegen"], false);

    // The push that draws a state is answered with the page's height.
    auto groesse = tap.wait_for("panel", "groesse");
    ASSERT_TRUE(groesse);
    EXPECT_TRUE(groesse->msg["h"].is_number()) << groesse->msg.dump();
    EXPECT_TRUE(page_shows(shell, "panel", "document.body.scrollHeight", groesse->msg["h"]));

    ASSERT_TRUE(click_element(shell, "panel", "#statusKarte"));
    EXPECT_TRUE(tap.wait_for("panel", "statuskarte"));

    ASSERT_TRUE(click_element(shell, "panel", "#ordner"));
    EXPECT_TRUE(tap.wait_for("panel", "ordner"));
    EXPECT_TRUE(test::eventually([&] {
        return shell.env().opened_text().find((shell.env().documents() / "Quenlo Whisper").string()) != std::string::npos;
    })) << shell.env().opened_text();

    // The selections: a click opens the list, the keyboard picks the next entry.
    ASSERT_TRUE(panel_in_front(shell));
    ASSERT_TRUE(choose_next_option(shell, "#sprache"));
    auto sprache = tap.wait_for("panel", "sprache");
    ASSERT_TRUE(sprache);
    EXPECT_EQ(sprache->msg, (json{{"typ", "sprache"}, {"wert", "en"}}));
    ASSERT_TRUE(panel_in_front(shell));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('spracheWert').textContent", "Englisch"));
    EXPECT_EQ(panel.settings_file()["sprache"], "en");
    ASSERT_TRUE(choose_next_option(shell, "#taste"));
    auto taste = tap.wait_for("panel", "taste");
    ASSERT_TRUE(taste);
    EXPECT_EQ(taste->msg, (json{{"typ", "taste"}, {"wert", "control_links"}}));
    ASSERT_TRUE(panel_in_front(shell));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('taste').value", "control_links"));
    EXPECT_TRUE(test::eventually([&] { return panel.settings_file()["taste"] == "control_links"; }));

    // The meeting button starts a meeting and stops it again.
    ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingKnopf').disabled", false));
    tap.clear();
    ASSERT_TRUE(click_element(shell, "panel", "#meetingKnopf"));
    EXPECT_TRUE(tap.wait_for("panel", "meeting"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingKnopf').textContent", "Stopp"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingKarte').classList.contains('laeuft')", true));
    tap.clear();
    ASSERT_TRUE(click_element(shell, "panel", "#meetingKnopf"));
    EXPECT_TRUE(tap.wait_for("panel", "meeting"));
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingTitel').textContent", "Meeting aufnehmen"));

    // Both wordmarks send "website"; the backend opens the maker's site and hides the panel.
    tap.clear();
    ASSERT_TRUE(click_element(shell, "panel", "#logoLink"));
    EXPECT_TRUE(tap.wait_for("panel", "website"));
    EXPECT_TRUE(test::eventually([&] { return !shell.env().visible("panel"); }));
    ASSERT_TRUE(panel_shown(shell));
    tap.clear();
    ASSERT_TRUE(click_element(shell, "panel", ".fuss img.kv-link"));
    EXPECT_TRUE(tap.wait_for("panel", "website"));
    EXPECT_TRUE(test::eventually([&] { return !shell.env().visible("panel"); }));
    EXPECT_TRUE(test::eventually([&] { return shell.env().opened_text().find(std::string(MAKER_WEBSITE)) != std::string::npos; }))
        << shell.env().opened_text();

    // Restart and quit would end this program: their messages are seen but not handled here
    // (the program tests end the real program through them).
    ASSERT_TRUE(panel_shown(shell));
    tap.hold("panel");
    tap.clear();
    ASSERT_TRUE(click_element(shell, "panel", "#neustart"));
    EXPECT_TRUE(tap.wait_for("panel", "neustart"));
    ASSERT_TRUE(click_element(shell, "panel", "#beenden"));
    EXPECT_TRUE(tap.wait_for("panel", "beenden"));
    tap.discard_held();
    // The panel shown again reports its size whenever its layout settles; only the two clicks count.
    std::vector<std::string> sent = tap.types("panel");
    std::erase(sent, "groesse");
    EXPECT_EQ(sent, (std::vector<std::string>{"neustart", "beenden"}));
}

// A state that arrives while the button is held (the meeting's clock sends one every second)
// leaves the click whole: the press lands on the button's label, which the state must not replace.
TEST(PanelPage, AStateArrivingBetweenPressAndReleaseLosesNoClick)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    MessageTap& tap = *panel.tap;
    ASSERT_TRUE(shell.engine_ready());
    ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingKnopf').disabled", false));
    set_history(shell, {});
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, ""));

    for (const char* label : {"Start", "Stopp"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingKnopf').textContent", label));
        const auto centre = element_centre(shell, "panel", "#meetingKnopf");
        ASSERT_TRUE(centre);
        tap.clear();
        ASSERT_TRUE(shell.desktop().press(centre->first, centre->second));
        ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingKnopf').matches(':active')", true));
        // A state drawn while the button is down; the history shows it has arrived.
        set_history(shell, {entry(std::string("Gedrückt bei ") + label)});
        EXPECT_TRUE(page_shows(shell, "panel", COUNT, "1 Diktat"));
        ASSERT_TRUE(shell.desktop().release());
        EXPECT_TRUE(tap.wait_for("panel", "meeting"));
        set_history(shell, {});
        ASSERT_TRUE(page_shows(shell, "panel", COUNT, ""));
    }
    EXPECT_TRUE(page_shows(shell, "panel", "document.getElementById('meetingTitel').textContent", "Meeting aufnehmen"));
}

// Watches the panel for a while: it must stay on the screen with the keyboard focus the whole
// time. The time is many times the moment the shell gives a focus change to settle, so a panel
// that hides itself does so while it is watched.
::testing::AssertionResult panel_stays_in_front(ShellSession& shell, const std::string& when)
{
    const auto windows = shell.desktop().windows_with_role("panel");
    if (windows.empty())
        return ::testing::AssertionFailure() << when << ": no panel window";
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    do {
        if (!shell.env().visible("panel"))
            return ::testing::AssertionFailure() << when << ": the panel was taken off the screen";
        if (!shell.desktop().has_focus(windows.front()))
            return ::testing::AssertionFailure() << when << ": the panel lost the keyboard focus to window "
                                                 << shell.desktop().focused_window();
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return ::testing::AssertionSuccess();
}

TEST(PanelPage, OptionListsKeepThePanelShownAndFocused)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    MessageTap& tap = *panel.tap;

    enum class Way { Keyboard, Mouse };
    struct Case {
        const char* selection;
        const char* typ;
        Way way;
        int option;         // the option chosen (its place in the list)
        const char* value;  // what the page sends for it
        const char* shown_script;
        const char* shown;  // what the card shows afterwards
    };
    const Case cases[] = {
        {"#sprache", "sprache", Way::Keyboard, 1, "en", "document.getElementById('spracheWert').textContent", "Englisch"},
        {"#sprache", "sprache", Way::Mouse, 2, "auto", "document.getElementById('spracheWert').textContent", "Automatisch"},
        {"#taste", "taste", Way::Keyboard, 1, "control_links", "document.getElementById('kurzWert').textContent",
         "Strg links halten"},
        {"#taste", "taste", Way::Mouse, 3, "alt_rechts", "document.getElementById('kurzWert').textContent",
         "Alt Gr halten"},
    };
    ASSERT_TRUE(panel_in_front(shell));
    for (const Case& c : cases) {
        const std::string what = std::string(c.selection) + (c.way == Way::Keyboard ? " by keyboard" : " by mouse");
        tap.clear();
        const auto panels = shell.desktop().windows_with_role("panel");
        ASSERT_FALSE(panels.empty());
        const auto keyboard = shell.desktop().watch_keyboard_grab(panels.front());
        ASSERT_TRUE(click_element(shell, "panel", c.selection)) << what;
        ASSERT_TRUE(test::eventually([&] { return option_list(shell).has_value(); })) << what << ": no list opened";
        EXPECT_TRUE(panel_stays_in_front(shell, what + ", list open"));
        const auto list = option_list(shell);
        ASSERT_TRUE(list) << what << ": the list closed by itself";

        if (c.way == Way::Keyboard) {
            ASSERT_TRUE(list_has_the_keyboard(shell, *keyboard)) << what << ": the list did not take the keyboard";
            ASSERT_TRUE(press_keys(shell, {"Down", "Return"})) << what;
        } else {
            // The list's entries share its height; the click goes to the middle of the chosen one.
            const json count = page_json(shell, "panel", "document.querySelector('" + std::string(c.selection) +
                                                             "').options.length");
            ASSERT_TRUE(count.is_number_integer()) << count.dump();
            const int entries = count.get<int>();
            ASSERT_GT(entries, c.option);
            const int y = list->y + list->height * (2 * c.option + 1) / (2 * entries);
            ASSERT_TRUE(shell.desktop().click(list->x + list->width / 2, y)) << what;
        }
        auto chosen = tap.wait_for("panel", c.typ);
        ASSERT_TRUE(chosen) << what << ": nothing chosen";
        EXPECT_EQ(chosen->msg, (json{{"typ", c.typ}, {"wert", c.value}})) << what;
        EXPECT_TRUE(test::eventually([&] { return !option_list(shell).has_value(); })) << what << ": the list stayed";
        EXPECT_TRUE(panel_stays_in_front(shell, what + ", after the choice"));
        EXPECT_TRUE(page_shows(shell, "panel", c.shown_script, c.shown)) << what;
        EXPECT_TRUE(test::eventually([&] { return panel.settings_file()[c.typ] == c.value; })) << what;
    }
}

TEST(PanelPage, WindowFollowsThePageHeightAfterASearch)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    ASSERT_TRUE(panel_status_settled(shell));
    std::vector<Eintrag> history;
    for (const char* text : {"Apfel", "Birne", "Kirsche", "Pflaume", "Traube", "Melone", "Zitrone", "Mango"})
        history.push_back(entry(text));
    set_history(shell, history);
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "8 Diktate"));

    // The window's height is the page's and its bottom edge where the placement put it.
    struct Fit {
        int window_height = -1;
        int page_height = -2;
        int bottom = 0;
    };
    auto fit = [&] {
        Fit now;
        const auto window = shell.desktop().role_geometry("panel");
        const json page = page_json(shell, "panel", "document.body.scrollHeight");
        if (window && page.is_number()) {
            now.window_height = window->height;
            now.page_height = page.get<int>();
            now.bottom = window->y + window->height;
        }
        return now;
    };
    Fit full;
    ASSERT_TRUE(test::eventually([&] {
        full = fit();
        return full.window_height == full.page_height;
    })) << full.window_height << " != " << full.page_height;

    // A search that leaves one entry makes the page shorter: the window follows at once, without
    // waiting for a state of the backend, and keeps its bottom edge.
    ASSERT_TRUE(click_into(shell, "panel", "#suche"));
    ASSERT_TRUE(type_text(shell, "mango"));
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "1 von 8"));
    Fit searched;
    EXPECT_TRUE(test::eventually([&] {
        searched = fit();
        return searched.window_height == searched.page_height && searched.page_height < full.page_height;
    })) << searched.window_height << " != " << searched.page_height << " (" << full.page_height << " before)";
    EXPECT_EQ(searched.bottom, full.bottom);

    // Emptied with Escape, the list and the window are as tall as before.
    ASSERT_TRUE(press_keys(shell, {"Escape"}));
    ASSERT_TRUE(page_shows(shell, "panel", COUNT, "8 Diktate"));
    Fit back;
    EXPECT_TRUE(test::eventually([&] {
        back = fit();
        return back.window_height == back.page_height && back.page_height == full.page_height;
    })) << back.window_height << " != " << back.page_height << " (" << full.page_height << " before)";
    EXPECT_EQ(back.bottom, full.bottom);
}

TEST(PanelPage, MicrophoneHintOpensTheSoundSettingsAndWithoutThemThePanelStays)
{
    Panel panel;
    ASSERT_TRUE(panel.start());
    ShellSession& shell = *panel.shell;
    ASSERT_TRUE(shell.engine_ready());
    const std::string HINT = "document.getElementById('statusUnter').textContent";
    shell.state().microphone_error.store(true);
    invalidate_panel(shell.state());
    push_panel_state();
    ASSERT_TRUE(page_shows(shell, "panel", HINT, "Hier klicken: Toneinstellungen öffnen"));

    // Nothing can be opened: the log says what was tried, and the panel stays with its hint.
    struct Offered {
        AppSession& env;
        ~Offered() { env.offer_sound_settings(true); }
    };
    std::optional<Offered> none(std::in_place, shell.env());
    shell.env().offer_sound_settings(false);
    const std::size_t log_before = shell.env().log().size();
    std::error_code ignored;
    fs::remove(shell.env().opened(), ignored);
    ASSERT_TRUE(click_element(shell, "panel", "#statusKarte"));
    EXPECT_TRUE(test::eventually([&] {
        return shell.env().log().find(AppSession::no_sound_settings_line(), log_before) != std::string::npos;
    }))
        << shell.env().log().substr(log_before);
    EXPECT_TRUE(test::never_within(1500ms, [&] { return !shell.env().visible("panel") || !is_panel_visible(); }));
    EXPECT_TRUE(shell.state().microphone_error.load());
    EXPECT_TRUE(page_shows(shell, "panel", HINT, "Hier klicken: Toneinstellungen öffnen"));
    EXPECT_FALSE(fs::exists(shell.env().opened()));

    // With the sound settings at hand, the click opens them and the panel makes way.
    none.reset();
    ASSERT_TRUE(click_element(shell, "panel", "#statusKarte"));
    EXPECT_TRUE(test::eventually([&] { return shell.env().opened_text().find("pavucontrol") != std::string::npos; }));
    EXPECT_TRUE(test::eventually([&] { return !shell.env().visible("panel"); }));
    EXPECT_FALSE(shell.state().microphone_error.load());
}

}  // namespace
}  // namespace qw::app_test
