/*
 * Turns the application state into the JSON object that the panel page renders. build_panel_state
 * snapshots AppState into PanelInputs under its mutexes. panel_state_from then derives the status
 * line, meeting card, correction subtitle, key list and history from those inputs, and
 * panel_state_text serialises the result for push_panel_state to compare and send.
 * panel_state_from depends only on its inputs, so the same inputs give the same JSON.
 */
#include "shell/panel_state.h"

#include <cmath>
#include <ctime>
#include <cstdio>
#include <vector>

#include "core/capture/push_to_talk.h"
#include "core/capture/recorder.h"
#include "core/data/api_key.h"
#include "core/data/log.h"
#include "core/product.h"

namespace qw {

namespace {

using nlohmann::json;

struct StatusRow {
    std::string status;
    std::string unter;
};

// "p × 100" in single precision, the fraction dropped; negative and NaN give 0.
unsigned percent(float progress)
{
    // 0.456 gives 45.6 and then 45; a NaN fails the comparison and gives 0.
    const float value = progress * 100.0f;
    if (!(value > 0.0f))
        return 0;
    return static_cast<unsigned>(value);
}

StatusRow status_row(const PanelInputs& in)
{
    // The first matching case wins: an engine error, then a download below 100 %, then an engine
    // still starting, then the microphone, the meeting, recording and busy. A running meeting thus
    // outranks a dictation recording.
    if (in.engine.last_error)
        return {"Spracherkennung fehlt", "Hier klicken zum erneut Versuchen"};
    if (!in.engine.ready && in.engine.download_progress && *in.engine.download_progress < 1.0f)
        return {"Sprachmodell wird geladen",
                "Einmalig, ca. 550 MB\u00a0· " + std::to_string(percent(*in.engine.download_progress)) + " %"};
    if (!in.engine.ready)
        return {"Wird gestartet\u00a0…", "Spracherkennung wird geladen"};
    if (in.microphone_error)
        return {"Mikrofon nicht erreichbar", "Hier klicken: Toneinstellungen öffnen"};
    if (in.meeting == MeetingState::Schreibt)
        return {"Meeting wird abgeschrieben", "Diktat ist gleich wieder bereit"};
    if (in.meeting == MeetingState::Laeuft)
        return {"Meeting läuft", "Diktat pausiert während der Aufnahme"};
    if (in.recording)
        return {"Hört zu\u00a0…", "Loslassen zum Einfügen"};
    if (in.busy)
        return {"Schreibt\u00a0…", "Text wird eingefügt"};
    return {"Bereit", "Taste halten, sprechen, loslassen"};
}

// At least two digits, zero-padded; more when the number needs them.
std::string two_digits(long long number)
{
    // 5 gives "05" and 125 gives "125"; 24 bytes hold any long long with its sign and terminator.
    char buffer[24];
    return std::string(buffer, static_cast<std::size_t>(std::snprintf(buffer, sizeof buffer, "%02lld", number)));
}

json meeting_card(const PanelInputs& in)
{
    switch (in.meeting) {
    case MeetingState::Laeuft: {
        // A negative elapsed time shows as 00:00; 125 s shows as 02:05.
        const long long seconds = std::max<long long>(0, in.meeting_elapsed.count());
        return {{"gesperrt", false},
                {"knopf", "Stopp"},
                {"laeuft", true},
                {"titel", "Meeting läuft\u00a0· " + two_digits(seconds / 60) + ":" + two_digits(seconds % 60)},
                {"unter", "Stopp beendet die Aufnahme und schreibt alles ab"}};
    }
    case MeetingState::Schreibt:
        return {{"gesperrt", true},
                {"knopf", "…"},
                {"laeuft", true},
                {"titel", "Meeting wird abgeschrieben\u00a0…"},
                {"unter", "Das kann ein paar Minuten dauern"}};
    case MeetingState::Aus:
        break;
    }
    // With no meeting, Start stays locked while the engine is not ready.
    return {{"gesperrt", !in.engine.ready},
            {"knopf", "Start"},
            {"laeuft", false},
            {"titel", "Meeting aufnehmen"},
            {"unter", "Speichert Text + Ton in Dokumente › Quenlo Whisper"}};
}

std::string korrektur_unter(const PanelInputs& in)
{
    if (!in.settings.korrektur)
        return "Aus – Text wie gesprochen";
    if (in.has_api_key)
        return "Automatisch beim Einfügen\u00a0· Profi mit Claude";
    return "Automatisch beim Einfügen";
}

std::vector<std::string> split_at_dashes(std::string_view text)
{
    // "a-b-c" gives a, b, c; "a--b" gives a, an empty part, b; text without a dash gives itself
    // alone.
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dash = text.find('-', begin);
        parts.emplace_back(text.substr(begin, dash == std::string_view::npos ? std::string_view::npos : dash - begin));
        if (dash == std::string_view::npos)
            return parts;
        begin = dash + 1;
    }
}

json history(const PanelInputs& in)
{
    json items = json::array();
    for (const Eintrag& entry : in.settings.verlauf) {
        std::string text = entry.text;
        // Line breaks become spaces, so the entry's text carries none into the list.
        for (char& c : text) {
            if (c == '\n')
                c = ' ';
        }
        const std::string label = day_label(entry.datum, in.today, in.yesterday);
        // With an empty label, the leading space is trimmed away and the time stands alone.
        items.push_back({{"text", std::move(text)}, {"zeit", trim_unicode_whitespace(label + " " + entry.zeit)}});
    }
    return items;
}

std::string local_date(std::time_t when)
{
    std::tm local{};
    // A failed conversion gives an empty string.
    if (::localtime_r(&when, &local) == nullptr)
        return {};
    char buffer[32];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local));
}

}  // namespace

