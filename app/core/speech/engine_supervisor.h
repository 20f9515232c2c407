// Supervision of the speech engine child: model download, choice of the engine build, start on
// a free loopback port, readiness, warm-up and restart after the engine died.
//
// Threads: start_engine_thread from any thread (UI, page messages); ensure_engine from the
// engine thread and the dictation worker; download_model only from the engine thread.
// EngineStatus lives in AppState (app_state()->engine_status under engine_status_mutex); while
// no AppState is published, status updates are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace qw {

inline constexpr const char* MODEL_FILE_NAME = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr const char* MODEL_FOLDER_NAME = "modell";
// Any HTTPS source of the same file serves; QUENLO_MODEL_URL overrides it (mirrors, tests).
inline constexpr const char* DEFAULT_MODEL_URL =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin";
inline constexpr const char* MODEL_URL_VARIABLE = "QUENLO_MODEL_URL";
// The folder the engine programs are taken from instead of the application's own folder.
inline constexpr const char* ENGINE_DIR_VARIABLE = "QUENLO_ENGINE_DIR";

inline constexpr std::uintmax_t MODEL_MIN_BYTES = 524'288'000;       // 500 MiB
inline constexpr std::uint64_t MODEL_SIZE_FALLBACK = 573'571'072;    // progress total without a usable length
inline constexpr std::size_t DOWNLOAD_BUFFER_BYTES = 1'048'576;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
inline constexpr std::chrono::seconds DOWNLOAD_CONNECT_TIMEOUT{20};
inline constexpr std::chrono::seconds DOWNLOAD_READ_TIMEOUT{60};
inline constexpr int DOWNLOAD_MAX_REDIRECTS = 5;

inline constexpr const char* ENGINE_AVX2_PROGRAM = "quenlo-whisper-engine-avx2";
inline constexpr const char* ENGINE_BASELINE_PROGRAM = "quenlo-whisper-engine";
inline constexpr unsigned short FALLBACK_ENGINE_PORT = 48217;
inline constexpr unsigned MIN_ENGINE_THREADS = 2;
inline constexpr unsigned MAX_ENGINE_THREADS = 8;
inline constexpr unsigned ENGINE_THREADS_UNKNOWN = 4;
inline constexpr std::chrono::milliseconds READINESS_INTERVAL{500};
inline constexpr std::chrono::seconds HEALTH_TIMEOUT{2};
inline constexpr std::chrono::seconds READINESS_LIMIT{300};
inline constexpr std::size_t WARM_UP_SAMPLES = 16'000;

// The running engine child and its loopback port.
struct EngineProcess {
    platform::ChildProcess child;
    std::uint16_t port = 0;
};

// The process-wide engine_process: empty = no engine known. Lock only for short checks, the
// clearing and the store; never across a start, a wait or a request.
struct EngineProcessSlot {
    std::mutex mutex;
    std::optional<EngineProcess> process;  // guarded by mutex
};
EngineProcessSlot& engine_process();

// Settings that tests (and only tests) change before the engine is used.
struct SupervisorSettings {
    std::optional<std::filesystem::path> engine_dir;  // unset: $QUENLO_ENGINE_DIR, else our own folder
    std::optional<std::string> model_url;             // unset: $QUENLO_MODEL_URL, else DEFAULT_MODEL_URL
    std::uintmax_t model_min_bytes = MODEL_MIN_BYTES;
    std::chrono::milliseconds readiness_limit = READINESS_LIMIT;
};
void configure_supervisor(SupervisorSettings settings);
[[nodiscard]] SupervisorSettings supervisor_settings();

// Shortcut for configure_supervisor with only the engine folder changed.
void set_engine_dir(std::optional<std::filesystem::path> folder);

// Starts speech_engine_thread unless one runs or the engine is ready; does not wait.
void start_engine_thread();

// Download if needed, start, warm up, record the outcome in EngineStatus, empty last_panel_json.
void speech_engine_thread();

// Makes sure an engine child runs: a stored child that has not exited is accepted as it is;
// otherwise a new one is started on a new port and must answer "/health" in time.
[[nodiscard]] std::expected<void, std::string> ensure_engine();

// data_dir() / "modell" / "ggml-large-v3-turbo-q5_0.bin"
[[nodiscard]] std::filesystem::path model_path();
// The model file exists and holds at least MODEL_MIN_BYTES.
[[nodiscard]] bool model_present();
// download_progress = 1.0
void mark_download_complete();
// The download step: streams the model to "<model>.bin.part" and renames it when complete.
[[nodiscard]] std::expected<void, std::string> download_model();

// The progress updates of the last download, as its own clock saw them: when it began measuring
// (the head of the response) and, for each update, when it measured the fraction it then stored.
struct DownloadProgressRecord {
    struct Update {
        std::chrono::steady_clock::time_point at;
        float fraction = 0.0f;
    };
    std::chrono::steady_clock::time_point measured_from;
    std::vector<Update> updates;
};
[[nodiscard]] DownloadProgressRecord last_download_progress();

// The address the model is downloaded from.
[[nodiscard]] std::string model_url();

// "Content-Length" as the progress total: an unsigned decimal number, "+" allowed; nullopt for
// anything else (also on overflow).
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The engine program for a processor with these features (AVX2, FMA and F16C all needed).
[[nodiscard]] const char* engine_program_name(bool avx2, bool fma, bool f16c);

// Logical processors clamped to MIN..MAX_ENGINE_THREADS (ENGINE_THREADS_UNKNOWN when 0).
[[nodiscard]] unsigned engine_thread_count(unsigned logical_processors);

}  // namespace qw
