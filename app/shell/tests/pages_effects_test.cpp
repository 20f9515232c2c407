// The pill page in the real pill window, the button effect script on a test page in a real web
// view of the shell (with and without the desktop's wish for less motion), and the pages' own
// context menu rule, all inside the whole shell running in this program.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

#include "page_driver.h"
#include "shell/embedded_assets.h"

namespace qw::app_test {
namespace {

using nlohmann::json;

// A page with one primary button, the effect script included twice, and counters the test reads.
constexpr std::string_view PROBE_PAGE = R"(<!DOCTYPE html>
<html lang="de"><head><meta charset="utf-8"><link rel="stylesheet" href="quenlo.css">
<style>html,body{height:100%;background:#1C1C1E}</style></head>
<body>
<button id="knopf" class="knopf-haupt" style="margin:60px 90px;width:120px;height:36px">Los</button>
<script src="magic.js"></script>
<script src="magic.js"></script>
<script>
window.klicks = 0;
document.getElementById('knopf').addEventListener('click', function () { window.klicks++; });
// The lit pixels of the effect's canvas, and the most seen in any frame since the last reset.
window.punkte = function () {
  var c = document.querySelector('canvas[aria-hidden="true"]');
  var d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data, n = 0;
  for (var i = 3; i < d.length; i += 4) if (d[i]) n++;
  return n;
};
window.bilder = 0;
window.meiste = 0;
(function schauen() {
  window.bilder++;
  window.meiste = Math.max(window.meiste, window.punkte());
  requestAnimationFrame(schauen);
})();
window.quenlo = {};
</script>
</body></html>)";

// The pill's sparks after loud input: the loudness falls to nothing in about 70 frames, and the
// last spark made until then lives at most 180 more.
constexpr int SPARKS_SETTLE_FRAMES = 400;

// The probe page is served beside the application's own pages.
bool open_probe_window(ShellSession& shell)
{
    platform::set_page_assets([](std::string_view path) -> std::optional<platform::PageAsset> {
        if (path == "/probe.html")
            return platform::PageAsset{{reinterpret_cast<const std::uint8_t*>(PROBE_PAGE.data()), PROBE_PAGE.size()},
                                       "text/html"};
        return find_page_asset(path);
    });
    platform::WindowOptions options;
    options.label = "probe";
    options.page = "probe.html";
    options.title = "Probe";
    options.width = 300;
    options.height = 160;
    if (!platform::create_page_window(options))
        return false;
    return test::eventually([&] { return shell.env().visible("probe"); }) && shell.page_ready("probe");
}

// The animations move by frames, which a loaded machine draws slowly: waits are counted in a
// page's frames, and only a page that draws no frames at all makes one last as long as patience.

// The most lit pixels in any of the next frames (at least `frames` of them).
json brightest_in_next_frames(ShellSession& shell, int frames)
{
    const json start = page_json(shell, "probe", "window.meiste=0;window.bilder");
    if (!start.is_number())
        return start;
    if (!test::eventually(
            [&] { return page_json(shell, "probe", "window.bilder").get<int>() >= start.get<int>() + frames; }))
        return "too few frames";
    return page_json(shell, "probe", "window.meiste");
}

// Waits until the script's value is the expected one, for at most the page's next `frames`
// animation frames (counted by a frame loop of the test's own in that page).
::testing::AssertionResult shows_within_frames(ShellSession& shell, const std::string& label, const std::string& script,
                                               const json& expected, int frames)
{
    const json start = page_json(shell, label,
                                 "if(window.__bilder===undefined){window.__bilder=0;(function z(){window.__bilder++;"
                                 "requestAnimationFrame(z);})();}window.__bilder");
    if (!start.is_number())
        return ::testing::AssertionFailure() << label << ": no frame counter";
    json last;
    int counted = 0;
    bool loaded_anew = false;
    (void)test::eventually([&] {
        const json look = page_json(shell, label, "[" + script + ",window.__bilder]");
        // The counter lives in the page: without it, the page was loaded anew (its process ended).
        loaded_anew = look.is_array() && look.size() == 2 && look[1].is_null();
        if (loaded_anew || !look.is_array() || look.size() != 2 || !look[1].is_number())
            return loaded_anew;
        last = look[0];
        counted = look[1].get<int>() - start.get<int>();
        return last == expected || counted > frames;
    });
    if (loaded_anew)
        return ::testing::AssertionFailure() << label << ": the page was loaded anew while " << script
                                             << " was awaited (its web process ended)";
    if (last == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << label << ": " << script << " gave " << last.dump() << " after " << counted
                                         << " frames, expected " << expected.dump() << " within " << frames;
}

TEST(ButtonEffects, IncludedTwiceRunsOnceAndSparksOnlyAroundUsableButtons)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(open_probe_window(*shell));
    EXPECT_EQ(page_json(*shell, "probe", "document.querySelectorAll('canvas').length"), 1);
    EXPECT_EQ(page_json(*shell, "probe", "window.__quenloMagic"), true);
    EXPECT_EQ(page_json(*shell, "probe", "matchMedia('(prefers-reduced-motion: reduce)').matches"), false);

    // Sparks rise around the enabled button (each frame starts one with a chance of 0.3).
    EXPECT_TRUE(shows_within_frames(*shell, "probe", "window.meiste>0", true, 100));

    // Disabled, then hidden: the sparks in flight fade and no new ones come.
    for (const char* change : {"k.disabled=true", "k.disabled=false;k.hidden=true"}) {
        ASSERT_TRUE(shell->eval("probe", std::string("var k=document.getElementById('knopf');") + change + ";true"));
        // A spark lives at most 84 frames.
        EXPECT_TRUE(shows_within_frames(*shell, "probe", "window.punkte()", 0, 100)) << change;
        EXPECT_EQ(brightest_in_next_frames(*shell, 60), 0) << change;
    }

    // A click on the button throws a burst and reaches the page's own handler.
    ASSERT_TRUE(shell->eval("probe", "document.getElementById('knopf').hidden=false;true"));
    ASSERT_TRUE(click_element(*shell, "probe", "#knopf"));
    EXPECT_TRUE(page_shows(*shell, "probe", "window.klicks", 1));
    EXPECT_GT(brightest_in_next_frames(*shell, 2).get<int>(), 0);
}

// The canvas lies in the page rather than fixed to the window (a fixed one is a layer of its
// own that costs a blend of the whole window every frame); scrolled, it still covers the viewport.
TEST(ButtonEffects, CanvasCoversTheViewportAlsoWhenThePageIsScrolled)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(open_probe_window(*shell));
    const std::string PLACE = "(function(){var r=document.querySelector('canvas[aria-hidden=\"true\"]')"
                              ".getBoundingClientRect();return [r.left,r.top,r.width-innerWidth,r.height-innerHeight];})()";
    EXPECT_TRUE(page_shows(*shell, "probe", PLACE, json::array({0, 0, 0, 0})));
    ASSERT_TRUE(shell->eval("probe", "document.body.style.height='1000px';window.scrollTo(7,300);true"));
    ASSERT_TRUE(page_shows(*shell, "probe", "[window.scrollX,window.scrollY]", json::array({0, 300})));
    EXPECT_TRUE(page_shows(*shell, "probe", PLACE, json::array({0, 0, 0, 0})));
    // Sparks rise around the button scrolled back into view.
    ASSERT_TRUE(shell->eval("probe", "var k=document.getElementById('knopf');k.style.marginTop='360px';true"));
    EXPECT_TRUE(shows_within_frames(*shell, "probe", "window.meiste>0", true, 100));
}

// GTK's "gtk-enable-animations" setting is the desktop's wish for less motion; WebKit hands it
// to the pages as prefers-reduced-motion. The setting is read from the system configuration
// folders when the toolkit starts, so the test runs in a process of its own (this program again)
// that starts its session with the setting in place.
TEST(ButtonEffects, NoSparksWhenTheDesktopWantsLessMotion)
{
    test::TempDir config;
    fs::create_directories(config / "gtk-3.0");
    test::write_file(config / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-enable-animations=false\n");
    test::Child::Options options;
    options.env["XDG_CONFIG_DIRS"] = config.path().string();
    options.env["QW_LESS_MOTION_SESSION"] = "1";
    test::Child helper({test::this_program(),
                        "--gtest_filter=ButtonEffectsHelper.NoSparksWhenTheDesktopWantsLessMotion"},
                       options);
    const auto code = helper.wait();
    ASSERT_TRUE(code.has_value()) << "the session with less motion did not end";
    EXPECT_EQ(*code, 0) << helper.stdout_text();
    EXPECT_NE(helper.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << helper.stdout_text();
}

TEST(ButtonEffectsHelper, NoSparksWhenTheDesktopWantsLessMotion)
{
    if (std::getenv("QW_LESS_MOTION_SESSION") == nullptr)
        GTEST_SKIP() << "runs only as a child of ButtonEffects.NoSparksWhenTheDesktopWantsLessMotion";
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(open_probe_window(*shell));
    ASSERT_EQ(page_json(*shell, "probe", "matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
    EXPECT_EQ(page_json(*shell, "probe", "document.querySelectorAll('canvas').length"), 1);
    EXPECT_EQ(brightest_in_next_frames(*shell, 60), 0);
    ASSERT_TRUE(click_element(*shell, "probe", "#knopf"));
    EXPECT_TRUE(page_shows(*shell, "probe", "window.klicks", 1)) << "the button still works";
    EXPECT_EQ(brightest_in_next_frames(*shell, 30), 0) << "no burst";

    // The pill's logo stands still; its sparks go on.
    ASSERT_TRUE(shell->page_ready("pille"));
    ASSERT_TRUE(platform::show_window_without_focus("pille"));
    EXPECT_EQ(page_json(*shell, "pille", "matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
    EXPECT_TRUE(shows_within_frames(*shell, "pille", "teile.length", 26, SPARKS_SETTLE_FRAMES));
    EXPECT_EQ(page_json(*shell, "pille", "document.querySelector('.wort').style.transform"), "");
}

TEST(PillPage, LevelMeterTextAndSparksAtRest)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->page_ready("pille"));
    const std::string HEIGHTS = "bars.map(function(b){return parseFloat(b.style.height);})";
    auto height = [&](int bar) { return page_json(*shell, "pille", HEIGHTS)[bar].get<double>(); };
    auto factor = [](int bar) { return 0.55 + 0.45 * std::abs(std::sin(1.7 * bar)); };

    // WebKit runs no animation frames for a hidden page, so the sparks only live while the pill
    // shows. Shown here without a dictation (the ticker leaves a pill it did not show alone).
    ASSERT_TRUE(platform::show_window_without_focus("pille"));
    ASSERT_TRUE(test::eventually([&] { return shell->env().visible("pille"); }));

    // At rest: 26 sparks.
    EXPECT_TRUE(shows_within_frames(*shell, "pille", "teile.length", 26, SPARKS_SETTLE_FRAMES));
    EXPECT_EQ(page_json(*shell, "pille", "N"), 18);
    EXPECT_EQ(page_json(*shell, "pille", "document.querySelectorAll('#wellen i').length"), 18);

    // Levels outside 0..1 are clamped. The loudness is read in the call's own script: every frame
    // lowers it.
    ASSERT_EQ(page_json(*shell, "pille", "window.quenlo.pegel(1.5);laut>0.9&&laut<=1"), true);
    EXPECT_EQ(page_json(*shell, "pille", "verlauf[17]"), 1);
    EXPECT_NEAR(height(17), 4 + 24 * factor(17), 0.051);
    ASSERT_TRUE(shell->eval("pille", "window.quenlo.pegel(-0.2);true"));
    EXPECT_EQ(page_json(*shell, "pille", "[verlauf[16],verlauf[17]]"), json({1, 0}));
    EXPECT_DOUBLE_EQ(height(17), 4.0);
    EXPECT_NEAR(height(16), 4 + 24 * factor(16), 0.051);

    // Eighteen loud calls fill the row with the bars' own factors.
    ASSERT_TRUE(shell->eval("pille", "window.meiste=0;(function f(){window.meiste=Math.max(window.meiste,teile.length);"
                                     "requestAnimationFrame(f);})();for(var i=0;i<18;i++)window.quenlo.pegel(1);true"));
    const json heights = page_json(*shell, "pille", HEIGHTS);
    EXPECT_EQ(heights[0], 17.2);
    EXPECT_EQ(heights[12], 28.0);
    EXPECT_EQ(heights[1], 27.9);
    EXPECT_EQ(page_json(*shell, "pille", "document.querySelectorAll('#wellen i')[0].style.height"), "17.2px");

    // Loud input brings more sparks, which settle back to 26.
    EXPECT_TRUE(shows_within_frames(*shell, "pille", "window.meiste>26", true, 5));
    EXPECT_TRUE(shows_within_frames(*shell, "pille", "teile.length", 26, SPARKS_SETTLE_FRAMES));

    // The text line shows what it is given, as text.
    for (const std::string& text : {std::string("Kein Ton – Mikrofon prüfen"), std::string("<b onclick=x>fett</b>"),
                                    std::string("Hört zu …")}) {
        ASSERT_TRUE(shell->eval("pille", "window.quenlo.text(" + js_string(text) + ");true"));
        EXPECT_EQ(page_json(*shell, "pille", "document.getElementById('text').textContent"), text);
        EXPECT_EQ(page_json(*shell, "pille", "document.querySelectorAll('#text *').length"), 0);
    }
}

// The windows on the screen right now that are mapped and visible (menus included).
std::set<unsigned long> viewable_windows(ShellSession& shell)
{
    std::set<unsigned long> found;
    test::Child list({"xwininfo", "-root", "-children"}, shell.desktop().child_options());
    if (!list.wait())
        return found;
    static const std::regex id(R"(^\s+(0x[0-9a-f]+) )");
    for (const std::string& line : test::split_lines(list.stdout_text())) {
        std::smatch match;
        if (std::regex_search(line, match, id)) {
            const unsigned long window = std::stoul(match[1].str(), nullptr, 16);
            auto geometry = shell.desktop().geometry(window);
            if (geometry && geometry->viewable && geometry->width > 1 && geometry->height > 1)
                found.insert(window);
        }
    }
    return found;
}

bool new_window_shown(ShellSession& shell, const std::set<unsigned long>& before)
{
    for (unsigned long window : viewable_windows(shell))
        if (!before.contains(window))
            return true;
    return false;
}

TEST(ContextMenu, OnlyInsideInputFields)
{
    ShellSession* shell = shell_for_test();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->page_ready("panel"));
    ASSERT_TRUE(panel_shown(*shell));
    ASSERT_TRUE(engine_started_on_the_panel(*shell));
    ASSERT_TRUE(page_shows(*shell, "panel", "zustand!==null", true));
    const auto before = viewable_windows(*shell);
    ASSERT_FALSE(before.empty());

    for (const char* place : {"#statusKarte", "#meetingUnter", ".kopftitel", "#korrUnter"}) {
        ASSERT_TRUE(click_element(*shell, "panel", place, 3)) << place;
        EXPECT_TRUE(test::never_within(1500ms, [&] { return new_window_shown(*shell, before); }))
            << "a menu opened on " << place;
        EXPECT_TRUE(shell->env().visible("panel"));
    }
    // Inside the search field the editing menu may open: it does, which shows that a menu would
    // have been seen above.
    ASSERT_TRUE(click_element(*shell, "panel", "#suche", 3));
    EXPECT_TRUE(test::eventually([&] { return new_window_shown(*shell, before); }));
    (void)press_keys(*shell, {"Escape"});
}

}  // namespace
}  // namespace qw::app_test
