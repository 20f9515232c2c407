/*
 * Sends a cleaned dictation to an online correction service and returns its answer, or the input
 * text when the service cannot help. correct_online takes the base address from
 * correction_base_url and strips its trailing slashes. It posts the body from
 * correction_request_body with a total time limit and a cap on the reply size, then hands the
 * reply body to collect_reply_text, which joins the text strings of the content items. A transport
 * or parse failure is logged and yields the input, and so does an answer that trims to nothing.
 */
#include "core/text/correction.h"

#include <cstdlib>
#include <expected>
#include <nlohmann/json.hpp>

#include "core/data/log.h"
#include "core/http/http_client.h"
#include "core/http/json_reply.h"
#include "core/text/utf8_text.h"

namespace qw {

namespace {

// The reply's "content" items' "text" strings, joined without separator; anything else ignored.
std::expected<std::string, std::string> collect_reply_text(const std::string& body)
{
    // A parse error passes through as the failure reason; a reply that parses but has another
    // shape gives an empty string instead, which correct_online then answers with the input text.
    auto parsed = parse_reply_json(body);
    if (!parsed)
        return std::unexpected(parsed.error());
    const nlohmann::json& reply = *parsed;
    std::string collected;
    if (!reply.is_object())
        return collected;
    auto content = reply.find("content");
    if (content == reply.end() || !content->is_array())
        return collected;
    for (const auto& item : *content) {
        if (!item.is_object())
            continue;
        auto text = item.find("text");
        if (text != item.end() && text->is_string())
            collected += text->get_ref<const std::string&>();
    }
    return collected;
}

}  // namespace

std::string correction_base_url()
{
    // A variable that is set but empty counts as unset, so the default address stays in use.
    if (const char* variable = std::getenv(CORRECTION_URL_VARIABLE); variable && *variable)
        return variable;
    return DEFAULT_CORRECTION_URL;
}

std::string correction_request_body(std::string_view cleaned)
{
    // nlohmann::json keeps object keys sorted, and dump(-1) writes no blanks between tokens.
    nlohmann::json body = {
        {"max_tokens", CORRECTION_MAX_TOKENS},
        {"messages", nlohmann::json::array({{{"content", std::string(cleaned)}, {"role", "user"}}})},
        {"model", std::string(CORRECTION_MODEL)},
        {"system", std::string(CORRECTION_SYSTEM_PROMPT)},
    };
    // The replace handler writes any ill-formed UTF-8 in the text as U+FFFD instead of throwing.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string correct_online(std::string_view cleaned, std::string_view api_key)
{
    std::string base = correction_base_url();
    while (base.ends_with('/'))
        base.pop_back();
    const std::string body = correction_request_body(cleaned);

    http::Request request;
    request.method = http::Method::Post;
    request.url = base + std::string(CORRECTION_PATH);
    request.headers = {
        {"content-type", "application/json"},
        {"x-api-key", std::string(api_key)},
        {"anthropic-version", std::string(ANTHROPIC_VERSION)},
    };
    request.body = body;
    request.timeouts.total = CORRECTION_TIMEOUT;
    request.max_body_bytes = CORRECTION_REPLY_MAX_BYTES;

    // Folds the transport error and the reply-reading error into one expected, so one log line
    // covers both.
    auto outcome = [&]() -> std::expected<std::string, std::string> {
        auto response = http::send(request);
        if (!response)
            return std::unexpected(response.error());
        return collect_reply_text(response->body);
    }();
    if (!outcome) {
        log_line("Claude-Korrektur nicht möglich (" + outcome.error() + ") – Basis-Korrektur genutzt.");
        return std::string(cleaned);
    }
    // An answer of nothing but White_Space counts as no correction.
    std::string_view corrected = trim_unicode_space(*outcome);
    if (corrected.empty())
        return std::string(cleaned);
    return std::string(corrected);
}

}  // namespace qw
