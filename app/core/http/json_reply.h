// Reading the JSON replies of the engine and of the correction service. A parser's own error
// message quotes the text it was reading, which can be dictated text; the error here names only
// the kind of failure and where it was found.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qw {

// The parsed reply, or "Antwort ist kein gültiges JSON (Byte N)".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_reply_json(std::string_view body);

}  // namespace qw
