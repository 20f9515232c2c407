// Page windows on a real desktop (Xvfb, openbox, xcompmgr, trayer) with real WebKit views:
// pages served from an in-memory table, commands from pages, scripts evaluated in them, sizes,
// positions and monitors, close requests, focus, overlays that let clicks through, transparency.
#include "platform/page_windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "desktop_environment.h"
#include "key_tap.h"
#include "platform/ui_thread.h"

namespace qw::platform {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string, std::less<>> PAGES = {
    {"/plain.html", "<!doctype html><html><body style='margin:0;background:#204060'><p id=t>plain</p></body></html>"},
    {"/speaker.html",
     "<!doctype html><html><body><script>"
     "window.webkit.messageHandlers.quenlo.postMessage({typ:'bereit'});"
     // A page that names another window when it calls the command function itself.
     "window.__quenloInvoke('ui',{fenster:'andere',msg:{typ:'gefaelscht'}});"
     "</script></body></html>"},
    {"/clicks.html",
     "<!doctype html><html><body style='margin:0;background:#ffffff;height:100vh' "
     "onclick=\"window.webkit.messageHandlers.quenlo.postMessage({typ:'klick',x:event.clientX,y:event.clientY})\">"
     "</body></html>"},
    {"/overlay.html",
     "<!doctype html><html><body style='margin:0;background:transparent'>"
     "<div style='position:absolute;left:0;top:0;width:100px;height:100px;background:#ff0000'></div></body></html>"},
    {"/leaving.html", "<!doctype html><html><body><script>location.href='http://example.invalid/';</script></body></html>"},
};

// The commands pages sent, in arrival order.
class Commands {
public:
    PageCommandResult record(PageCommand command)
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(command));
        return {PageCommandResult::Kind::Handled, {}};
    }

    std::vector<PageCommand> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        received_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<PageCommand> received_;
};

Commands commands;

// The shell's bridge in miniature: a page's postMessage becomes the command "ui".
std::string bridge(const std::string& label)
{
    return "window.webkit={messageHandlers:{quenlo:{postMessage:function(m){try{" + std::string(PAGE_INVOKE_FUNCTION) +
           "('ui',{fenster:'" + label + "',msg:m})}catch(e){}}}}};";
}

const auto* environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment([] {
    set_page_assets([](std::string_view path) -> std::optional<PageAsset> {
        auto page = PAGES.find(path);
        if (page == PAGES.end())
            return std::nullopt;
        return PageAsset{{reinterpret_cast<const std::uint8_t*>(page->second.data()), page->second.size()}, "text/html"};
    });
    set_page_command_handler([](PageCommand command) { return commands.record(std::move(command)); });
}));

test::Desktop& desktop()
{
    return DesktopEnvironment::desktop();
}

WindowOptions plain_window(const std::string& label, const std::string& page = "plain.html")
{
    WindowOptions options;
    options.label = label;
    options.page = page;
    options.title = "Test " + label;
    options.width = 300;
    options.height = 200;
    options.decorations = false;
    options.init_script = bridge(label);
    return options;
}

// The value of a script in the window's page as JSON text, once the page has answered.
std::expected<std::string, std::string> eval(const std::string& label, const std::string& script)
{
    return eval_script_for_result(label, script, test::patience);
}

// Waits until the page in the window has finished loading. A new view holds an empty document
// ("about:blank", also complete) until its page commits, so that one does not count.
bool page_loaded(const std::string& label)
{
    return test::eventually([&] {
        auto state = eval(label, "location.protocol+' '+document.readyState");
        return state && *state == "\"quenlo: complete\"";
    });
}

TEST(PageWindows, CommandsCarryTheLabelOfTheirWindowNotTheOneThePageNames)
{
    commands.clear();
    ASSERT_TRUE(create_page_window(plain_window("sprecher", "speaker.html")).has_value());
    ASSERT_TRUE(test::eventually([] { return commands.received().size() >= 2; }));
    for (const PageCommand& command : commands.received()) {
        EXPECT_EQ(command.label, "sprecher");
        EXPECT_EQ(command.name, "ui");
    }
    using nlohmann::json;
    EXPECT_EQ(json::parse(commands.received()[0].args_json), json::parse(R"({"fenster":"sprecher","msg":{"typ":"bereit"}})"));
    EXPECT_EQ(json::parse(commands.received()[1].args_json), json::parse(R"({"fenster":"andere","msg":{"typ":"gefaelscht"}})"));
    EXPECT_FALSE(create_page_window(plain_window("sprecher")).has_value()) << "a label names one window";
}

