/*
 * Receives page messages through the single command "ui". On the UI thread, dispatch_ui_command
 * checks the message's size and shape, handles the panel's height reports inline and hands every
 * other message to a detached thread. On that thread, handle_page_message routes by the sending
 * window's label to the panel handler, the key dialog handler or the about dialog's init reply.
 * The read_* helpers give each field a default instead of failing, and settings changes are made
 * and saved under settings_mutex on AppState.
 */
#include "shell/page_command.h"

#include <filesystem>
#include <thread>

#include "core/capture/push_to_talk.h"
#include "core/data/api_key.h"
#include "core/data/log.h"
#include "core/data/settings.h"
#include "core/dictation/insertion.h"
#include "core/meeting/meeting.h"
#include "core/product.h"
#include "core/speech/engine_supervisor.h"
#include "core/thread_names.h"
#include "platform/thread_name.h"
#include "shell/bridge.h"
#include "shell/panel.h"
#include "shell/tray_menu.h"

namespace qw {

namespace {

using nlohmann::json;

constexpr std::string_view ABOUT_KIND = "Infobereich · Diktat";
constexpr std::string_view ABOUT_DESCRIPTION =
    "Taste halten, sprechen, loslassen – der Text erscheint dort, wo der Cursor steht, mit automatischer "
    "Rechtschreibkorrektur. Meetings komplett aufnehmen und abschreiben.";

// Null when msg is not an object or lacks the field; the pointer is valid only as long as msg is.
const json* field(const json& msg, std::string_view name)
{
    if (!msg.is_object())
        return nullptr;
    auto it = msg.find(name);
    return it == msg.end() ? nullptr : &*it;
}

std::string init_script(const json& data)
{
    // Compact JSON without ASCII escaping; invalid UTF-8 in a string is replaced instead of
    // throwing, so the reply script can still be built.
    return "window.quenlo.init(" + data.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

// The change and the save happen under one lock, so two page threads cannot save each other's
// half-made settings; nothing happens before AppState exists.
void change_settings(const std::function<void(Cfg&)>& change)
{
    AppState* state = app_state();
    if (state == nullptr)
        return;
    std::lock_guard lock(state->settings_mutex);
    change(state->settings);
    save_settings(state->settings);
}

void copy_history_entry(std::uint64_t index)
{
    AppState* state = app_state();
    if (state == nullptr)
        return;
    // The text is copied out under the lock and the clipboard is set after the lock is released;
    // an index past the end, including any index on an empty history, copies nothing.
    std::string text;
    {
        std::lock_guard lock(state->settings_mutex);
        if (index >= state->settings.verlauf.size())
            return;
        text = state->settings.verlauf[index].text;
    }
    set_clipboard_text(text);
}

void clear_history()
{
    AppState* state = app_state();
    if (state == nullptr)
        return;
    std::lock_guard lock(state->settings_mutex);
    state->settings.verlauf.clear();
    save_settings(state->settings);
    log_line("Verlauf geleert.");
}

void status_card_clicked()
{
    AppState* state = app_state();
    if (state == nullptr)
        return;
    bool engine_failed = false;
    {
        std::lock_guard lock(state->engine_status_mutex);
        engine_failed = state->engine_status.last_error.has_value();
    }
    // An engine error outranks the microphone: the click restarts the engine and leaves the
    // microphone flag as it is.
    if (engine_failed) {
        start_engine_thread();
        return;
    }
    // exchange clears the flag and reports its old value in one step, so of two quick clicks only
    // one opens the settings.
    if (!state->microphone_error.exchange(false))
        return;
    // The panel makes way only for the settings it opened; with nothing opened it keeps showing
    // the microphone's trouble (the log says why nothing came).
    if (open_microphone_settings())
        hide_panel();
    else
        state->microphone_error.store(true);
}

void handle_panel_message(std::string_view typ, const json& msg)
{
    AppState* state = app_state();
    if (typ == "bereit") {
        if (state != nullptr) {
            // Until the page reports ready, push_panel_state sends nothing.
            state->panel_ready.store(true);
            invalidate_panel(*state);
        }
    } else if (typ == "taste") {
        set_push_to_talk_key(read_wert(msg));
    } else if (typ == "sprache") {
        change_settings([wert = read_wert(msg)](Cfg& cfg) { cfg.sprache = wert; });
    } else if (typ == "korrektur") {
        change_settings([an = read_an(msg)](Cfg& cfg) { cfg.korrektur = an; });
    } else if (typ == "einfuegen") {
        change_settings([an = read_an(msg)](Cfg& cfg) { cfg.einfuegen = an; });
    } else if (typ == "meeting") {
        toggle_meeting();
    } else if (typ == "ordner") {
        open_meeting_folder();
    } else if (typ == "kopieren") {
        copy_history_entry(read_index(msg));
    } else if (typ == "verlauf_leeren") {
        clear_history();
    } else if (typ == "statuskarte") {
        status_card_clicked();
    } else if (typ == "schliessen") {
        hide_panel();
    } else if (typ == "neustart") {
        restart_app();
    } else if (typ == "beenden") {
        log_line("Beendet (Knopf im Fenster).");
        app_exit(0);
    }
    // Every panel message ends with a forced push of the state. Height reports never get here:
    // dispatch_ui_command takes them, and without a push, since the push itself asks for them.
    if (state != nullptr) {
        invalidate_panel(*state);
        push_panel_state();
    }
}

void handle_apikey_message(std::string_view typ, const json& msg)
{
    AppState* state = app_state();
    if (typ == "bereit") {
        bool has_key = false;
        if (state != nullptr) {
            // Only whether a key exists goes to the page, never the key itself.
            std::lock_guard lock(state->api_key_mutex);
            has_key = !state->api_key.empty();
        }
        eval_in_window(APIKEY_WINDOW, apikey_init_script(has_key));
    } else if (typ == "speichern") {
        // A missing or non-text "key" saves an empty string; the panel is invalidated because its
        // correction subtitle depends on whether a key exists.
        save_api_key(read_text(msg, "key"));
        if (state != nullptr)
            invalidate_panel(*state);
        if (get_window(APIKEY_WINDOW))
            (void)platform::hide_window(APIKEY_WINDOW);
    } else if (typ == "abbrechen") {
        if (get_window(APIKEY_WINDOW))
            (void)platform::hide_window(APIKEY_WINDOW);
    } else if (typ == "konsole") {
        open_url(KEY_CONSOLE_URL);
    }
}

}  // namespace

std::string read_text(const json& msg, std::string_view name)
{
    const json* value = field(msg, name);
    // {"typ": 3} gives "" for typ, as a number is not text.
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string read_wert(const json& msg)
{
    return read_text(msg, "wert");
}

bool read_an(const json& msg)
{
    const json* value = field(msg, "an");
    // Only a JSON true gives true; "true" as text, or the number 1, gives false.
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::uint64_t read_index(const json& msg)
{
    const json* value = field(msg, "index");
    if (value == nullptr || !value->is_number_integer())
        return 0;
    // Unsigned values are read as such, which keeps those above the int64 range; -3 and 2.5 both
    // give 0.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    const auto number = value->get<std::int64_t>();
    return number < 0 ? 0 : static_cast<std::uint64_t>(number);
}

double read_h(const json& msg)
{
    const json* value = field(msg, "h");
    // 600 when missing; set_panel_height then clamps whatever comes in to the range 200 to 900.
    return value != nullptr && value->is_number() ? value->get<double>() : 600.0;
}

std::string apikey_init_script(bool has_key)
{
    return init_script(json{{"hatKey", has_key}});
}

std::string about_init_script()
{
    return init_script(json{{"app", PRODUCT_NAME},
                            {"art", ABOUT_KIND},
                            {"beschreibung", ABOUT_DESCRIPTION},
                            {"version", PRODUCT_VERSION}});
}

platform::PageCommandResult dispatch_ui_command(platform::PageCommand command)
{
    using Result = platform::PageCommandResult;
    if (command.name != "ui")
        return {Result::Kind::NotHandled, {}};
    // Checked on the raw text before parsing, so an oversized message costs no parse.
    if (command.args_json.size() > MAX_PAGE_MESSAGE_BYTES) {
        log_line("Seitennachricht aus „" + command.label + "“ verworfen: zu groß");
        return {Result::Kind::Rejected, "invalid args: message too large"};
    }
    // Parsing without exceptions yields a discarded value on bad input instead of throwing on the
    // UI thread.
    json args = json::parse(command.args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        log_line("Seitennachricht aus „" + command.label + "“ verworfen: nicht lesbar");
        return {Result::Kind::Rejected, "invalid args: not an object"};
    }
    auto fenster = args.find("fenster");
    if (fenster == args.end() || !fenster->is_string())
        return {Result::Kind::Rejected, "invalid args `fenster` for command `ui`: expected a string"};
    // msg may be of any JSON type; the read_* helpers give defaults for anything that is not an
    // object.
    auto msg = args.find("msg");
    if (msg == args.end())
        return {Result::Kind::Rejected, "invalid args `msg` for command `ui`: missing"};
    // Height reports are taken here, in the order the page sent them: on threads of their own an
    // older report could be taken after a newer one and leave the window at a height the page no
    // longer has. Taking one only stores a number and moves the window.
    if (command.label == PANEL_WINDOW && read_text(*msg, "typ") == "groesse") {
        // Returns without the push that the other panel messages end with.
        set_panel_height(read_h(*msg));
        return {Result::Kind::Handled, {}};
    }
    // The label comes from the window the message came from: a page cannot speak for another.
    std::thread(page_message_thread, std::move(command.label), std::move(*msg)).detach();
    return {Result::Kind::Handled, {}};
}

void page_message_thread(std::string fenster, json msg)
{
    platform::name_this_thread(PAGE_MESSAGE_THREAD_NAME);
    handle_page_message(fenster, msg);
}

void handle_page_message(std::string_view fenster, const json& msg)
{
    const std::string typ = read_text(msg, "typ");
    // "website" is taken from any window; only the panel is hidden afterwards.
    if (typ == "website") {
        open_url(MAKER_WEBSITE);
        if (fenster == PANEL_WINDOW)
            hide_panel();
        return;
    }
    // Other labels, and about-window messages other than "bereit", are ignored.
    if (fenster == PANEL_WINDOW)
        handle_panel_message(typ, msg);
    else if (fenster == APIKEY_WINDOW)
        handle_apikey_message(typ, msg);
    else if (fenster == ABOUT_WINDOW && typ == "bereit")
        eval_in_window(ABOUT_WINDOW, about_init_script());
}

}  // namespace qw
