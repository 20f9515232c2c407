// The settings record, its file "einstellungen.json" and the data folder.
// load_settings runs once at start; save_settings is called with the settings lock held.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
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

// Reads "einstellungen.json" from the data folder; never fails: a missing or unreadable file
// gives the defaults. An unknown "taste" becomes "control_rechts". A file that exists but
// cannot be read is kept aside as "einstellungen.json.defekt" by the next save_settings.
Cfg load_settings();

// Writes the whole record through "einstellungen.json.tmp" and a rename; failures are silent.
// Call with the settings lock held.
void save_settings(const Cfg& settings);

// The reading rules of the settings file applied to its text: object or array form, unknown
// keys skipped, repeated keys, wrong types, null and trailing text rejected. No "taste"
// correction here. The error text says what was wrong.
[[nodiscard]] std::expected<Cfg, std::string> parse_settings(std::string_view text);

// Reads one JSON array of history entries (each an object or an array of up to three texts).
[[nodiscard]] std::expected<std::vector<Eintrag>, std::string> read_history_list(std::string_view text);

// The data folder, created (with its parents) on every call; a failure to create it is ignored.
// Whether it may be used is settled once at start (secure_data_folder).
std::filesystem::path data_dir();

// True when the desktop autostart entry exists.
bool autostart_enabled();

}  // namespace qw
