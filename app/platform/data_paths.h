// Where the application keeps its files on this desktop. Pure lookups: nothing is created here.
// Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace qw::platform {

// The user's home folder: $HOME when it is an absolute path, else the one the password database
// gives the account; nullopt when neither names one.
std::optional<std::filesystem::path> home_folder();

// The data folder "Quenlo Whisper": inside $APPDATA when it is set, non-empty and valid UTF-8,
// else inside the user's configuration folder ($XDG_CONFIG_HOME, or .config in the home
// folder). nullopt when none of them is known: never a folder that other users share.
std::optional<std::filesystem::path> data_folder();

// The desktop autostart entry: <configuration folder>/autostart/quenlo-whisper.desktop.
// nullopt when neither $XDG_CONFIG_HOME nor the home folder is known.
std::optional<std::filesystem::path> autostart_entry_path();

// The user's documents folder: the XDG documents directory when the user has one configured,
// else Documents in the home folder; nullopt when neither is known.
std::optional<std::filesystem::path> documents_dir();

}  // namespace qw::platform
