/*
 * Starts and stops the headless core. create_app_state builds and publishes the single AppState.
 * start_headless_app then starts the UI thread, the detached dictation worker and hotkey poll
 * threads, and, if asked, the engine thread; if the UI thread fails, nothing after it starts.
 * stop_headless_app takes down the parts that touch the display and the sound server. The poller's
 * stop source and completion promise live at file scope, so stop_headless_app can stop the thread
 * that start_hotkey_poller launched and wait for it.
 */
#include "core/app_setup_headless.h"

#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/capture/recorder.h"
#include "core/data/api_key.h"
#include "core/data/settings.h"
#include "core/dictation/dictation_worker.h"
#include "core/speech/engine_supervisor.h"
#include "core/thread_names.h"
#include "platform/thread_name.h"
#include "platform/ui_thread.h"

namespace qw {

namespace {
std::stop_source hotkey_stop;
std::promise<void> hotkey_ended;
}  // namespace

AppState& create_app_state()
{
    auto record = std::make_unique<AppState>();
    record->job_sender = std::make_shared<JobChannel>();
    record->settings = load_settings();
    record->api_key = load_api_key();
    record->panel_hidden_at = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    // Only the first publish stores its record: on a later call this record is destroyed and the
    // one already published is returned.
    return publish_app_state(std::move(record));
}

void start_dictation_worker(AppState& state, std::optional<WorkerServices> services)
{
    // Without services, the plain thread body runs. The channel travels by shared_ptr, so it
    // outlives the detached thread.
    if (!services) {
        std::thread(dictation_worker_thread, state.job_sender).detach();
        return;
    }
    // Capturing state by reference holds because the published record is never freed.
    std::thread([jobs = state.job_sender, &state, services = std::move(*services)] {
        platform::name_this_thread(DICTATION_WORKER_THREAD_NAME);
        run_dictation_worker(*jobs, state, services);
    }).detach();
}

void start_hotkey_poller(AppState& state, HotkeyPollOptions options)
{
    std::thread([&state, hotkey = std::move(options), stop = hotkey_stop.get_token()] {
        platform::name_this_thread(HOTKEY_POLL_THREAD_NAME);
        run_hotkey_poll(state, hotkey, stop);
        // The promise is set only after run_hotkey_poll returns, which it does on a stop request,
        // so the wait in stop_headless_app ends once the loop is gone.
        hotkey_ended.set_value();
    }).detach();
}

std::expected<AppState*, std::string> start_headless_app(HeadlessOptions options)
{
    AppState& state = create_app_state();
    if (auto started = platform::start_ui_thread(); !started)
        return std::unexpected(started.error());
    start_dictation_worker(state, std::move(options.worker_services));
    start_hotkey_poller(state, std::move(options.hotkey));
    if (options.start_engine)
        start_engine_thread();
    return &state;
}

void stop_headless_app()
{
    AppState* state = app_state();
    if (state == nullptr)
        return;
    // request_stop returns true only for the call that actually made the request, so a second
    // stop_headless_app skips the wait and never takes the promise's future twice.
    if (hotkey_stop.request_stop())
        (void)hotkey_ended.get_future().wait_for(std::chrono::seconds(2));
    for (Recorder* recorder : {&state->dictation_recorder, &state->meeting_recorder}) {
        stop_microphone_thread(*recorder);
        // The microphone thread closes its stream shortly after; give it that moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // For each recorder, this polls every 10 ms, for up to 2 s, until held_streams is 0. The
        // lock is released before each sleep so the microphone thread can decrement it.
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(recorder->capture->mutex);
                if (recorder->capture->state.held_streams == 0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    platform::quit_ui_loop();
}

}  // namespace qw
