// The settings record, its file "einstellungen.json" and the data folder.
// load_settings runs once at start; save_settings is called with the settings lock held.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qw {

struct Eintrag {
    std::string text;
    std::string zeit;   // local "%H:%M"
    std::string datum;  // local "%Y-%m-%d"
    bool operator==(const Eintrag&) const = default;
};

struct Cfg {
    std::string taste = "control_rechts";
    std::string sprache = "de";
    bool korrektur = true;
    bool einfuegen = true;
    std::vector<Eintrag> verlauf;  // newest first
    bool operator==(const Cfg&) const = default;
};

inline constexpr std::size_t HISTORY_LIMIT = 500;

Cfg default_settings();
Cfg load_settings();
void save_settings(const Cfg& settings);

// The data folder, created (with its parents) on every call; a failure to create it is ignored.
std::filesystem::path data_dir();

// True when the desktop autostart entry exists.
bool autostart_enabled();

}  // namespace qw