TEST(PageWindows, ScriptsRunInTheOrderTheyWereQueued)
{
    ASSERT_TRUE(create_page_window(plain_window("reihe")).has_value());
    ASSERT_TRUE(page_loaded("reihe"));
    eval_script("reihe", "window.folge=[]");
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
        eval_script("reihe", "window.folge.push(" + std::to_string(i) + ")");
    std::string expected = "[";
    for (int i = 0; i < 50; ++i)
        expected += (i ? "," : "") + std::to_string(i);
    expected += "]";
    EXPECT_EQ(eval("reihe", "window.folge").value_or("?"), expected);

    EXPECT_FALSE(eval("reihe", "throw new Error('kaputt')").has_value());
    EXPECT_FALSE(eval("gibt-es-nicht", "1").has_value());
    eval_script("gibt-es-nicht", "1");  // nothing happens
    EXPECT_FALSE(window_exists("gibt-es-nicht"));
}

// The caller of eval_script_then hears once, on the UI thread, that the page is done: when its
// awaited work ends, when it fails, when there is no window, or when the deadline passes first.
TEST(PageWindows, AnAwaitedScriptReportsItsEndOnceOrItsDeadline)
{
    ASSERT_TRUE(create_page_window(plain_window("warten")).has_value());
    ASSERT_TRUE(page_loaded("warten"));
    struct Case {
        const char* what;
        std::string label;
        std::string body;
        std::chrono::milliseconds deadline;
        const char* fertig;  // window.fertig once done was called
    };
    const Case cases[] = {
        {"awaits its work", "warten", "window.fertig=0;await new Promise(function(r){setTimeout(r,300);});window.fertig=1;",
         test::patience, "1"},
        {"fails", "warten", "window.fertig=2;throw new Error('kaputt');", test::patience, "2"},
        {"never ends", "warten", "window.fertig=3;await new Promise(function(){});window.fertig=4;", 200ms, "3"},
        {"no window", "gibt-es-nicht", "1", test::patience, nullptr},
    };
    for (const Case& c : cases) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto on_ui = std::make_shared<std::atomic<bool>>(false);
        eval_script_then(c.label, c.body, c.deadline, [calls, on_ui] {
            on_ui->store(on_ui_thread());
            ++*calls;
        });
        ASSERT_TRUE(test::eventually([&] { return calls->load() > 0; })) << c.what;
        EXPECT_TRUE(on_ui->load()) << c.what;
        if (c.fertig != nullptr)
            EXPECT_EQ(eval(c.label, "window.fertig").value_or("?"), c.fertig) << c.what;
        EXPECT_TRUE(test::never_within(500ms, [&] { return calls->load() != 1; })) << c.what << ": " << calls->load();
    }
}

