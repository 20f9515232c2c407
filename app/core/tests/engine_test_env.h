// A private data folder (APPDATA in a temporary folder), the published AppState with a fresh
// EngineStatus, no engine child, and the engine programs of this build. Tests of the engine
// supervision, the transcription request and the correction use it.
#pragma once

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/data/log.h"
#include "core/http/http_client.h"
#include "core/speech/engine_supervisor.h"
#include "platform/cpu_features.h"
#include "short_context_model.h"
#include "single_thread_engines.h"
#include "test_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace qw::test {

inline AppState& test_app_state()
{
    if (!app_state())
        publish_app_state(std::make_unique<AppState>());
    return *app_state();
}

inline EngineStatus engine_status_now()
{
    AppState& state = test_app_state();
    std::lock_guard lock(state.engine_status_mutex);
    return state.engine_status;
}

inline void stop_engine()
{
    EngineProcessSlot& slot = engine_process();
    std::lock_guard lock(slot.mutex);
    if (slot.process)
        (void)slot.process->child.kill_and_wait(patience);
    slot.process.reset();
}

class EngineTestEnv {
public:
    EngineTestEnv()
    {
        ::setenv("APPDATA", data_.path().c_str(), 1);
        http::initialise();  // on the test's main thread, as the application does
        AppState& state = test_app_state();
        {
            std::lock_guard lock(state.engine_status_mutex);
            state.engine_status = EngineStatus{};
        }
        stop_engine();
        configure_supervisor({});
        set_engine_dir(bin_dir());
        platform::pretend_cpu_features(std::nullopt);
    }
    ~EngineTestEnv()
    {
        stop_engine();
        configure_supervisor({});
        platform::pretend_cpu_features(std::nullopt);
        ::unsetenv("APPDATA");
    }
    EngineTestEnv(const EngineTestEnv&) = delete;
    EngineTestEnv& operator=(const EngineTestEnv&) = delete;

    const std::filesystem::path& folder() const { return data_.path(); }

    // The supervisor starts the engine programs with one thread (single_thread_engines.h).
    void use_single_thread_engines() const
    {
        const std::filesystem::path folder = data_.path() / "engine";
        std::filesystem::create_directories(folder);
        write_single_thread_engines(folder);
        set_engine_dir(folder);
    }

    // The short-context synthetic model at the model path.
    void place_model() const
    {
        std::filesystem::create_directories(model_path().parent_path());
        std::filesystem::copy_file(short_context_model(), model_path(), std::filesystem::copy_options::overwrite_existing);
    }

    std::string log_text() const
    {
        std::error_code ignored;
        if (!std::filesystem::exists(log_path(), ignored))
            return {};
        return read_file(log_path());
    }

private:
    TempDir data_;
};

}  // namespace qw::test
