/*
 * Moves the meeting recording through the states Aus, Laeuft and Schreibt and turns a stopped
 * meeting into two files. toggle_meeting starts the meeting recorder, or stops it and sends the
 * samples with their start time to the job channel. process_meeting_job then transcribes them,
 * writes a WAV and a transcript into the documents folder and sets the state back to Aus. Meeting
 * state, engine status and settings are read or written here only under their own AppState
 * mutexes.
 */
#include "core/meeting.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>

#include "core/log.h"
#include "core/recorder.h"
#include "core/sound_cues.h"
#include "core/wav.h"
#include "platform/data_paths.h"

namespace qw {

namespace {

// strftime returns 0 when the result does not fit the 64-byte buffer, which then yields an empty
// string; the patterns used here are far shorter.
std::string format_local(std::chrono::system_clock::time_point instant, const char* pattern)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

MeetingState read_meeting_state(AppState& state)
{
    std::lock_guard lock(state.meeting_state_mutex);
    return state.meeting_state;
}

void set_meeting_state(AppState& state, MeetingState value)
{
    std::lock_guard lock(state.meeting_state_mutex);
    state.meeting_state = value;
}

bool engine_ready(AppState& state)
{
    std::lock_guard lock(state.engine_status_mutex);
    return state.engine_status.ready;
}

// Does nothing while the engine is not ready or a dictation is being recorded, so this function
// never starts both recorders at once; a microphone that fails to open raises microphone_error and
// leaves the state unchanged.
void start_meeting(AppState& state)
{
    if (!engine_ready(state))
        return;
    if (is_recording(state.dictation_recorder))
        return;
    if (!start_recording(state.meeting_recorder)) {
        state.microphone_error.exchange(true);
        return;
    }
    set_meeting_state(state, MeetingState::Laeuft);
    play_cue("Tink");
    log_line("Meeting-Aufnahme gestartet.");
}

void stop_meeting(AppState& state)
{
    // Wall-clock start = now minus the monotonic recording time, so a clock change during the
    // meeting does not shift the file name.
    const auto now = std::chrono::system_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - recording_start_instant(state.meeting_recorder);
    if (elapsed < std::chrono::steady_clock::duration::zero())
        elapsed = std::chrono::steady_clock::duration::zero();
    const auto since_epoch = now.time_since_epoch();
    const auto elapsed_system = std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
    // Example: with 90 s recorded and a stop at 10:01:30, the start is 10:00:00. Negative elapsed
    // time is clamped to 0, and an elapsed time beyond the epoch offset falls back to now.
    const auto start_time = elapsed_system > since_epoch ? now : now - elapsed_system;

    auto samples = take_recording(state.meeting_recorder);
    // The cue sounds before the length check, so a stop is heard even when the recording is
    // dropped.
    play_cue("Pop");
    // A failed take or fewer than MIN_MEETING_SAMPLES samples returns straight to Aus with no job
    // and no files.
    if (!samples || samples->size() < MIN_MEETING_SAMPLES) {
        set_meeting_state(state, MeetingState::Aus);
        return;
    }
    // Schreibt is set before the job is sent, so a toggle during transcription is ignored until
    // the worker sets Aus.
    set_meeting_state(state, MeetingState::Schreibt);
    if (state.job_sender)
        state.job_sender->send(MeetingJob{std::move(*samples), start_time});
}

// Replaces the file with the bytes; the system's error text when that fails.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return std::unexpected(std::string(std::strerror(errno)));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // errno is saved before fclose, which may overwrite it; a write failure is reported in
    // preference to a close failure.
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written)
        return std::unexpected(std::string(std::strerror(write_error)));
    if (!closed)
        return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

// A meeting file that could not be written is lost; say so instead of staying silent.
void write_meeting_file(const std::filesystem::path& path, std::string_view bytes)
{
    if (auto written = write_bytes(path, bytes); !written)
        log_line("Meeting-Datei nicht gespeichert (" + path.string() + "): " + written.error());
}

}  // namespace

void toggle_meeting()
{
    AppState* state = app_state();
    if (state == nullptr)
        return;
    switch (read_meeting_state(*state)) {
    case MeetingState::Aus: start_meeting(*state); return;
    case MeetingState::Laeuft: stop_meeting(*state); return;
    case MeetingState::Schreibt: return;
    }
}

// Without a documents folder, the relative path resolves against the process's current directory.
std::filesystem::path meeting_folder()
{
    const std::filesystem::path product{std::string(PRODUCT_NAME)};
    // documents_dir already falls back to $HOME/Documents.
    if (auto documents = platform::documents_dir())
        return *documents / product;
    return std::filesystem::path("Documents") / product;
}

std::string meeting_base_name(std::chrono::system_clock::time_point start_time)
{
    return "Meeting " + format_local(start_time, "%Y-%m-%d %H-%M-%S");
}

std::string meeting_text_file(std::string_view transcript, std::size_t sample_count,
                              std::chrono::system_clock::time_point start_time)
{
    constexpr std::string_view crlf = "\r\n";
    std::string body;
    for (char c : transcript) {
        if (c == '\n')
            body += crlf;
        else
            body += c;
    }

    std::string text = "\xEF\xBB\xBF";
    text += "Meeting vom " + format_local(start_time, "%d.%m.%Y, %H:%M Uhr");
    text += crlf;
    // The divisors assume 16 000 samples a second, so 960 000 is one minute. Example: 1 000 000
    // samples give 1 Min. and 62 s, shown as 2 Sek.
    text += "Dauer: " + std::to_string(sample_count / 960'000) + " Min. " +
            std::to_string((sample_count / 16'000) % 60) + " Sek.";
    text += crlf;
    text += crlf;
    text += body;
    text += crlf;
    text += crlf;
    text += "\u2014";
    text += crlf;
    text += "Abgeschrieben mit ";
    text += PRODUCT_NAME;
    text += " \u00B7 ";
    text += COPYRIGHT_LINE;
    text += crlf;
    return text;
}

void process_meeting_job(AppState& state, MeetingJob job, const WorkerServices& services)
{
    // The language is copied under the settings lock, so the long transcription runs without
    // holding it.
    std::string language;
    {
        std::lock_guard lock(state.settings_mutex);
        language = state.settings.sprache;
    }

    std::string text;
    auto transcript = services.transcribe(job.samples, language, TranscriptionLength::Meeting);
    if (transcript)
        text = services.clean_text(*transcript);  // meetings are always cleaned, never sent online
    else
        log_line("Meeting-Abschrift fehlgeschlagen: " + transcript.error());
    // A failed or empty transcription still produces both files, with the placeholder as their
    // text, so the audio is kept.
    if (text.empty())
        text = NO_TEXT_PLACEHOLDER;

    const std::filesystem::path folder = meeting_folder();
    std::error_code ignored;
    // Errors are ignored here; if the folder is missing, each write below logs its own failure.
    std::filesystem::create_directories(folder, ignored);
    const std::string base = meeting_base_name(job.start_time);
    const std::filesystem::path wav_path = folder / (base + ".wav");
    const std::filesystem::path text_path = folder / (base + ".txt");

    const auto wav = encode_wav(job.samples);
    write_meeting_file(wav_path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    write_meeting_file(text_path, meeting_text_file(text, job.samples.size(), job.start_time));
    services.open_path(text_path);

    log_line("Meeting abgeschrieben (" + std::to_string(job.samples.size() / 16'000) + " s).");
    set_meeting_state(state, MeetingState::Aus);
    invalidate_panel(state);
}

}  // namespace qw
