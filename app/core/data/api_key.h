// The user's API key for the online correction, stored in "claude-key.dat" in the data folder,
// sealed for the current user (platform/secret_store.h). The only log line says that a key could
// not be stored, and why; the key itself is never logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qw {

struct AppState;

// data_dir() / "claude-key.dat" (creates the data folder on the way).
std::filesystem::path claude_key_path();

// The stored key, or empty text when there is none or it cannot be read (empty, damaged or
// foreign file, no keyring, not UTF-8). Never fails. Called once at start.
std::string load_api_key();

// Trims the entered text (Unicode White_Space). Empty: deletes the file. Otherwise seals and
// writes it; when either fails, logs "API-Key nicht dauerhaft gespeichert: <reason>" (a failed
// sealing leaves the file as it was). Then sets state.api_key under its lock, also when storing
// failed, so the key works until the application ends.
// Runs on a page-message thread; two saves are serialised so file and memory agree.
void save_api_key(AppState& state, std::string_view entered);

// The same for the published application record (app_state()); without one only the file changes.
void save_api_key(std::string_view entered);

// Removes leading and trailing Unicode White_Space.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace qw