// A busy UI thread (a loaded machine) gets to a window late, but it does make it: the caller
// waits for it and is told it exists, instead of giving up while the window comes anyway.
TEST(PageWindows, AWindowAskedForWhileTheUiThreadIsBusyIsCreatedAndReported)
{
    // Shared with the task that keeps the UI thread busy, which may outlive a failed test.
    struct Busy {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;   // guarded by mutex
        bool released = false;  // guarded by mutex
        void release()
        {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
    };
    auto busy = std::make_shared<Busy>();
    ASSERT_TRUE(post_to_ui_thread([busy] {
        std::unique_lock lock(busy->mutex);
        busy->started = true;
        busy->changed.notify_all();
        busy->changed.wait(lock, [&] { return busy->released; });
    }));
    {
        std::unique_lock lock(busy->mutex);
        ASSERT_TRUE(busy->changed.wait_until(lock, test::patience_ends(), [&] { return busy->started; }));
    }
    auto created = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = created->get_future();
    std::thread asker([created] { created->set_value(create_page_window(plain_window("spaet"))); });
    // Busy for longer than any caller used to wait.
    EXPECT_TRUE(test::never_within(15s, [&] { return result.wait_for(0s) == std::future_status::ready; }))
        << "answered before the window was made";
    busy->release();
    asker.join();
    const auto answer = result.get();
    EXPECT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(window_exists("spaet"));
}

TEST(PageWindows, PagesCannotNavigateAway)
{
    ASSERT_TRUE(create_page_window(plain_window("bleibt", "leaving.html")).has_value());
    ASSERT_TRUE(page_loaded("bleibt"));
    std::string seen;
    EXPECT_TRUE(test::never_within(500ms, [&] {
        const auto href = eval("bleibt", "location.href");
        seen = href ? *href : "error: " + href.error();
        return seen != "\"quenlo://app/leaving.html\"";
    })) << seen;
}

TEST(PageWindows, SizeAndPositionInPhysicalPixels)
{
    ASSERT_TRUE(create_page_window(plain_window("lage")).has_value());
    ASSERT_TRUE(set_window_size("lage", 260, 180));
    ASSERT_TRUE(set_window_position("lage", 123, 234));
    unsigned long window = 0;
    ASSERT_TRUE(test::eventually([&] {
        auto found = desktop().windows_with_role("lage");
        if (found.empty())
            return false;
        window = found.front();
        auto geometry = desktop().geometry(window);
        return geometry && geometry->x == 123 && geometry->y == 234 && geometry->width == 260 && geometry->height == 180;
    })) << "geometry: " << desktop().geometry(window).value_or(test::WindowGeometry{}).width;

    // A window whose size is fixed still follows every size the application sets.
    WindowOptions fixed = plain_window("fest");
    fixed.resizable = false;
    ASSERT_TRUE(create_page_window(fixed).has_value());
    for (int height : {400, 220, 310}) {
        ASSERT_TRUE(set_window_size("fest", 320, height));
        EXPECT_TRUE(test::eventually([&] {
            auto geometry = desktop().role_geometry("fest");
            return geometry && geometry->height == height && geometry->width == 320;
        })) << height;
    }
    EXPECT_EQ(is_window_visible("fest"), true);
    ASSERT_TRUE(hide_window("fest"));
    EXPECT_EQ(is_window_visible("fest"), false);
    EXPECT_EQ(is_window_visible("gibt-es-nicht"), std::nullopt);
}

TEST(PageWindows, MonitorsReportTheWorkAreaWithoutTheTray)
{
    const auto area = desktop().work_area();
    ASSERT_TRUE(area.has_value());
    const Monitor expected{area->x, area->y, area->width, area->height, 1.0};
    EXPECT_EQ(area->height, 1080 - 32) << "the tray reserves its strip";
    EXPECT_EQ(monitor_at_point(10, 10), expected);
    EXPECT_EQ(monitor_at_point(1919, 1079), expected);
    EXPECT_EQ(monitor_at_point(-1, 10), std::nullopt);
    EXPECT_EQ(monitor_at_point(10, 1080), std::nullopt);
    ASSERT_TRUE(create_page_window(plain_window("monitor")).has_value());
    EXPECT_EQ(monitor_of_window("monitor"), expected);
    EXPECT_EQ(monitor_of_window("gibt-es-nicht"), std::nullopt);
}

// What a window's event handler saw. The handler outlives the test (the window does), so what it
// writes to must too.
struct SeenEvents {
    std::mutex mutex;
    std::vector<WindowEventKind> events;

    bool seen(WindowEventKind kind)
    {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), kind) != events.end();
    }

    std::string names()
    {
        std::lock_guard lock(mutex);
        std::string text;
        for (const WindowEventKind kind : events)
            text += kind == WindowEventKind::CloseRequested ? "close " : kind == WindowEventKind::FocusLost ? "focus-lost " : "other ";
        return text;
    }
};

// A window with a frame whose handler records every event and turns a close request into a
// hiding, shown with its page and holding the keyboard focus; null after a failure.
std::shared_ptr<SeenEvents> focused_window(const std::string& label)
{
    auto recorded = std::make_shared<SeenEvents>();
    WindowOptions options = plain_window(label);
    options.decorations = true;
    EXPECT_TRUE(create_page_window(options).has_value());
    EXPECT_TRUE(set_window_event_handler(label, [recorded, label](WindowEvent& event) {
        std::lock_guard lock(recorded->mutex);
        recorded->events.push_back(event.kind);
        if (event.kind == WindowEventKind::CloseRequested) {
            event.prevent_close();
            (void)hide_window(label);
        }
    }));
    EXPECT_TRUE(page_loaded(label));
    const auto window = desktop().windows_with_role(label);
    const bool focused = !window.empty() && test::eventually([&] {
        (void)focus_window(label);
        return desktop().is_active(window.front());
    });
    EXPECT_TRUE(focused) << label;
    return focused ? recorded : nullptr;
}

