/*
 * Parses an engine or correction reply body, turning parser exceptions into a short error that
 * gives at most the failing byte offset, never the text.
 */
#include "core/http/json_reply.h"

namespace qw {

std::expected<nlohmann::json, std::string> parse_reply_json(std::string_view body)
{
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& error) {
        return std::unexpected("Antwort ist kein gültiges JSON (Byte " + std::to_string(error.byte) + ")");
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("Antwort ist kein gültiges JSON"));
    }
}

}  // namespace qw
