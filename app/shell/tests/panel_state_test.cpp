// The panel state: which status row wins, the meeting card, the correction line, the history
// items with their day labels, and the exact compact text the page receives.
#include <gtest/gtest.h>

#include "core/capture/recorder.h"
#include "shell/panel_state.h"

namespace qw {
namespace {

using nlohmann::json;

// Baseline for every test: a ready engine and fixed today and yesterday dates, so day labels never
// depend on the clock. With nothing else set, the status resolves to the idle row.
PanelInputs ready_inputs()
{
    PanelInputs in;
    in.engine.ready = true;
    in.today = "2026-03-07";
    in.yesterday = "2026-03-06";
    return in;
}

// Pins the whole serialised text: keys in alphabetical order at every level and no spaces. Quotes
// are escaped, while non-ASCII such as ü, ß and ⇧ and the no-break space are written as raw UTF-8.
TEST(PanelState, FullStateIsWrittenCompactWithSortedKeys)
{
    PanelInputs in = ready_inputs();
    in.settings.taste = "shift_rechts";
    in.settings.sprache = "en";
    in.settings.einfuegen = false;
    in.has_api_key = true;
    // The first entry is dated today, and its newline turns into a space, giving "Heute 14:05".
    // The second is neither today nor yesterday, so it gets day.month. before the time, "01.03.
    // 09:15".
    in.settings.verlauf = {{"Hallo \"Welt\"\nzweite Zeile", "14:05", "2026-03-07"}, {"Grüße", "09:15", "2025-03-01"}};
    // korrektur is left at its default, which the expected text shows as true. With an API key
    // present, the correction line gains the "Profi mit Claude" suffix after a no-break space.
    EXPECT_EQ(panel_state_text(panel_state_from(in)),
              R"j({"aufnahme":false,"einfuegen":false,"korrektur":true,)j"
              R"j("korrekturUnter":"Automatisch beim Einfügen)j" "\u00a0" R"j(· Profi mit Claude","kurzbefehl":"⇧ rechts halten",)j"
              R"j("meeting":{"gesperrt":false,"knopf":"Start","laeuft":false,"titel":"Meeting aufnehmen",)j"
              R"j("unter":"Speichert Text + Ton in Dokumente › Quenlo Whisper"},"sprache":"en","status":"Bereit",)j"
              R"j("statusUnter":"Taste halten, sprechen, loslassen","taste":"shift_rechts","tasteKappe":"⇧",)j"
              R"j("tasten":[{"id":"control_rechts","name":"Strg rechts"},{"id":"control_links","name":"Strg links"},)j"
              R"j({"id":"shift_rechts","name":"⇧ Umschalt rechts"},{"id":"alt_rechts","name":"Alt Gr (Alt rechts)"}],)j"
              R"j("verlauf":[{"text":"Hallo \"Welt\" zweite Zeile","zeit":"Heute 14:05"},)j"
              R"j({"text":"Grüße","zeit":"01.03. 09:15"}],"version":"1.0.0"})j");
}

// One row of the status table: prepare changes a fresh ready baseline, and name is streamed with
// any failure to tell the rows apart.
struct StatusCase {
    const char* name;
    void (*prepare)(PanelInputs&);
    const char* status;
    const char* unter;
};