TEST(PageWindows, CloseRequestCanBePreventedAndFocusLossIsReported)
{
    const auto recorded = focused_window("schliessbar");
    ASSERT_TRUE(recorded);
    const std::string before = desktop().focus_report();
    const auto pressed = test::press_keys(desktop().display(), {"Alt_L", "F4"});
    ASSERT_TRUE(pressed) << pressed.error();
    ASSERT_TRUE(test::eventually([&] { return is_window_visible("schliessbar") == false; }))
        << "window 0x" << std::hex << desktop().windows_with_role("schliessbar").front() << std::dec
        << "; before Alt+F4: " << before << "; now: " << desktop().focus_report() << "; events seen: "
        << recorded->names();
    EXPECT_TRUE(window_exists("schliessbar")) << "the close was prevented: the window lives on";
    EXPECT_TRUE(recorded->seen(WindowEventKind::CloseRequested));
    EXPECT_TRUE(test::eventually([&] { return recorded->seen(WindowEventKind::FocusLost); }))
        << "hiding the focused window takes its focus";
}

// The focus-out of a hiding arrives when the window is already withdrawn; it is no stale event of
// an earlier hiding while the window stays hidden.
TEST(PageWindows, HidingTheFocusedWindowReportsItsFocusLoss)
{
    const auto recorded = focused_window("versteckt");
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(hide_window("versteckt"));
    EXPECT_TRUE(test::eventually([&] { return recorded->seen(WindowEventKind::FocusLost); }));
}

// A window manager may map a window, then take a withdrawal it had not acted on yet as the last
// word and drop the next map: a window hidden and shown again in one turn (a focus loss and a tray
// click meeting) then stays away for good. So a hiding waits until the manager has mapped the
// window, and a showing before that cancels it: the manager gets one request after the other.
TEST(PageWindows, AHidingBeforeTheWindowManagerMappedTheWindowWaitsForTheMap)
{
    using Event = test::MapWatch::Event;
    WindowOptions options = plain_window("wechsel");
    options.visible = false;
    ASSERT_TRUE(create_page_window(options).has_value());
    ASSERT_TRUE(page_loaded("wechsel"));
    const auto window = desktop().windows_with_role("wechsel");
    ASSERT_EQ(window.size(), 1u);
    auto viewable = [&] {
        const auto geometry = desktop().geometry(window.front());
        return geometry && geometry->viewable;
    };

    // Shown, hidden and shown again in one turn: mapped once, never withdrawn.
    auto watch = desktop().watch_mapping(window.front());
    ASSERT_TRUE(run_on_ui_thread([] {
        (void)show_window("wechsel");
        (void)hide_window("wechsel");
        (void)show_window("wechsel");
    }));
    EXPECT_TRUE(test::eventually([&] { return viewable(); }));
    EXPECT_EQ(is_window_visible("wechsel"), true);
    EXPECT_EQ(watch->events(), std::vector<Event>{Event::Mapped}) << test::MapWatch::names(watch->events());

    // Hidden the ordinary way, then shown and hidden in one turn: withdrawn only after the map,
    // and hidden from the moment it was asked.
    ASSERT_TRUE(hide_window("wechsel"));
    ASSERT_TRUE(test::eventually([&] { return !viewable(); }));
    watch = desktop().watch_mapping(window.front());
    std::optional<bool> visible_after_hiding;
    ASSERT_TRUE(run_on_ui_thread([&visible_after_hiding] {
        (void)show_window("wechsel");
        (void)hide_window("wechsel");
        visible_after_hiding = is_window_visible("wechsel");
    }));
    EXPECT_EQ(visible_after_hiding, false);
    EXPECT_TRUE(test::eventually([&] { return std::ranges::count(watch->events(), Event::Withdrawn) > 0; }))
        << test::MapWatch::names(watch->events());
    const auto seen = watch->events();
    EXPECT_TRUE(!seen.empty() && seen.front() == Event::Mapped && std::ranges::count(seen, Event::Mapped) == 1)
        << "the window manager was asked to withdraw the window before it had mapped it: "
        << test::MapWatch::names(seen);
    EXPECT_FALSE(viewable());
    EXPECT_EQ(is_window_visible("wechsel"), false);
}

