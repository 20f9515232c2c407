// Small helpers for UTF-8 text (ICU character properties). Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qw {

// The byte offset of the first ill-formed UTF-8 sequence, or nullopt when the text is well-formed.
[[nodiscard]] std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Without White_Space characters at both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace qw