TEST(PanelState, FirstMatchingStatusRowWins)
{
    const StatusCase cases[] = {
        {"engine failed during a meeting", [](PanelInputs& in) { in.engine.last_error = "x"; in.meeting = MeetingState::Laeuft; },
         "Spracherkennung fehlt", "Hier klicken zum erneut Versuchen"},
        {"download at 42 %", [](PanelInputs& in) { in.engine.ready = false; in.engine.download_progress = 0.4237f; },
         "Sprachmodell wird geladen", "Einmalig, ca. 550 MB\u00a0· 42 %"},
        {"download at 0 %", [](PanelInputs& in) { in.engine.ready = false; in.engine.download_progress = 0.0f; },
         "Sprachmodell wird geladen", "Einmalig, ca. 550 MB\u00a0· 0 %"},
        {"download at 99.9 %", [](PanelInputs& in) { in.engine.ready = false; in.engine.download_progress = 0.999f; },
         "Sprachmodell wird geladen", "Einmalig, ca. 550 MB\u00a0· 99 %"},
        {"negative progress reads 0", [](PanelInputs& in) { in.engine.ready = false; in.engine.download_progress = -0.5f; },
         "Sprachmodell wird geladen", "Einmalig, ca. 550 MB\u00a0· 0 %"},
        {"download finished, engine starting", [](PanelInputs& in) { in.engine.ready = false; in.engine.download_progress = 1.0f; },
         "Wird gestartet\u00a0…", "Spracherkennung wird geladen"},
        {"not ready, no download", [](PanelInputs& in) { in.engine.ready = false; },
         "Wird gestartet\u00a0…", "Spracherkennung wird geladen"},
        {"microphone beats a transcribing meeting", [](PanelInputs& in) { in.microphone_error = true; in.meeting = MeetingState::Schreibt; },
         "Mikrofon nicht erreichbar", "Hier klicken: Toneinstellungen öffnen"},
        {"meeting being transcribed", [](PanelInputs& in) { in.meeting = MeetingState::Schreibt; in.recording = true; },
         "Meeting wird abgeschrieben", "Diktat ist gleich wieder bereit"},
        {"meeting running", [](PanelInputs& in) { in.meeting = MeetingState::Laeuft; in.busy = true; },
         "Meeting läuft", "Diktat pausiert während der Aufnahme"},
        {"recording beats busy", [](PanelInputs& in) { in.recording = true; in.busy = true; },
         "Hört zu\u00a0…", "Loslassen zum Einfügen"},
        {"busy", [](PanelInputs& in) { in.busy = true; }, "Schreibt\u00a0…", "Text wird eingefügt"},
        {"idle", [](PanelInputs&) {}, "Bereit", "Taste halten, sprechen, loslassen"},
    };
    // Each row starts from its own copy of the baseline, so no row's changes leak into the next.
    for (const StatusCase& c : cases) {
        PanelInputs in = ready_inputs();
        c.prepare(in);
        const json state = panel_state_from(in);
        EXPECT_EQ(state["status"], c.status) << c.name;
        EXPECT_EQ(state["statusUnter"], c.unter) << c.name;
    }
}

// The card's lock follows engine readiness, yet once a meeting runs, an engine error set below
// does not lock it.
TEST(PanelState, MeetingCardFollowsTheMeetingNotTheStatus)
{
    PanelInputs in = ready_inputs();
    in.engine.ready = false;
    EXPECT_EQ(panel_state_from(in)["meeting"]["gesperrt"], true) << "no meeting start before the engine is ready";

    in.engine.last_error = "kaputt";
    in.meeting = MeetingState::Laeuft;
    // Elapsed time is minutes:seconds, with minutes never folded into hours: 75*60+3 = 4503 s
    // gives 75:03, 360000 s gives 6000:00, and negative time reads 00:00.
    for (const auto& [seconds, title] : std::vector<std::pair<long long, std::string>>{
             {5, "Meeting läuft\u00a0· 00:05"}, {75 * 60 + 3, "Meeting läuft\u00a0· 75:03"}, {-4, "Meeting läuft\u00a0· 00:00"},
             {100 * 3600, "Meeting läuft\u00a0· 6000:00"}}) {
        in.meeting_elapsed = std::chrono::seconds(seconds);
        const json card = panel_state_from(in)["meeting"];
        EXPECT_EQ(card, json({{"gesperrt", false}, {"knopf", "Stopp"}, {"laeuft", true}, {"titel", title},
                              {"unter", "Stopp beendet die Aufnahme und schreibt alles ab"}}));
    }
    // While the meeting is transcribed, the card stays marked as running but is locked, and its
    // button shows only an ellipsis.
    in.meeting = MeetingState::Schreibt;
    EXPECT_EQ(panel_state_from(in)["meeting"],
              json({{"gesperrt", true}, {"knopf", "…"}, {"laeuft", true}, {"titel", "Meeting wird abgeschrieben\u00a0…"},
                    {"unter", "Das kann ein paar Minuten dauern"}}));
}

