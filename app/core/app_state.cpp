#include "core/app_state.h"

namespace qw {

namespace {
std::atomic<AppState*> published{nullptr};
std::once_flag publish_once;
}  // namespace

AppState* app_state()
{
    return published.load(std::memory_order_acquire);
}

AppState& publish_app_state(std::unique_ptr<AppState> state)
{
    // The record lives until the process ends, so it is deliberately leaked.
    std::call_once(publish_once, [&] { published.store(state.release(), std::memory_order_release); });
    return *published.load(std::memory_order_acquire);
}

void invalidate_panel(AppState& state)
{
    std::lock_guard lock(state.last_panel_json_mutex);
    state.last_panel_json.clear();
}

}  // namespace qw
