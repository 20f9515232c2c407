/*
 * Starts and supervises the local speech-recognition server. start_engine_thread marks the status
 * as starting and runs speech_engine_thread detached. That thread downloads the model when it is
 * missing, calls ensure_engine, warms the engine with a silent transcription, and then records
 * either ready or the error. ensure_engine reuses a still-running child kept in the shared process
 * slot, or starts a new one and polls its /health address until it answers 200, exits, or the
 * readiness limit passes. Supervisor settings are a lock-guarded global that is copied out on
 * every read.
 */
#include "core/speech/engine_supervisor.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/data/log.h"
#include "core/http/http_client.h"
#include "core/speech/transcribe.h"
#include "core/thread_names.h"
#include "platform/cpu_features.h"
#include "platform/thread_name.h"

namespace qw {

namespace {

// Every reader gets a copy, so a later configure_supervisor does not change a value already taken.
std::mutex settings_mutex;
SupervisorSettings settings;  // guarded by settings_mutex

// The engine folder is taken from the first that applies: the configured engine_dir, then a
// non-empty ENGINE_DIR_VARIABLE, then the executable's own folder.
std::filesystem::path engine_folder()
{
    if (auto configured = supervisor_settings().engine_dir)
        return *configured;
    if (const char* variable = std::getenv(ENGINE_DIR_VARIABLE); variable && *variable)
        return variable;
    if (auto own = platform::own_executable_path())
        return own->parent_path();
    return {};  // the program is then looked up relative to the working folder
}

}  // namespace

EngineProcessSlot& engine_process()
{
    // The slot is created on first use and never destroyed, so it stays usable while static
    // objects are torn down at exit.
    static EngineProcessSlot* slot = new EngineProcessSlot;  // lives as long as the process
    return *slot;
}

void configure_supervisor(SupervisorSettings new_settings)
{
    std::lock_guard lock(settings_mutex);
    settings = std::move(new_settings);
}

SupervisorSettings supervisor_settings()
{
    std::lock_guard lock(settings_mutex);
    return settings;
}

void set_engine_dir(std::optional<std::filesystem::path> folder)
{
    std::lock_guard lock(settings_mutex);
    settings.engine_dir = std::move(folder);
}

const char* engine_program_name(bool avx2, bool fma, bool f16c)
{
    // The AVX2 build is chosen only when all three features are present. Otherwise the baseline
    // build is used.
    return avx2 && fma && f16c ? ENGINE_AVX2_PROGRAM : ENGINE_BASELINE_PROGRAM;
}

unsigned engine_thread_count(unsigned logical_processors)
{
    // A count of 0 means unknown and is replaced by ENGINE_THREADS_UNKNOWN. Any count outside the
    // bounds is then moved to the nearest bound.
    unsigned count = logical_processors == 0 ? ENGINE_THREADS_UNKNOWN : logical_processors;
    return std::clamp(count, MIN_ENGINE_THREADS, MAX_ENGINE_THREADS);
}

void start_engine_thread()
{
    AppState* state = app_state();
    if (!state)
        return;
    {
        std::lock_guard lock(state->engine_status_mutex);
        // While a start runs, or once the engine is ready, further calls do nothing. After a
        // failed start, starting is false again, so a new call retries.
        if (state->engine_status.starting || state->engine_status.ready)
            return;
        state->engine_status.starting = true;
        // Old error and progress are cleared so the panel shows only the new attempt.
        state->engine_status.last_error.reset();
        state->engine_status.download_progress.reset();
    }
    std::thread(speech_engine_thread).detach();
}

namespace {

std::expected<void, std::string> start_sequence(AppState& state)
{
    if (!model_present()) {
        log_line("Sprachmodell wird geladen …");
        {
            std::lock_guard lock(state.engine_status_mutex);
            // A present progress value of 0 marks a download in progress for the panel.
            state.engine_status.download_progress = 0.0f;
        }
        if (auto downloaded = download_model(); !downloaded)
            return downloaded;
        log_line("Sprachmodell geladen.");
    }
    {
        std::lock_guard lock(state.engine_status_mutex);
        // Progress is cleared on both paths, whether or not a download took place, before the
        // engine starts.
        state.engine_status.download_progress.reset();
    }
    if (auto engine = ensure_engine(); !engine)
        return engine;
    // The start counts as successful only if one transcription of silence also succeeds.
    std::vector<float> silence(WARM_UP_SAMPLES, 0.0f);
    if (auto warm_up = transcribe(silence, "de", TranscriptionLength::Dictation); !warm_up)
        return std::unexpected(warm_up.error());
    return {};
}

}  // namespace

void speech_engine_thread()
{
    platform::name_this_thread(SPEECH_ENGINE_THREAD_NAME);
    AppState* state = app_state();
    if (!state)
        return;
    auto outcome = start_sequence(*state);
    {
        std::lock_guard lock(state->engine_status_mutex);
        // starting is cleared in both outcomes, and ready is set only on success.
        state->engine_status.starting = false;
        if (outcome) {
            state->engine_status.ready = true;
            log_line("Spracherkennung bereit.");
        } else {
            state->engine_status.last_error = outcome.error();
            log_line("Spracherkennung konnte nicht geladen werden: " + outcome.error());
        }
    }
    invalidate_panel(*state);
}

std::expected<void, std::string> ensure_engine()
{
    EngineProcessSlot& slot = engine_process();
    {
        std::lock_guard lock(slot.mutex);
        // try_wait holding an empty result means the child is still running, so it is reused. A
        // finished child, or one whose state cannot be read, is dropped and replaced.
        if (slot.process) {
            auto exited = slot.process->child.try_wait();
            if (exited && !*exited)
                return {};
        }
    }
    {
        std::lock_guard lock(slot.mutex);
        slot.process.reset();
    }

    const platform::CpuFeatures cpu = platform::cpu_features();
    const char* program_name = engine_program_name(cpu.avx2, cpu.fma, cpu.f16c);
    const std::filesystem::path program = engine_folder() / program_name;
    // Links are followed: a link whose target is gone is as missing as no file at all.
    std::error_code exists_error;
    // A missing program fails before any port is reserved or process is started.
    if (!std::filesystem::exists(std::filesystem::status(program, exists_error)))
        return std::unexpected(program.string() + " fehlt");

    // The port stays reserved until the engine answers (or the start failed), so that nothing
    // else on the machine takes it in between and the engine's bind fails.
    const std::optional<platform::ReservedLoopbackPort> reserved = platform::ReservedLoopbackPort::reserve();
    // If no port can be reserved, FALLBACK_ENGINE_PORT is used without a reservation.
    const std::uint16_t port = reserved ? reserved->port() : FALLBACK_ENGINE_PORT;
    const unsigned threads = engine_thread_count(platform::logical_processor_count());

    // The host, port, thread count and model given here must match the health URL built below.
    auto child = platform::ChildProcess::start(program, {"-m", model_path().string(), "--host", "127.0.0.1", "--port",
                                                         std::to_string(port), "-t", std::to_string(threads), "-l", "de",
                                                         "-nt"});
    if (!child)
        return std::unexpected(child.error());

    log_line("Spracherkennung startet (" + program.filename().string() + ", Port " + std::to_string(port) + ", "
             + std::to_string(threads) + " Threads)");
    {
        std::lock_guard lock(slot.mutex);
        // The process is published in the slot before the readiness wait, so the loop below and
        // other threads can see it.
        slot.process = EngineProcess{std::move(*child), port};
    }

    // The limit is read once, so a change made during the wait does not move the deadline.
    const auto deadline = std::chrono::steady_clock::now() + supervisor_settings().readiness_limit;
    const std::string health_url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string("Spracherkennung antwortet nicht"));
        // The sleep comes before the first probe, so a ready engine is reported at least one
        // interval after it starts.
        std::this_thread::sleep_for(READINESS_INTERVAL);
        {
            std::lock_guard lock(slot.mutex);
            if (slot.process) {
                auto exited = slot.process->child.try_wait();
                // A child that has exited ends the wait at once with its status and empties the
                // slot. Reaching the deadline instead leaves the process in the slot.
                if (exited && *exited) {
                    std::string status = (*exited)->to_string();
                    slot.process.reset();
                    return std::unexpected("Spracherkennung beendet (" + status + ")");
                }
            }
        }
        http::Request probe;
        probe.url = health_url;
        probe.timeouts.total = HEALTH_TIMEOUT;
        auto answer = http::send(probe);
        // A failed request or any status other than 200 simply leads to the next try.
        if (answer && answer->status == 200)
            return {};
    }
}

}  // namespace qw
