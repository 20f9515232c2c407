// The one UI thread: it runs the GTK main loop, and every GTK object (windows, the clipboard) is
// touched on it only. Either the shell makes its own thread the UI thread with run_ui_loop, or
// start_ui_thread starts one when the application has none yet (headless runs, tests).
// All functions are callable from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace qw::platform {

// Starts a thread that initialises GTK and runs its main loop, unless a UI thread runs already.
// Returns once GTK is initialised; an error when no display can be opened.
[[nodiscard]] std::expected<void, std::string> start_ui_thread();

// Initialises GTK on the calling thread, makes it the UI thread and runs the main loop until
// quit_ui_loop or request_exit; returns the exit code asked for (0 after quit_ui_loop). An error
// when GTK cannot start or another thread is the UI thread already. `on_ready` runs on the UI
// thread once the loop serves events.
[[nodiscard]] std::expected<int, std::string> run_ui_loop(std::function<void()> on_ready = {});

// Asks the UI thread's loop to end with this exit code; returns at once. False when no loop runs.
bool request_exit(int code);

// Ends the main loop of the UI thread (run_ui_loop returns; a started thread ends).
void quit_ui_loop();

// Ends the main loop and waits (at most the deadline) until it has stopped; afterwards nothing
// reads the display any more, so the X server may go away. True when the loop stopped.
bool stop_ui_thread(std::chrono::milliseconds deadline = std::chrono::seconds(5));

// True on the UI thread.
[[nodiscard]] bool on_ui_thread();

// Runs fn on the UI thread and returns after it has run (directly when called on the UI thread):
// true then. However busy the loop is, this waits for it; false only when no UI thread runs or
// its loop ended before it got to fn, which then never runs. fn must not wait for anything, and
// the UI thread must never wait for a thread that is inside this call.
bool run_on_ui_thread(std::function<void()> fn);

// Queues fn for the UI thread and returns at once. False when no UI thread runs; fn is dropped
// unrun when the loop ends before it gets to it.
bool post_to_ui_thread(std::function<void()> fn);

}  // namespace qw::platform
