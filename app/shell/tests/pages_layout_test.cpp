// The panel page's layout in its real window, read from the web view: with the fonts of Linux
// desktops the status line keeps the end that carries its information, the header's parts of
// fixed size keep their size, the confirming clear button stays inside the column, the history's
// head keeps its height when the first entry arrives, and the copy hint leaves the window's
// height as it was once it has closed; neither an ellipsis nor a middle dot ever begins a line.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "core/capture/push_to_talk.h"
#include "page_driver.h"
#include "shell/panel_state.h"
#include "shell/status_ticker.h"

namespace qw::app_test {
namespace {

using nlohmann::json;

// Fonts the page is laid out with: its own font list as this machine resolves it, and each of
// the two fonts a Linux desktop falls back to or ships, forced on every element of the page.
struct Font {
    std::string name;
    std::string family;  // CSS family list; empty: the page's own
};
const std::vector<Font> FONTS = {{"eigene Liste", ""}, {"DejaVu Sans", "\"DejaVu Sans\""}, {"Noto Sans", "\"Noto Sans\""}};

// Defines window.__schrift(family) (forces a family on the page; '' gives the page's own back)
// and window.__vorhanden(family) (the family is installed: text drawn in it differs from the
// fallback's).
const std::string FONT_TOOLS =
    "window.__schrift=function(f){var s=document.getElementById('__schrift');if(!s){s=document.createElement('style');"
    "s.id='__schrift';document.head.appendChild(s);}s.textContent=f?'*{font-family:'+f+' !important}':'';"
    "document.body.offsetHeight;return true;};"
    "window.__vorhanden=function(f){var c=document.createElement('canvas').getContext('2d'),t='Quenlo Whisper 550 MB';"
    "c.font='40px monospace';var a=c.measureText(t).width;c.font='40px '+f+',monospace';return c.measureText(t).width!==a;};"
    "true";

struct Layout {
    ShellSession* shell = nullptr;
    std::unique_ptr<MessageTap> tap;

    bool start()
    {
        shell = shell_for_test();
        if (shell == nullptr)
            return false;
        EXPECT_TRUE(shell->page_ready("panel"));
        tap = std::make_unique<MessageTap>();
        if (!panel_shown(*shell) || !engine_started_on_the_panel(*shell) ||
            !page_shows(*shell, "panel", "zustand!==null", true))
            return false;
        if (!shell->eval("panel", FONT_TOOLS))
            return false;
        for (const Font& font : FONTS) {
            if (!font.family.empty())
                EXPECT_TRUE(page_shows(*shell, "panel", "window.__vorhanden(" + js_string(font.family) + ")", true))
                    << font.name << " is not installed (scripts/setup installs it)";
        }
        return !::testing::Test::HasFailure();
    }

    bool use(const Font& font) { return page_json(*shell, "panel", "window.__schrift(" + js_string(font.family) + ")") == true; }

