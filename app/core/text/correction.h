// The optional online correction of a cleaned dictation by the Anthropic Messages API.
// Runs on the dictation worker's thread and blocks it for up to 15 s; holds no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qw {

// The service's base address; QUENLO_CORRECTION_URL overrides it (mirrors, tests).
inline constexpr const char* DEFAULT_CORRECTION_URL = "https://api.anthropic.com";
inline constexpr const char* CORRECTION_URL_VARIABLE = "QUENLO_CORRECTION_URL";
inline constexpr std::string_view CORRECTION_PATH = "/v1/messages";
inline constexpr std::string_view CORRECTION_MODEL = "claude-haiku-5-5";
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr int CORRECTION_MAX_TOKENS = 2048;
inline constexpr std::chrono::seconds CORRECTION_TIMEOUT{15};
// The longest reply a correction can be: at most CORRECTION_MAX_TOKENS tokens of text, taken
// generously at 16 bytes each with every byte written as a six-byte JSON escape (196,608 bytes),
// plus the reply's envelope (id, model, usage: well under 1 KB). A longer reply is no correction.
inline constexpr std::size_t CORRECTION_REPLY_MAX_BYTES = 256 * 1024;
inline constexpr std::string_view CORRECTION_SYSTEM_PROMPT =
    "Du bist ein Korrektor für diktierten Text. Korrigiere Rechtschreibung, Grammatik, Groß-/Kleinschreibung "
    "und Zeichensetzung. Entferne Füllwörter wie 'äh', 'ähm' und versehentliche Wortwiederholungen. Ändere "
    "NICHT den Inhalt, den Ton oder die Wortwahl, formuliere nichts um und füge nichts hinzu. Gib "
    "ausschließlich den korrigierten Text zurück.";

// The service's corrected text, or `cleaned` itself whenever the service cannot help (a failed
// exchange or an unreadable reply is logged once; the key and the text never are).
[[nodiscard]] std::string correct_online(std::string_view cleaned, std::string_view api_key);

// The request body: compact JSON with sorted keys.
[[nodiscard]] std::string correction_request_body(std::string_view cleaned);

// The base address in use: $QUENLO_CORRECTION_URL when set, else DEFAULT_CORRECTION_URL.
[[nodiscard]] std::string correction_base_url();

}  // namespace qw
