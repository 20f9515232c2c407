// The offline clean-up of German dictated text: filler words, accidental word repetitions,
// spoken line and paragraph commands, spacing, capitalisation. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qw {

// Unicode semantics throughout: \s is any White_Space character, \b a Unicode word boundary,
// (?i) Unicode case-insensitive matching.
inline constexpr std::string_view FILLER_WORDS_PATTERN = "(?i)\\b(äh|ähm|öhm|öh|hm|hmm|ehm)\\b[,.]?\\s*";
inline constexpr std::string_view NEW_PARAGRAPH_PATTERN = "(?i)\\s*\\bneuer Absatz\\b[.,]?\\s*";
inline constexpr std::string_view NEW_LINE_PATTERN = "(?i)\\s*\\bneue Zeile\\b[.,]?\\s*";
inline constexpr std::string_view PUNCTUATION_SPACE_PATTERN = "\\s+([,.!?;:])";
inline constexpr std::string_view BLANK_RUN_PATTERN = "[ \\t]{2,}";

// The cleaned text (UTF-8 in, UTF-8 out). Never fails; the empty text gives the empty text.
[[nodiscard]] std::string clean_text(std::string_view text);

}  // namespace qw
