// Starting the program again after this process has ended. Any thread.
#pragma once

#include <chrono>
#include <filesystem>

namespace qw::platform {

// Starts a detached helper that waits `delay` and then runs `program` without arguments, in a
// session of its own, holding none of our descriptors. It is not tied to this process: it
// outlives it. True when the helper started.
bool start_program_later(const std::filesystem::path& program, std::chrono::milliseconds delay);

}  // namespace qw::platform
