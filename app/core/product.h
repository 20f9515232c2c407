// The application's identity: what it is called, its version, who makes it.
#pragma once

#include <string_view>

namespace qw {

inline constexpr std::string_view PRODUCT_NAME = "Quenlo Whisper";
inline constexpr std::string_view PRODUCT_VERSION = "1.0.0";
// Reverse-domain form; the single-instance lock and socket are named after it.
inline constexpr std::string_view PRODUCT_IDENTIFIER = "de.korvane.quenlowhisper";
inline constexpr std::string_view PACKAGE_NAME = "quenlo-whisper";
inline constexpr std::string_view MAKER_NAME = "Korvane";
inline constexpr std::string_view MAKER_WEBSITE = "https://www.korvane.de";
inline constexpr std::string_view COPYRIGHT_LINE = "© 2026 Korvane";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "Quenlo Whisper – Korvane";

}  // namespace qw
