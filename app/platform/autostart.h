// Starting the application when the user logs in: the desktop's autostart entry
// (data_paths.h names its file; settings.h reads whether it exists). Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qw::platform {

// Writes the entry that starts `program` with "--autostart" at login.
[[nodiscard]] std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& program);

// Removes the entry; no entry is no error.
[[nodiscard]] std::expected<void, std::string> remove_autostart_entry();

// The entry's text for a program (its Exec line quoted by the desktop-entry rules).
[[nodiscard]] std::string autostart_entry_text(const std::filesystem::path& program);

}  // namespace qw::platform
