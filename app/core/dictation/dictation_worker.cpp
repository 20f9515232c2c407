/*
 * Runs the recording jobs that reach a worker thread through a JobChannel, one after another:
 * meeting jobs go to the meeting code, and dictation jobs are turned into text and delivered. A
 * dictation is dropped when it is too short or too quiet. Otherwise it sets busy, copies the
 * settings it needs under settings_mutex, transcribes through WorkerServices, and optionally
 * cleans and corrects the text. It then pastes or copies the text, prepends it to the history and
 * saves. Each path that sets busy clears it again through end_dictation, which also asks for the
 * panel to be redrawn.
 */
#include "core/dictation/dictation_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <charconv>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "core/data/log.h"
#include "core/data/settings.h"
#include "core/meeting/meeting.h"
#include "core/thread_names.h"
#include "platform/thread_name.h"

namespace qw {

namespace {

// Letters and every kind of number count; an invalid byte sequence, which U8_NEXT reports as a
// negative value, does not.
bool is_alphanumeric(UChar32 c)
{
    if (c < 0)
        return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Unicode scalar values; an invalid byte counts as one.
std::size_t count_characters(std::string_view text)
{
    // U8_NEXT moves offset past one code point, or past at least one bad byte, so the loop always
    // advances; "é" stored in two bytes counts as 1.
    std::size_t count = 0;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        UChar32 c;
        U8_NEXT(text.data(), offset, length, c);
        ++count;
    }
    return count;
}

// With a point whatever the process locale says (GTK switches it to the user's).
std::string one_decimal(float value)
{
    char buffer[64];
    // Fixed notation with one decimal: 12.34 seconds becomes "12.3".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

void end_dictation(AppState& state)
{
    // Busy is cleared before the redraw is requested, so the redraw already sees it false.
    state.busy.store(false);
    invalidate_panel(state);
}

void process_dictation(AppState& state, DictationJob job, const WorkerServices& services)
{
    const std::span<const float> samples = job.samples;
    // Too-short recordings are dropped silently, before busy is set, so nothing needs undoing.
    if (samples.size() < MIN_DICTATION_SAMPLES)
        return;
    if (recording_level(samples) < SILENCE_THRESHOLD) {
        log_line("Diktat verworfen (kein Ton).");
        return;
    }

    // From here on, every return passes through end_dictation, so busy does not stay set.
    state.busy.exchange(true);
    const auto started = std::chrono::steady_clock::now();

    // The job keeps the values it started with, whatever the user changes meanwhile.
    std::string language;
    bool correct = true;
    bool insert = true;
    {
        std::lock_guard lock(state.settings_mutex);
        language = state.settings.sprache;
        correct = state.settings.korrektur;
        insert = state.settings.einfuegen;
    }

    auto transcript = services.transcribe(samples, language, TranscriptionLength::Dictation);
    if (!transcript) {
        log_line("Fehler bei der Verarbeitung (App läuft weiter): " + transcript.error());
        end_dictation(state);
        return;
    }
    if (transcript->empty() || is_no_text(*transcript)) {
        log_line("Kein Text erkannt.");
        end_dictation(state);
        return;
    }

    std::string text;
    // Online correction needs a non-empty cleaned text and a key; otherwise the cleaned text is
    // used as it is.
    if (correct) {
        std::string api_key;
        {
            // The key is copied so that the network call runs without holding api_key_mutex.
            std::lock_guard lock(state.api_key_mutex);
            api_key = state.api_key;
        }
        text = services.clean_text(*transcript);
        if (!text.empty() && !api_key.empty())
            text = services.correct_online(text, api_key);
    } else {
        text = std::move(*transcript);
    }

    if (insert)
        services.paste_text(text);
    else
        services.set_clipboard_text(text);

    {
        // Held through the save and the log line, so a settings change waits for the history.
        std::lock_guard lock(state.settings_mutex);
        auto& history = state.settings.verlauf;
        // Newest first, as Cfg::verlauf requires; the time stamps are taken after delivery.
        history.insert(history.begin(), Eintrag{text, format_now("%H:%M"), format_now("%Y-%m-%d")});
        // When HISTORY_LIMIT entries are already stored, the new one pushes the oldest out.
        if (history.size() > HISTORY_LIMIT)
            history.resize(HISTORY_LIMIT);
        save_settings(state.settings);

        // Measured from before transcription, so the logged time covers recognition, correction,
        // delivery and the save.
        const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
        log_line("Diktat fertig in " + one_decimal(elapsed.count()) + "s (" +
                 std::to_string(count_characters(text)) + " Zeichen).");
    }
    end_dictation(state);
}

}  // namespace

float recording_level(std::span<const float> samples)
{
    if (samples.empty())
        return 0.0f;
    float sum = 0.0f;
    for (float sample : samples)
        sum += sample * sample;
    // Root mean square, scaled by LEVEL_FACTOR and capped at 1: a steady signal of ±0.1 has an RMS
    // of 0.1 before scaling.
    return std::min(1.0f, LEVEL_FACTOR * std::sqrt(sum / static_cast<float>(samples.size())));
}

// Trims everything before the first and after the last alphanumeric character, so "  Danke." gives
// "danke"; lowercasing in the root locale keeps the key independent of the user's locale.
std::string hallucination_key(std::string_view transcript)
{
    const auto length = static_cast<int32_t>(transcript.size());
    int32_t first = -1;  // byte offset of the first alphanumeric character
    int32_t end = 0;     // byte offset just past the last one
    int32_t offset = 0;
    while (offset < length) {
        const int32_t at = offset;
        UChar32 c;
        U8_NEXT(transcript.data(), offset, length, c);
        if (!is_alphanumeric(c))
            continue;
        if (first < 0)
            first = at;
        end = offset;
    }
    if (first < 0)
        return {};

    const auto core = transcript.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(core.data(), static_cast<int32_t>(core.size())));
    text.toLower(icu::Locale::getRoot());
    std::string key;
    text.toUTF8String(key);
    return key;
}

bool is_no_text(std::string_view transcript)
{
    const std::string key = hallucination_key(transcript);
    // A transcript with no letter or digit at all, such as "...", counts as no text.
    if (key.empty())
        return true;
    return std::ranges::any_of(HALLUCINATION_PHRASES, [&](std::string_view phrase) {
        // A key also matches when it starts with a phrase and is shorter than that phrase plus
        // HALLUCINATION_SLACK_BYTES bytes.
        return key == phrase || (key.starts_with(phrase) && key.size() < phrase.size() + HALLUCINATION_SLACK_BYTES);
    });
}

void process_job(AppState& state, RecordingJob job, const WorkerServices& services)
{
    // A meeting job is handed off whole; any other job is taken as a DictationJob.
    if (auto* meeting = std::get_if<MeetingJob>(&job)) {
        process_meeting_job(state, std::move(*meeting), services);
        return;
    }
    process_dictation(state, std::move(std::get<DictationJob>(job)), services);
}

void run_dictation_worker(JobChannel& jobs, AppState& state, const WorkerServices& services)
{
    // Jobs run strictly one after another until receive yields nothing.
    while (auto job = jobs.receive())
        process_job(state, std::move(*job), services);
}

void run_dictation_worker(JobChannel& jobs)
{
    AppState* state = app_state();
    // Without AppState there is nothing to work on, so the worker logs and ends without reading
    // any job.
    if (state == nullptr) {
        log_line("Diktat-Verarbeitung ohne Zustand gestartet.");
        return;
    }
    run_dictation_worker(jobs, *state, default_worker_services());
}

void dictation_worker_thread(std::shared_ptr<JobChannel> jobs)
{
    // The shared_ptr keeps the channel alive for as long as this thread uses it.
    platform::name_this_thread(DICTATION_WORKER_THREAD_NAME);
    run_dictation_worker(*jobs);
}

}  // namespace qw
