// The engine's client: a recording (16 kHz mono samples) in, one line of text out.
// Blocks the calling thread for the whole exchange, including an engine (re)start by
// ensure_engine. Called from the dictation worker and, once, from the engine thread (warm-up).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qw {

// Meetings get a time-out that grows with their length; dictations and the warm-up do not.
enum class TranscriptionLength { Dictation, Meeting };

inline constexpr std::string_view MULTIPART_BOUNDARY = "----QuenloWhisperGrenze7MA4YWxkTrZu0gW";
inline constexpr std::string_view DICTATION_PROMPT_DE =
    "Hallo, das ist ein Diktat auf Deutsch. Ich achte auf korrekte Rechtschreibung, Groß- und "
    "Kleinschreibung sowie Satzzeichen, also Kommas, Punkte und Fragezeichen.";
inline constexpr std::string_view DICTATION_PROMPT_EN =
    "Hello, this is a dictation in English with correct spelling, capitalization and punctuation.";
inline constexpr std::chrono::seconds TRANSCRIPTION_TIMEOUT{120};

// The text the engine recognised (no line feeds, trimmed, possibly empty), or an error text.
[[nodiscard]] std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                                 std::string_view language,
                                                                 TranscriptionLength length);

// The multipart body of the inference request for these samples and this language.
[[nodiscard]] std::string inference_request_body(std::span<const float> samples, std::string_view language);

// 120 s; for meetings 120 s + 2 s per second of audio (at least one second counted).
[[nodiscard]] std::chrono::seconds transcription_timeout(std::size_t sample_count, TranscriptionLength length);

// Reduces a successful reply body to the text, or to the error text the reply carries.
[[nodiscard]] std::expected<std::string, std::string> read_transcription_reply(const std::string& body);

}  // namespace qw
