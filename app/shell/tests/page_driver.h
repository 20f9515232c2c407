// Driving the real pages of an in-process session as a user does: real clicks and key presses
// through xdotool at the elements' places on the screen, and a tap on the page command that
// records every message a page posts before handing it on, unchanged, to the real handler.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/data/settings.h"
#include "shell/page_command.h"
#include "shell/panel.h"
#include "shell/panel_state.h"
#include "shell_session.h"

namespace qw::app_test {

// One posted message as the page command received it.
struct TappedMessage {
    std::string label;   // the window the page belongs to
    nlohmann::json msg;  // null when the call carried no "msg" or could not be read
    std::string args;    // the argument object as the page sent it
};

// Records each "ui" call, then lets the real handler act on it. A test may hold back the
// messages of one window and release them later (to look at a page before its reply).
class MessageTap {
public:
    MessageTap()
    {
        platform::set_page_command_handler([this](platform::PageCommand command) { return received(std::move(command)); });
    }
    ~MessageTap() { platform::set_page_command_handler(dispatch_ui_command); }
    MessageTap(const MessageTap&) = delete;
    MessageTap& operator=(const MessageTap&) = delete;

    // Every message recorded so far, oldest first.
    std::vector<TappedMessage> all()
    {
        std::lock_guard lock(mutex_);
        return {seen_.begin(), seen_.end()};
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

    // The first recorded message of the window with this "typ"; nullopt when none came.
    std::optional<TappedMessage> wait_for(const std::string& label, const std::string& typ)
    {
        std::unique_lock lock(mutex_);
        std::optional<TappedMessage> found;
        changed_.wait_until(lock, test::patience_ends(), [&] {
            for (const TappedMessage& m : seen_) {
                if (m.label == label && typ_of(m.msg) == typ) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        if (!found)
            test::patience_ran_out();
        return found;
    }

    // The "typ" of each recorded message of the window, in order.
    std::vector<std::string> types(const std::string& label)
    {
        std::vector<std::string> out;
        for (const TappedMessage& m : all()) {
            if (m.label == label)
                out.push_back(typ_of(m.msg));
        }
        return out;
    }

    // Messages of this window are recorded but not handled until release_held(). Its size
    // reports are handled all the same: held, they would leave the window at a height its page
    // no longer has, and a click would go where the page is not laid out as the test reads it.
    void hold(const std::string& label)
    {
        std::lock_guard lock(mutex_);
        held_label_ = label;
    }
    void release_held()
    {
        std::deque<platform::PageCommand> held;
        {
            std::lock_guard lock(mutex_);
            held_label_.clear();
            held.swap(held_);
        }
        for (platform::PageCommand& command : held)
            (void)dispatch_ui_command(std::move(command));
    }

    // Forgets the held messages: they are never handled (for messages that would end the program).
    void discard_held()
    {
        std::lock_guard lock(mutex_);
        held_label_.clear();
        held_.clear();
    }

    static std::string typ_of(const nlohmann::json& msg)
    {
        return read_text(msg, "typ");
    }

private:
    platform::PageCommandResult received(platform::PageCommand command)
    {
        {
            std::lock_guard lock(mutex_);
            const nlohmann::json args = nlohmann::json::parse(command.args_json, nullptr, false);
            nlohmann::json msg;
            if (args.is_object() && args.contains("msg"))
                msg = args["msg"];
            seen_.push_back({command.label, msg, command.args_json});
            if (!held_label_.empty() && command.label == held_label_ && typ_of(msg) != "groesse") {
                held_.push_back(std::move(command));
                changed_.notify_all();
                return {platform::PageCommandResult::Kind::Handled, {}};
            }
        }
        changed_.notify_all();
        return dispatch_ui_command(std::move(command));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TappedMessage> seen_;
    std::string held_label_;
    std::deque<platform::PageCommand> held_;
};

// A JSON text as a JavaScript string literal (JSON strings are valid script literals).
inline std::string js_string(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value of a script as parsed JSON (discarded when the script failed).
inline nlohmann::json page_json(ShellSession& shell, const std::string& label, const std::string& script)
{
    auto text = shell.eval(label, script);
    if (!text)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(*text, nullptr, false);
}

// A text the page computes ("" when the script failed or gave no text).
inline std::string page_text(ShellSession& shell, const std::string& label, const std::string& script)
{
    nlohmann::json value = page_json(shell, label, script);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The centre of the first element matching the selector, in root (screen) pixels: the page's
// CSS pixels are the screen's here (scale 1), and the web view sits where the toolkit put it in
// the window (below a title bar the toolkit draws, inside a shadow it draws). None when the
// element is not there or the window never took the height its page asks for.
inline std::optional<std::pair<int, int>> element_centre(ShellSession& shell, const std::string& label,
                                                         const std::string& selector)
{
    // The panel follows its page's height and moves with it: wait until the window's size is the
    // one the page sees and asks for, and holds still, so the click goes where the element is now
    // (a state just drawn may have changed the page's height with the window not moved yet).
    const std::string heights =
        label == "panel" ? "[window.innerHeight,Math.min(Math.max(document.body.scrollHeight," +
                               std::to_string(PANEL_MIN_HEIGHT) + ")," + std::to_string(PANEL_MAX_HEIGHT) + ")]"
                         : "[window.innerHeight,window.innerHeight]";
    std::optional<test::WindowLayout> layout;
    const bool settled = test::eventually([&] {
        auto before = shell.desktop().role_geometry(label);
        const nlohmann::json inner = page_json(shell, label, heights);
        layout = shell.layout(label);
        auto after = shell.desktop().role_geometry(label);
        return before && after && layout && inner.is_array() && before->x == after->x && before->y == after->y &&
               before->height == after->height && after->height == layout->window.height &&
               inner[0] == layout->content.height && std::abs(inner[1].get<double>() - inner[0].get<double>()) <= 1.0;
    });
    auto window = shell.desktop().role_geometry(label);
    if (!settled || !window || !window->viewable || !layout)
        return std::nullopt;
    nlohmann::json box = page_json(shell, label,
                                   "(function(){var e=document.querySelector(" + js_string(selector) +
                                       ");if(!e)return null;var r=e.getBoundingClientRect();"
                                       "return [r.left+r.width/2,r.top+r.height/2,r.width,r.height];})()");
    if (!box.is_array() || box[2].get<double>() <= 0 || box[3].get<double>() <= 0)
        return std::nullopt;
    return std::pair{window->x + layout->content.x + static_cast<int>(box[0].get<double>()),
                     window->y + layout->content.y + static_cast<int>(box[1].get<double>())};
}

// Moves the pointer onto the element and clicks it (button 1 left, 3 right).
inline ::testing::AssertionResult click_element(ShellSession& shell, const std::string& label, const std::string& selector,
                                                int button = 1)
{
    auto centre = element_centre(shell, label, selector);
    if (!centre) {
        auto window = shell.desktop().role_geometry(label);
        return ::testing::AssertionFailure() << selector << " in " << label
                                             << " not on the screen, or the window never settled at the page's height (window "
                                             << (window ? (window->viewable ? "shown" : "hidden") : "missing") << ")";
    }
    if (!shell.desktop().click(centre->first, centre->second, button))
        return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
}

// Clicks into a field and waits until key presses reach it: the window manager gives the window
// the keyboard focus after the click, and the page moves its focus into the field.
inline ::testing::AssertionResult click_into(ShellSession& shell, const std::string& label, const std::string& selector)
{
    if (auto clicked = click_element(shell, label, selector); !clicked)
        return clicked;
    const bool focused = test::eventually([&] {
        const auto windows = shell.desktop().windows_with_role(label);
        return !windows.empty() && shell.desktop().has_focus(windows.front()) &&
               page_json(shell, label, "document.activeElement===document.querySelector(" + js_string(selector) + ")") ==
                   true;
    });
    if (!focused)
        return ::testing::AssertionFailure() << selector << " in " << label << " did not get the keyboard focus";
    return ::testing::AssertionSuccess();
}

// The desktop's keyboard becomes a German one, so typed umlauts are keys of the layout rather
// than keys the typing tool maps in for a moment (which the toolkit may read too late).
inline bool german_keyboard()
{
    return test::run({"setxkbmap", "de"}) == 0;
}

// Key presses and typing go to the window that has the keyboard focus.
inline bool press_keys(ShellSession& shell, const std::vector<std::string>& keys)
{
    return shell.desktop().tap_keys(keys, std::chrono::milliseconds(60));
}
inline bool type_text(ShellSession& shell, const std::string& text)
{
    return shell.desktop().stop_key_repeat() && shell.desktop().xdotool({"type", "--delay", "40", text});
}

// A history entry of today.
inline Eintrag entry(const std::string& text, const std::string& zeit = "09:15")
{
    return Eintrag{text, zeit, ""};
}

// Replaces the history in memory and on disk, as the worker does, and pushes the new state.
inline void set_history(ShellSession& shell, const std::vector<Eintrag>& history)
{
    AppState& state = shell.state();
    {
        std::lock_guard lock(state.settings_mutex);
        state.settings.verlauf = history;
        save_settings(state.settings);
    }
    invalidate_panel(state);
    push_panel_state();
}

// Puts the language and the push-to-talk key back to their defaults (a test before may have
// chosen others) and pushes the state to the panel.
inline void reset_choices(ShellSession& shell)
{
    AppState& state = shell.state();
    {
        std::lock_guard lock(state.settings_mutex);
        const Cfg defaults;
        state.settings.sprache = defaults.sprache;
        state.settings.taste = defaults.taste;
        save_settings(state.settings);
    }
    invalidate_panel(state);
    push_panel_state();
}

// Whether the panel has been sent the shell's current state: a change (the engine becoming
// ready, say) reaches the page only with the status ticker's next push.
inline bool current_state_pushed(ShellSession& shell)
{
    AppState& state = shell.state();
    const std::string now = panel_state_text(build_panel_state(state));
    std::lock_guard lock(state.last_panel_json_mutex);
    return state.last_panel_json == now;
}

// Waits until the engine has started and the panel has been sent the state that says so. The
// start changes the status line and with it the page's height: the panel grows and moves, and a
// click or a measurement made meanwhile goes to where things were.
inline bool engine_started_on_the_panel(ShellSession& shell)
{
    return shell.engine_ready() && test::eventually([&] { return current_state_pushed(shell); });
}

// Shows the panel (when a test's action hid it) and waits until it is shown and has the focus.
inline bool panel_shown(ShellSession& shell)
{
    if (!shell.env().visible("panel"))
        (void)platform::run_on_ui_thread([] { show_panel(); });
    return test::eventually([&] {
        const auto windows = shell.desktop().windows_with_role("panel");
        return shell.env().visible("panel") && !windows.empty() && shell.desktop().has_focus(windows.front());
    });
}

// Waits until the script's value (as JSON text) is the expected one; the failure names the last value.
inline ::testing::AssertionResult page_shows(ShellSession& shell, const std::string& label, const std::string& script,
                                             const nlohmann::json& expected)
{
    nlohmann::json last;
    if (test::eventually([&] {
            last = page_json(shell, label, script);
            return last == expected;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << label << ": " << script << " gave " << last.dump() << ", expected "
                                         << expected.dump();
}

// Waits until the engine is ready and the panel's status card says so. Until then the status
// text (engine starting, then ready) changes the page's height on its own, which a test that
// compares heights must not mistake for the change it watches.
inline ::testing::AssertionResult panel_status_settled(ShellSession& shell)
{
    if (!shell.engine_ready())
        return ::testing::AssertionFailure() << "the engine never became ready";
    return page_shows(shell, "panel", "document.getElementById('status').textContent", "Bereit");
}

}  // namespace qw::app_test