TEST(PageWindows, OverlayNeverTakesTheFocusAndLetsClicksThrough)
{
    commands.clear();
    WindowOptions below = plain_window("darunter", "clicks.html");
    below.width = 400;
    below.height = 300;
    ASSERT_TRUE(create_page_window(below).has_value());
    ASSERT_TRUE(set_window_position("darunter", 200, 200));
    ASSERT_TRUE(page_loaded("darunter"));
    const auto below_window = desktop().windows_with_role("darunter");
    ASSERT_FALSE(below_window.empty());
    ASSERT_TRUE(test::eventually([&] {
        (void)focus_window("darunter");
        return desktop().has_focus(below_window.front());
    }));

    WindowOptions overlay = plain_window("drueber", "overlay.html");
    overlay.width = 200;
    overlay.height = 150;
    overlay.overlay = true;
    overlay.transparent = true;
    overlay.visible = false;
    overlay.focused = false;
    ASSERT_TRUE(create_page_window(overlay).has_value());
    ASSERT_TRUE(set_ignore_mouse("drueber"));
    ASSERT_TRUE(set_window_position("drueber", 250, 250));
    ASSERT_TRUE(page_loaded("drueber"));
    ASSERT_TRUE(show_window_without_focus("drueber"));
    ASSERT_TRUE(test::eventually([&] {
        auto geometry = desktop().role_geometry("drueber");
        return geometry && geometry->viewable;
    }));
    // The red box is drawn; around it the page is transparent and the white page below shows.
    ASSERT_TRUE(test::eventually([&] { return desktop().pixel(260, 260) == 0xff0000u; }))
        << std::hex << desktop().pixel(260, 260).value_or(0);
    EXPECT_TRUE(test::eventually([&] { return desktop().pixel(420, 380) == 0xffffffu; }))
        << std::hex << desktop().pixel(420, 380).value_or(0);
    EXPECT_TRUE(desktop().has_focus(below_window.front())) << "showing the overlay kept the focus where it was";

    // A click on the red box lands on the window below.
    ASSERT_TRUE(desktop().click(270, 270));
    ASSERT_TRUE(test::eventually([] {
        for (const auto& command : commands.received())
            if (command.label == "darunter" && command.args_json.find("\"klick\"") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_TRUE(desktop().has_focus(below_window.front()));
}

// When the process started, in clock ticks after boot (or "?" once it is gone).
std::string start_tick(pid_t pid)
{
    const auto stat = test::process_stat(pid);
    return stat && stat->fields.size() > 19 ? stat->fields[19] : "?";
}

// The web processes below this test program.
std::vector<pid_t> web_processes()
{
    return test::web_processes_below(::getpid());
}

TEST(PageWindows, PagesShareOneWebProcessYetEachCommandCarriesItsOwnWindow)
{
    commands.clear();
    for (const char* label : {"geteilt-1", "geteilt-2"})
        ASSERT_TRUE(create_page_window(plain_window(label, "speaker.html")).has_value());
    const auto labels_seen = [] {
        std::set<std::string> labels;
        for (const PageCommand& command : commands.received())
            labels.insert(command.label);
        return labels;
    };
    // Every web process seen while the pages come up, with when it started: should a second one
    // appear, this tells a process that ended and was replaced from one started beside it.
    std::map<pid_t, std::string> seen;
    const auto look = [&] {
        for (const pid_t pid : web_processes())
            if (!seen.contains(pid))
                seen[pid] = "started at tick " + start_tick(pid);
    };
    ASSERT_TRUE(test::eventually([&] {
        look();
        return labels_seen().size() == 2;
    }));
    EXPECT_EQ(labels_seen(), (std::set<std::string>{"geteilt-1", "geteilt-2"}));
    ASSERT_TRUE(page_loaded("geteilt-1") && page_loaded("geteilt-2"));
    look();
    const std::vector<pid_t> running = web_processes();
    std::string history;
    for (const auto& [pid, started] : seen)
        history += "\n  " + std::to_string(pid) + ": " + started +
                   (std::ranges::find(running, pid) == running.end() ? ", ended during the test" : ", running");
    EXPECT_EQ(running.size(), 1u) << "web processes seen:" << history;
}

TEST(PageWindows, PagesComeBackWhenTheirWebProcessEnds)
{
    for (const char* label : {"wieder-1", "wieder-2"}) {
        ASSERT_TRUE(create_page_window(plain_window(label)).has_value());
        ASSERT_TRUE(page_loaded(label));
        ASSERT_TRUE(eval_script_for_result(label, "window.__marke=1").has_value());
    }
    // The one process of both pages ends: both are loaded anew (each in a process of its own
    // from then on: the browser engine relates views only when it creates them).
    const std::vector<pid_t> before = web_processes();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    // Loaded anew: the page has lost what was set in it and is complete again.
    for (const char* label : {"wieder-1", "wieder-2"}) {
        EXPECT_TRUE(test::eventually([&] {
            auto fresh = eval(label, "window.__marke===undefined&&document.readyState");
            return fresh && *fresh == "\"complete\"";
        })) << label;
    }
}

}  // namespace
}  // namespace qw::platform
