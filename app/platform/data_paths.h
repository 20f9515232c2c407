// Where the application keeps its files on this desktop. Pure lookups: nothing is created here.
// Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace qw::platform {

// The data folder "Quenlo Whisper": inside $APPDATA when it is set, non-empty and valid UTF-8,
// else inside the user's configuration folder ($XDG_CONFIG_HOME, or ~/.config), else inside
// the system's temporary folder.
std::filesystem::path data_folder();

// The desktop autostart entry: <configuration folder>/autostart/quenlo-whisper.desktop.
// nullopt when neither $XDG_CONFIG_HOME nor $HOME names a folder.
std::optional<std::filesystem::path> autostart_entry_path();

// The user's documents folder: the XDG documents directory when the user has one configured,
// else $HOME/Documents; nullopt when neither is known.
std::optional<std::filesystem::path> documents_dir();

}  // namespace qw::platform
