// Waiting on another thread for an answer that the UI thread (or a GTK callback on it) gives
// later, perhaps never. The answer is shared, so a callback that comes after the waiter gave up
// still writes into live memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ui_thread.h"

namespace qw::platform {

template<typename Value>
struct Pending {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Value> value;  // guarded by mutex

    void fulfil(Value v)
    {
        {
            std::lock_guard lock(mutex);
            value = std::move(v);
        }
        arrived.notify_all();
    }

    std::optional<Value> wait(std::chrono::milliseconds timeout)
    {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }

    std::optional<Value> wait_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex);
        arrived.wait_until(lock, deadline, [&] { return value.has_value(); });
        return std::move(value);
    }
};

// Runs fn on the UI thread and hands back what it returned; nullopt when no UI thread runs or
// its loop ended before it got to fn.
template<typename Value, typename Fn>
std::optional<Value> ask_ui_thread(Fn fn)
{
    auto answer = std::make_shared<std::optional<Value>>();
    if (!run_on_ui_thread([answer, fn = std::move(fn)]() mutable { *answer = fn(); }))
        return std::nullopt;
    return std::move(*answer);
}

}  // namespace qw::platform