    ~Layout()
    {
        if (shell != nullptr)
            (void)shell->eval("panel", "window.__schrift&&window.__schrift('')");
    }
};

// The inputs of a ready application with nothing going on.
PanelInputs idle_inputs()
{
    PanelInputs in;
    in.settings = default_settings();
    in.engine.ready = true;
    in.today = "2026-03-07";
    in.yesterday = "2026-03-06";
    return in;
}

struct StatusRow {
    const char* what;
    std::function<void(PanelInputs&)> make;
};

const std::vector<StatusRow> STATUS_ROWS = {
    {"engine error", [](PanelInputs& in) { in.engine.last_error = "kaputt"; }},
    {"download", [](PanelInputs& in) { in.engine.ready = false; in.engine.download_progress = 0.999f; }},
    {"starting", [](PanelInputs& in) { in.engine.ready = false; }},
    {"microphone", [](PanelInputs& in) { in.microphone_error = true; }},
    {"meeting transcribed", [](PanelInputs& in) { in.meeting = MeetingState::Schreibt; }},
    {"meeting running", [](PanelInputs& in) { in.meeting = MeetingState::Laeuft; }},
    {"recording", [](PanelInputs& in) { in.recording = true; }},
    {"busy", [](PanelInputs& in) { in.busy = true; }},
    {"ready", [](PanelInputs&) {}},
};

TEST(PanelLayout, StatusLineKeepsItsWholeTextWithTheFontsOfLinuxDesktops)
{
    Layout layout;
    ASSERT_TRUE(layout.start());
    ShellSession& shell = *layout.shell;
    for (const Font& font : FONTS) {
        ASSERT_TRUE(layout.use(font));
        for (const StatusRow& row : STATUS_ROWS) {
            for (const PushToTalkKey& key : PUSH_TO_TALK_KEYS) {
                PanelInputs in = idle_inputs();
                in.settings.taste = std::string(key.key_id);
                row.make(in);
                const std::string state = panel_state_text(panel_state_from(in));
                // Drawn and measured in one go, so no push of the backend comes in between.
                const json seen = page_json(shell, "panel",
                                            "window.quenlo.update(" + state +
                                                ");(function(){var e=document.getElementById('statusUnter');"
                                                "return [e.textContent,e.scrollWidth,e.clientWidth];})()");
                ASSERT_TRUE(seen.is_array()) << seen.dump();
                std::cout << font.name << " | " << row.what << " | " << key.key_cap << " | " << seen.dump() << "\n";
                EXPECT_LE(seen[1].get<int>(), seen[2].get<int>())
                    << font.name << ", " << row.what << ", key " << key.key_id << ": " << seen.dump();
            }
        }
    }
    invalidate_panel(shell.state());
    push_panel_state();
}

TEST(PanelLayout, HeaderKeepsItsButtonsDividerAndWordmarkWhole)
{
    Layout layout;
    ASSERT_TRUE(layout.start());
    ShellSession& shell = *layout.shell;
    const std::string MEASURE =
        "(function(){function r(s){var b=document.querySelector(s).getBoundingClientRect();"
        "return {l:b.left,r:b.right,w:b.width,h:b.height};}"
        "var bild=document.querySelector('#logoLink img'),kopf=document.getElementById('kopf');"
        "return {neustart:r('#neustart'),beenden:r('#beenden'),strich:r('#kopf .strich'),logo:r('#logoLink img'),"
        "logoGanz:bild.naturalWidth*15/bild.naturalHeight,geladen:bild.complete&&bild.naturalHeight>0,"
        "titel:(function(t){return [t.scrollWidth,t.clientWidth];})(document.querySelector('.kopftitel')),"
        "innen:kopf.getBoundingClientRect().right-parseFloat(getComputedStyle(kopf).paddingRight)};})()";
    for (const Font& font : FONTS) {
        ASSERT_TRUE(layout.use(font));
        ASSERT_TRUE(page_shows(shell, "panel", "document.querySelector('#logoLink img').complete", true));
        const json seen = page_json(shell, "panel", MEASURE);
        ASSERT_TRUE(seen.is_object()) << seen.dump();
        std::cout << font.name << " | header | " << seen.dump() << "\n";
        for (const char* button : {"neustart", "beenden"}) {
            EXPECT_EQ(seen[button]["w"], 26) << font.name << " " << button << ": " << seen.dump();
            EXPECT_EQ(seen[button]["h"], 26) << font.name << " " << button << ": " << seen.dump();
        }
        EXPECT_EQ(seen["strich"]["w"], 1) << font.name << ": " << seen.dump();
        EXPECT_EQ(seen["strich"]["h"], 15) << font.name << ": " << seen.dump();
        EXPECT_EQ(seen["logo"]["h"], 15) << font.name << ": " << seen.dump();
        EXPECT_NEAR(seen["logo"]["w"].get<double>(), seen["logoGanz"].get<double>(), 0.5) << font.name << ": " << seen.dump();
        // Nothing is pushed past the header's inner edge.
        EXPECT_LE(seen["beenden"]["r"].get<double>(), seen["innen"].get<double>() + 0.5) << font.name << ": " << seen.dump();
    }
}

// Fills the history with 500 entries (the most it keeps), each with a three-digit number.
std::vector<Eintrag> full_history()
{
    std::vector<Eintrag> history;
    for (int i = 0; i < static_cast<int>(HISTORY_LIMIT); ++i)
        history.push_back(entry("Diktat Nummer " + std::to_string(100 + i)));
    return history;
}

TEST(PanelLayout, ConfirmingClearButtonStaysInsideTheColumn)
{
    Layout layout;
    ASSERT_TRUE(layout.start());
    ShellSession& shell = *layout.shell;
    set_history(shell, full_history());
    ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('anzahl').textContent", "500 Diktate"));

    // The moment the button turns into its question, it is measured with each font: its right
    // edge against the column's (the search field spans the column).
    const std::string WATCH =
        "window.__messung=null;var __fonts=" +
        json::array({FONTS[0].family, FONTS[1].family, FONTS[2].family}).dump() +
        ";new MutationObserver(function(l,o){var k=document.getElementById('leeren');"
        "if(k.textContent!=='Wirklich alles löschen?')return;o.disconnect();"
        "window.__messung=__fonts.map(function(f){window.__schrift(f);"
        "return [k.getBoundingClientRect().right,document.getElementById('suche').getBoundingClientRect().right,"
        "document.getElementById('anzahl').textContent];});window.__schrift('');})"
        ".observe(document.getElementById('leeren'),{childList:true,characterData:true,subtree:true});true";
    const auto measure_question = [&](const std::string& when) {
        ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('leeren').textContent", "Verlauf leeren"));
        ASSERT_TRUE(shell.eval("panel", WATCH)) << when;
        ASSERT_TRUE(click_element(shell, "panel", "#leeren")) << when;
        ASSERT_TRUE(page_shows(shell, "panel", "window.__messung!==null", true)) << when;
        const json seen = page_json(shell, "panel", "window.__messung");
        ASSERT_TRUE(seen.is_array() && seen.size() == FONTS.size()) << seen.dump();
        for (std::size_t i = 0; i < FONTS.size(); ++i) {
            std::cout << FONTS[i].name << " | confirm | " << when << " | " << seen[i].dump() << "\n";
            EXPECT_LE(seen[i][0].get<double>(), seen[i][1].get<double>() + 0.5) << FONTS[i].name << ", " << when << ": " << seen[i].dump();
        }
    };
    measure_question("500 Diktate");

    // With a search running the count is longer still.
    ASSERT_TRUE(click_into(shell, "panel", "#suche"));
    ASSERT_TRUE(type_text(shell, "Nummer"));
    ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('anzahl').textContent", "500 von 500"));
    measure_question("500 von 500");
    ASSERT_TRUE(press_keys(shell, {"Escape"}));
    set_history(shell, {});
}

TEST(PanelLayout, SearchFieldStaysInPlaceWhenTheFirstEntryArrives)
{
    Layout layout;
    ASSERT_TRUE(layout.start());
    ShellSession& shell = *layout.shell;
    const std::string FIELD_TOP = "Math.round(document.getElementById('suche').getBoundingClientRect().top*100)/100";
    for (const Font& font : FONTS) {
        ASSERT_TRUE(layout.use(font));
        set_history(shell, {});
        ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('leeren').hidden", true));
        const json empty = page_json(shell, "panel", FIELD_TOP);
        set_history(shell, {entry("Das erste Diktat")});
        ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('anzahl').textContent", "1 Diktat"));
        ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('leeren').hidden", false));
        const json one = page_json(shell, "panel", FIELD_TOP);
        std::cout << font.name << " | search field top | " << empty << " -> " << one << "\n";
        EXPECT_EQ(one, empty) << font.name;
    }
    set_history(shell, {});
}

TEST(PanelLayout, CopyHintLeavesTheWindowHeightAsItWas)
{
    Layout layout;
    ASSERT_TRUE(layout.start());
    ShellSession& shell = *layout.shell;
    ASSERT_TRUE(panel_status_settled(shell));
    set_history(shell, {entry("Eins"), entry("Zwei"), entry("Drei")});
    ASSERT_TRUE(page_shows(shell, "panel", "document.getElementById('anzahl').textContent", "3 Diktate"));
    const auto panel_height = [&] {
        std::lock_guard lock(shell.state().panel_height_mutex);
        return shell.state().panel_height;
    };
    // Settled: the window has the height its page reports.
    double before = 0;
    ASSERT_TRUE(test::eventually([&] {
        const json page = page_json(shell, "panel", "document.body.scrollHeight");
        const auto window = shell.env().window("panel");
        before = panel_height();
        return page.is_number() && window && window->height == int(before) && std::abs(before - page.get<double>()) <= 1.0;
    }));

    layout.tap->clear();
    ASSERT_TRUE(click_element(shell, "panel", "#verlauf .eintrag"));
    ASSERT_TRUE(layout.tap->wait_for("panel", "kopieren"));
    ASSERT_TRUE(page_shows(shell, "panel", "document.querySelectorAll('#hinweis.sicht').length", 1));
    ASSERT_TRUE(page_shows(shell, "panel", "document.querySelectorAll('#hinweis.sicht').length", 0));
    EXPECT_TRUE(test::eventually([&] {
        const auto window = shell.env().window("panel");
        return panel_height() == before && window && window->height == int(before);
    })) << "before " << before << ", now " << panel_height();

    // Every report measured a settled page: without the hint, or with all of its 14 px.
    for (const TappedMessage& message : layout.tap->all()) {
        if (MessageTap::typ_of(message.msg) != "groesse")
            continue;
        const double h = message.msg["h"].get<double>();
        EXPECT_TRUE(h == before || h == before + 14) << "reported " << h << " for a page of " << before;
    }
    set_history(shell, {});
}

// Defines window.__vorne(selector, character): the widths (CSS px, from the whole text's width
// down to 20) at which the character (each place it has in the element's text) would begin a
// line. The element is laid out at each width with its own font and wrapping, then given its
// style back.
const std::string LINE_START_TOOLS =
    "window.__vorne=function(sel,z){var e=document.querySelector(sel);if(!e)return null;"
    "var t=e.firstChild,s=e.textContent,orte=[];for(var i=s.indexOf(z);i>=2;i=s.indexOf(z,i+1))orte.push(i);"
    "if(!t||t.nodeType!==3||!orte.length)return [];"
    "var r=document.createRange();var oben=function(k){r.setStart(t,k);r.setEnd(t,k+1);"
    "var b=r.getClientRects();return b.length?b[b.length-1].top:NaN;};"
    "var alt=e.style.cssText;r.selectNodeContents(e);var voll=Math.ceil(r.getBoundingClientRect().width)+1;"
    "var vorne=[];for(var w=voll;w>=20;w--){e.style.display='block';e.style.flex='none';e.style.minWidth='0';"
    "e.style.maxWidth='none';e.style.width=w+'px';"
    "if(orte.some(function(i){return !(oben(i)<=oben(i-2)+1);}))vorne.push(w);}"
    "e.style.cssText=alt;return vorne;};true";

TEST(PanelLayout, AnEllipsisNeverBeginsALine)
{
    Layout layout;
    ASSERT_TRUE(layout.start());
    ShellSession& shell = *layout.shell;
    ASSERT_TRUE(shell.eval("panel", LINE_START_TOOLS));
    ASSERT_TRUE(shell.page_ready("pille"));
    ASSERT_TRUE(shell.eval("pille", FONT_TOOLS + ";" + LINE_START_TOOLS));
    ASSERT_TRUE(platform::show_window_without_focus("pille"));
    ASSERT_TRUE(test::eventually([&] { return shell.env().visible("pille"); }));

    std::set<std::string> texts;  // every text with an ellipsis that was laid out
    for (const Font& font : FONTS) {
        ASSERT_TRUE(layout.use(font));
        for (const StatusRow& row : STATUS_ROWS) {
            PanelInputs in = idle_inputs();
            row.make(in);
            const std::string state = panel_state_text(panel_state_from(in));
            for (const char* element : {"#status", "#meetingTitel"}) {
                // Drawn and measured in one go, so no push of the backend comes in between.
                const json seen = page_json(shell, "panel",
                                            "window.quenlo.update(" + state + ");[document.querySelector('" +
                                                element + "').textContent,window.__vorne('" + element + "','\u2026')]");
                ASSERT_TRUE(seen.is_array() && seen[1].is_array()) << seen.dump();
                if (seen[0].get<std::string>().find("…") != std::string::npos)
                    texts.insert(seen[0].get<std::string>());
                EXPECT_TRUE(seen[1].empty()) << font.name << ", " << row.what << ", " << element
                                             << ": the ellipsis begins a line at the widths " << seen.dump();
            }
        }
        // The same title with an ordinary blank before its ellipsis does break there.
        const json plain = page_json(shell, "panel",
                                     "(function(){var e=document.getElementById('meetingTitel'),alt=e.textContent;"
                                     "e.textContent='Meeting wird abgeschrieben \u2026';"
                                     "var v=window.__vorne('#meetingTitel','\u2026');e.textContent=alt;return v;})()");
        ASSERT_TRUE(plain.is_array()) << plain.dump();
        EXPECT_FALSE(plain.empty()) << font.name << ": the measurement cannot see an ellipsis that begins a line";

        ASSERT_EQ(page_json(shell, "pille", "window.__schrift(" + js_string(font.family) + ")"), true);
        const json pill = page_json(shell, "pille",
                                    "window.quenlo.text(" + js_string(std::string(LISTENING_TEXT)) +
                                        ");[document.getElementById('text').textContent,window.__vorne('#text','\u2026')]");
        ASSERT_TRUE(pill.is_array() && pill[1].is_array()) << pill.dump();
        texts.insert(pill[0].get<std::string>());
        EXPECT_TRUE(pill[1].empty()) << font.name << ", pill: the ellipsis begins a line at the widths " << pill.dump();
    }
    EXPECT_EQ(texts, (std::set<std::string>{"Wird gestartet\u00a0…", "Hört zu\u00a0…", "Schreibt\u00a0…",
                                            "Meeting wird abgeschrieben\u00a0…"}));

    (void)shell.eval("pille", "window.__schrift('');true");
    (void)platform::hide_window("pille");
    invalidate_panel(shell.state());
    push_panel_state();
}

TEST(PanelLayout, AMiddleDotNeverBeginsALine)
{
    Layout layout;
    ASSERT_TRUE(layout.start());
    ShellSession& shell = *layout.shell;
    ASSERT_TRUE(shell.eval("panel", LINE_START_TOOLS));

    std::set<std::string> texts;  // every text with a "·" that was laid out
    for (const Font& font : FONTS) {
        ASSERT_TRUE(layout.use(font));
        for (const StatusRow& row : STATUS_ROWS) {
            PanelInputs in = idle_inputs();
            in.settings.korrektur = true;
            in.has_api_key = true;
            row.make(in);
            const std::string state = panel_state_text(panel_state_from(in));
            for (const char* element : {"#statusUnter", "#korrUnter", "#meetingTitel"}) {
                // Drawn and measured in one go, so no push of the backend comes in between.
                const json seen = page_json(shell, "panel",
                                            "window.quenlo.update(" + state + ");[document.querySelector('" + element +
                                                "').textContent,window.__vorne('" + element + "','\u00b7')]");
                ASSERT_TRUE(seen.is_array() && seen[1].is_array()) << seen.dump();
                if (seen[0].get<std::string>().find("·") != std::string::npos)
                    texts.insert(seen[0].get<std::string>());
                EXPECT_TRUE(seen[1].empty()) << font.name << ", " << row.what << ", " << element
                                             << ": the middle dot begins a line at the widths " << seen.dump();
            }
        }
        // The same line with an ordinary blank before its dot does break there.
        const json plain = page_json(shell, "panel",
                                     "(function(){var e=document.getElementById('korrUnter'),alt=e.textContent;"
                                     "e.textContent='Automatisch beim Einf\u00fcgen \u00b7 Profi mit Claude';"
                                     "var v=window.__vorne('#korrUnter','\u00b7');e.textContent=alt;return v;})()");
        ASSERT_TRUE(plain.is_array()) << plain.dump();
        EXPECT_FALSE(plain.empty()) << font.name << ": the measurement cannot see a middle dot that begins a line";
    }
    EXPECT_EQ(texts, (std::set<std::string>{"Einmalig, ca. 550 MB\u00a0· 99 %", "Meeting läuft\u00a0· 00:00",
                                            "Automatisch beim Einfügen\u00a0· Profi mit Claude"}));

    invalidate_panel(shell.state());
    push_panel_state();
}

}  // namespace
}  // namespace qw::app_test
