#include "core/meeting/meeting.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <expected>

#include "core/capture/recorder.h"
#include "core/capture/sound_cues.h"
#include "core/capture/wav.h"
#include "core/data/log.h"
#include "platform/data_paths.h"

namespace qw {

namespace {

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

// Wall-clock start = now minus the monotonic recording time, so a clock change during the
// meeting does not shift the file name.
std::chrono::system_clock::time_point meeting_start_time(AppState& state)
{
    const auto now = std::chrono::system_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - recording_start_instant(state.meeting_recorder);
    if (elapsed < std::chrono::steady_clock::duration::zero())
        elapsed = std::chrono::steady_clock::duration::zero();
    const auto since_epoch = now.time_since_epoch();
    const auto elapsed_system = std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
    return elapsed_system > since_epoch ? now : now - elapsed_system;
}

// Ends the meeting recording and publishes a long enough one as the pending meeting, in one
// step under the pending meeting's lock. Nothing when no meeting was recording.
std::shared_ptr<MeetingRecording> take_meeting(AppState& state)
{
    const auto start_time = meeting_start_time(state);
    std::lock_guard lock(state.pending_meeting_mutex);
    auto samples = take_recording(state.meeting_recorder);
    if (!samples || samples->size() < MIN_MEETING_SAMPLES)
        return nullptr;
    state.pending_meeting = std::make_shared<MeetingRecording>(std::move(*samples), start_time);
    return state.pending_meeting;
}

void stop_meeting(AppState& state)
{
    auto meeting = take_meeting(state);
    play_cue("Pop");
    if (!meeting) {
        set_meeting_state(state, MeetingState::Aus);
        return;
    }
    set_meeting_state(state, MeetingState::Schreibt);
    if (state.job_sender)
        state.job_sender->send(MeetingJob{std::move(meeting)});
}

// Replaces the file with the bytes; the system's error text when that fails.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return std::unexpected(std::string(std::strerror(errno)));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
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

struct MeetingPaths {
    std::filesystem::path wav;
    std::filesystem::path text;
};

// The meeting's two files in the meeting folder, which is created here (a failure shows when
// a file is written).
MeetingPaths meeting_paths(std::chrono::system_clock::time_point start_time)
{
    const std::filesystem::path folder = meeting_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string base = meeting_base_name(start_time);
    return {folder / (base + ".wav"), folder / (base + ".txt")};
}

// Under the meeting's files lock: writes the WAV file unless that was done already.
void write_meeting_audio(MeetingRecording& meeting, const std::filesystem::path& path)
{
    if (meeting.wav_done)
        return;
    const auto wav = encode_wav(meeting.samples);
    write_meeting_file(path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    // Also after a failure, which is logged: a second try would meet the same folder.
    meeting.wav_done = true;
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
    MeetingRecording& meeting = *job.recording;
    std::string language;
    {
        std::lock_guard lock(state.settings_mutex);
        language = state.settings.sprache;
    }

    // The audio goes to disk before the transcription, which takes minutes for a long meeting:
    // an application that ends meanwhile must not lose it.
    const MeetingPaths paths = meeting_paths(meeting.start_time);
    {
        std::lock_guard files(meeting.files_mutex);
        if (meeting.ending)
            return;
        write_meeting_audio(meeting, paths.wav);
    }

    std::string text;
    auto transcript = services.transcribe(meeting.samples, language, TranscriptionLength::Meeting);
    if (transcript)
        text = services.clean_text(*transcript);  // meetings are always cleaned, never sent online
    else
        log_line("Meeting-Abschrift fehlgeschlagen: " + transcript.error());
    if (text.empty())
        text = NO_TEXT_PLACEHOLDER;

    {
        std::lock_guard files(meeting.files_mutex);
        if (meeting.ending)
            return;  // the exit kept the audio; there is no transcript then
        write_meeting_file(paths.text, meeting_text_file(text, meeting.samples.size(), meeting.start_time));
    }
    services.open_path(paths.text);

    log_line("Meeting abgeschrieben (" + std::to_string(meeting.samples.size() / 16'000) + " s).");
    {
        std::lock_guard lock(state.pending_meeting_mutex);
        if (state.pending_meeting == job.recording)
            state.pending_meeting.reset();
    }
    set_meeting_state(state, MeetingState::Aus);
    invalidate_panel(state);
}

void save_meeting_before_exit()
{
    AppState* state = app_state();
    if (state == nullptr)
        return;
    // A meeting still recording ends here; one already stopped waits for its transcript.
    std::shared_ptr<MeetingRecording> meeting = take_meeting(*state);
    if (!meeting) {
        std::lock_guard lock(state->pending_meeting_mutex);
        meeting = state->pending_meeting;
    }
    if (!meeting)
        return;
    // Waits while the worker writes one of the files; never for the transcription.
    std::lock_guard files(meeting->files_mutex);
    meeting->ending = true;
    if (meeting->wav_done)
        return;
    write_meeting_audio(*meeting, meeting_paths(meeting->start_time).wav);
    log_line("Meeting-Ton beim Beenden gespeichert (" + std::to_string(meeting->samples.size() / 16'000) +
             " s, ohne Abschrift).");
}

}  // namespace qw