// Switched off, the correction line reads as off even with a key. Switched on without a key, it
// lacks the Claude suffix.
TEST(PanelState, CorrectionLineAndUnknownKey)
{
    PanelInputs in = ready_inputs();
    in.has_api_key = true;
    in.settings.korrektur = false;
    EXPECT_EQ(panel_state_from(in)["korrekturUnter"], "Aus – Text wie gesprochen");
    in.settings.korrektur = true;
    in.has_api_key = false;
    EXPECT_EQ(panel_state_from(in)["korrekturUnter"], "Automatisch beim Einfügen");

    // A key id the panel does not know falls back to the right control key, in id, key cap and
    // shortcut text alike.
    in.settings.taste = "f13";
    const json state = panel_state_from(in);
    EXPECT_EQ(state["taste"], "control_rechts");
    EXPECT_EQ(state["tasteKappe"], "Strg");
    EXPECT_EQ(state["kurzbefehl"], "Strg rechts halten");
}

// An empty date or today's date maps to Heute and yesterday's to Gestern. Any other string split
// at dashes into exactly three fields becomes third.second., with the first field dropped and no
// check for digits: "a-b-c" gives "c.b." and "--" gives "..". Other shapes give an empty label.
TEST(PanelState, HistoryItemsKeepTheirPositionsAndLabelTheirDays)
{
    const std::pair<const char*, const char*> labels[] = {
        {"", "Heute"}, {"2026-03-07", "Heute"}, {"2026-03-06", "Gestern"}, {"2025-12-31", "31.12."},
        {"31.12.2024", ""}, {"2025-1-2-3", ""}, {"a-b-c", "c.b."}, {"--", ".."},
    };
    for (const auto& [datum, label] : labels)
        EXPECT_EQ(day_label(datum, "2026-03-07", "2026-03-06"), label) << datum;

    PanelInputs in = ready_inputs();
    // Entries keep their order. An empty label leaves only the time and an empty time only the
    // label. Only the line feed becomes a space, so "c\r\nd" keeps its carriage return.
    in.settings.verlauf = {{"a\nb", "14:05", ""}, {"c\r\nd", "09:15", "31.12.2024"}, {"e", "", "2026-03-06"}};
    EXPECT_EQ(panel_state_from(in)["verlauf"],
              json::parse(R"j([{"text":"a b","zeit":"Heute 14:05"},{"text":"c\r d","zeit":"09:15"},{"text":"e","zeit":"Gestern"}])j"));
    // No history still yields an empty array rather than null or a missing key.
    in.settings.verlauf.clear();
    EXPECT_EQ(panel_state_from(in)["verlauf"], json::array());
}

// 0xC3 is a UTF-8 lead byte with no continuation byte after it. Serialising must still succeed,
// and the text is expected to carry U+FFFD (EF BF BD) in its place.
TEST(PanelState, TextWithBrokenUtf8StillSerialises)
{
    PanelInputs in = ready_inputs();
    in.settings.verlauf = {{std::string("kaputt \xC3"), "10:00", ""}};
    const std::string text = panel_state_text(panel_state_from(in));
    EXPECT_NE(text.find("kaputt \xEF\xBF\xBD"), std::string::npos) << text;
}

// build_panel_state reads the application record: a stored API key turns on the Claude suffix, yet
// the key string itself must appear nowhere in the serialised text.
TEST(PanelState, BuiltFromTheApplicationRecord)
{
    AppState state;
    state.settings.korrektur = true;
    state.api_key = "sk-geheim";
    state.engine_status.ready = true;
    state.settings.verlauf = {{"jetzt", "12:00", ""}};
    const json built = build_panel_state(state);
    EXPECT_EQ(built["status"], "Bereit");
    EXPECT_EQ(built["korrekturUnter"], "Automatisch beim Einfügen\u00a0· Profi mit Claude");
    EXPECT_EQ(built["verlauf"][0]["zeit"], "Heute 12:00");
    EXPECT_EQ(panel_state_text(built).find("sk-geheim"), std::string::npos) << "the key itself is never sent";

    state.meeting_state = MeetingState::Laeuft;
    {
        // The capture state is shared with the recorder, so it is written here only under the
        // capture mutex.
        std::lock_guard lock(state.meeting_recorder.capture->mutex);
        state.meeting_recorder.capture->state.recording = true;
        // With a start 65 s ago, the title is expected to read 01:05, so the little time spent
        // since then does not show.
        state.meeting_recorder.capture->state.start_instant = std::chrono::steady_clock::now() - std::chrono::seconds(65);
    }
    EXPECT_EQ(build_panel_state(state)["meeting"]["titel"], "Meeting läuft\u00a0· 01:05");
}

}  // namespace
}  // namespace qw
