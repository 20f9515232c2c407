// Thread names: what tools that list a process's threads show for each (top -H, ps -L, a
// debugger), so a thread is known by its job. A name holds at most 15 bytes; a longer one is cut.
// The threads the platform layer starts itself carry the names below; the application's own are
// in core/thread_names.h. Callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qw::platform {

// The audio library's thread that runs the microphone data callbacks.
inline constexpr std::string_view CAPTURE_THREAD_NAME = "qw-capture";
// The thread that plays the sound cues one after another, and the audio library's thread that
// feeds the sound device while one plays.
inline constexpr std::string_view CUE_PLAYER_THREAD_NAME = "qw-cue-player";
inline constexpr std::string_view CUE_OUTPUT_THREAD_NAME = "qw-cue-output";
// The thread that starts child processes (the engine).
inline constexpr std::string_view SPAWNER_THREAD_NAME = "qw-spawner";
// The thread that takes the hand-over of a later start of the program.
inline constexpr std::string_view INSTANCE_THREAD_NAME = "qw-instance";
// The UI thread that start_ui_thread starts (headless runs, tests); the shell's UI thread is the
// program's first thread and keeps the program's name.
inline constexpr std::string_view UI_THREAD_NAME = "qw-ui";

// Gives the calling thread this name.
void name_this_thread(std::string_view name);

// The calling thread's name.
[[nodiscard]] std::string this_thread_name();

}  // namespace qw::platform
