// The names the application's own threads carry, one per job, so tools that list a process's
// threads (and the benchmarks that measure one of them) tell them apart. Threads started by the
// platform layer are named in platform/thread_name.h.
#pragma once

#include <string_view>

namespace qw {

inline constexpr std::string_view HOTKEY_POLL_THREAD_NAME = "qw-hotkey";
inline constexpr std::string_view STATUS_TICKER_THREAD_NAME = "qw-ticker";
inline constexpr std::string_view DICTATION_WORKER_THREAD_NAME = "qw-worker";
inline constexpr std::string_view SPEECH_ENGINE_THREAD_NAME = "qw-engine";
// One per open input stream; the audio library's capture thread beside it is "qw-capture".
inline constexpr std::string_view MICROPHONE_THREAD_NAME = "qw-microphone";
inline constexpr std::string_view PAGE_MESSAGE_THREAD_NAME = "qw-page-msg";
inline constexpr std::string_view MENU_ACTION_RELAY_THREAD_NAME = "qw-menu-relay";

}  // namespace qw