std::string day_label(std::string_view datum, std::string_view today, std::string_view yesterday)
{
    // An entry without a date counts as today.
    if (datum.empty() || datum == today)
        return "Heute";
    if (datum == yesterday)
        return "Gestern";
    const auto parts = split_at_dashes(datum);
    // A date of three dash-separated parts shows as day.month.; any other shape gives an empty
    // label.
    if (parts.size() == 3)
        return parts[2] + "." + parts[1] + ".";
    return "";
}

json panel_state_from(const PanelInputs& in)
{
    const PushToTalkKey key = find_push_to_talk_key(in.settings.taste);
    json keys = json::array();
    // The page gets the full list of keys to choose from, next to the chosen one.
    for (const PushToTalkKey& row : PUSH_TO_TALK_KEYS)
        keys.push_back({{"id", row.key_id}, {"name", row.menu_label}});
    const StatusRow row = status_row(in);
    return {
        {"aufnahme", in.recording},
        {"einfuegen", in.settings.einfuegen},
        {"korrektur", in.settings.korrektur},
        {"korrekturUnter", korrektur_unter(in)},
        {"kurzbefehl", key.hold_text},
        {"meeting", meeting_card(in)},
        {"sprache", in.settings.sprache},
        {"status", row.status},
        {"statusUnter", row.unter},
        {"taste", key.key_id},
        {"tasteKappe", key.key_cap},
        {"tasten", std::move(keys)},
        {"verlauf", history(in)},
        {"version", PRODUCT_VERSION},
    };
}

json build_panel_state(AppState& state)
{
    PanelInputs in;
    {
        std::lock_guard lock(state.settings_mutex);
        // The settings are copied, so the rest is built without holding settings_mutex.
        in.settings = state.settings;
    }
    in.busy = state.busy.load();
    in.microphone_error = state.microphone_error.load();

    // Held to the end: no code may take this lock while it holds one of those taken inside.
    std::lock_guard engine_lock(state.engine_status_mutex);
    in.engine = state.engine_status;
    {
        std::lock_guard lock(state.meeting_state_mutex);
        in.meeting = state.meeting_state;
    }
    in.recording = is_recording(state.dictation_recorder);
    // Elapsed time is measured only for a running meeting; otherwise it is left as PanelInputs
    // holds it.
    if (in.meeting == MeetingState::Laeuft) {
        const auto elapsed = std::chrono::steady_clock::now() - recording_start_instant(state.meeting_recorder);
        in.meeting_elapsed = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    }
    // The key is consulted only when correction is on, the only case in which korrektur_unter uses
    // it.
    if (in.settings.korrektur) {
        std::lock_guard lock(state.api_key_mutex);
        in.has_api_key = !state.api_key.empty();
    }
    in.today = format_now("%Y-%m-%d");
    // Yesterday is taken as 86,400 seconds before now, converted to a local date.
    in.yesterday = local_date(std::time(nullptr) - 86'400);
    return panel_state_from(in);
}

std::string panel_state_text(const json& state)
{
    // The same compact, replace-on-invalid-UTF-8 form as the dialogs' init data, so equal states
    // give equal text.
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qw
