// The application's log file. Safe from any thread, at any time (also before AppState exists).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qw {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 2'000'000;

// Appends "[%Y-%m-%d %H:%M:%S] message\n"; never reports a failure.
void log_line(std::string_view message);

// data_dir() / "quenlo-whisper.log" (creates the data folder on the way).
std::filesystem::path log_path();

// The current local time formatted with one of the fixed strftime patterns in use.
std::string format_now(const char* pattern);

}  // namespace qw
