// A private data folder (APPDATA in a temporary folder), the published AppState with a fresh
// EngineStatus, no engine child, and the engine programs of this build. Tests of the engine
// supervision, the transcription request and the correction use it.
#pragma once

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/engine_supervisor.h"
#include "core/log.h"
#include "platform/cpu_features.h"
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
        (void)slot.process->child.kill_and_wait(std::chrono::seconds(5));
    slot.process.reset();
}

// Random weights decode until the text context is full, and the request fields that could
// bound decoding are fixed. A copy of the tiny synthetic model whose text context holds only
// 16 tokens keeps a transcription at a few seconds instead of more than a minute.
inline std::filesystem::path short_context_model()
{
    namespace fs = std::filesystem;
    const fs::path path = build_dir() / "test-models" / "synthetic-tiny-ctx16.bin";
    if (fs::exists(path))
        return path;
    const std::string source = read_file(synthetic_model(ModelShape::Tiny));
    constexpr std::int32_t context = 16;
    std::string out;
    std::size_t at = 0;
    auto i32 = [&](std::size_t offset) {
        std::int32_t value;
        std::memcpy(&value, source.data() + offset, 4);
        return value;
    };
    // magic, 11 hyper-parameters (the text context is the sixth), mel filters, vocabulary
    const std::int32_t old_context = i32(4 + 5 * 4);
    at = 4 + 11 * 4;
    const std::int32_t n_mel = i32(at), n_fft = i32(at + 4);
    at += 8 + 4 * static_cast<std::size_t>(n_mel) * static_cast<std::size_t>(n_fft);
    const std::int32_t tokens = i32(at);
    at += 4;
    for (std::int32_t t = 0; t < tokens; ++t)
        at += 4 + static_cast<std::size_t>(i32(at));
    out = source.substr(0, at);
    std::memcpy(out.data() + 4 + 5 * 4, &context, 4);
    while (at < source.size()) {
        const std::int32_t dims = i32(at), name_length = i32(at + 4), type = i32(at + 8);
        std::size_t head = 12;
        std::vector<std::int32_t> shape;
        std::size_t elements = 1;
        for (std::int32_t d = 0; d < dims; ++d) {
            shape.push_back(i32(at + head));
            elements *= static_cast<std::size_t>(shape.back());
            head += 4;
        }
        const std::string name = source.substr(at + head, static_cast<std::size_t>(name_length));
        head += static_cast<std::size_t>(name_length);
        const std::size_t element_size = type == 0 ? 4 : 2;  // F32 or F16
        std::size_t data_size = elements * element_size;
        std::string tensor = source.substr(at, head + data_size);
        if (name == "decoder.positional_embedding" && shape.size() == 2 && shape[1] == old_context) {
            std::memcpy(tensor.data() + 12 + 4, &context, 4);
            tensor.resize(head + static_cast<std::size_t>(shape[0]) * context * element_size);
        }
        out += tensor;
        at += head + data_size;
    }
    const fs::path mine = path.string() + "." + std::to_string(::getpid());
    write_file(mine, out);
    fs::rename(mine, path);
    return path;
}

class EngineTestEnv {
public:
    EngineTestEnv()
    {
        ::setenv("APPDATA", data_.path().c_str(), 1);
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

// Polls `done` until it is true or the deadline passes.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace qw::test
