/*
 * Turns a recording into text by asking the local speech engine over HTTP. transcribe first calls
 * ensure_engine, then reads the engine's port under the slot mutex and releases the lock before
 * any network work. It then posts a multipart body built by inference_request_body, with its
 * time-out taken from transcription_timeout. read_transcription_reply reduces the JSON reply to
 * one trimmed line of text or to an error text.
 */
#include "core/speech/transcribe.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/capture/wav.h"
#include "core/http/http_client.h"
#include "core/http/json_reply.h"
#include "core/speech/engine_supervisor.h"
#include "core/text/utf8_text.h"

namespace qw {

namespace {

// Each field follows the same multipart shape: a boundary line, a Content-Disposition line with
// the field name, an empty line, the value, then CRLF. Values are inserted as they are, with no
// escaping.
void append_field(std::string& body, std::string_view name, std::string_view value)
{
    body += "--";
    body += MULTIPART_BOUNDARY;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
}

}  // namespace

// The WAV bytes dominate the size, so 1024 extra bytes are reserved for the text fields. A prompt
// field is added only for "de" and "en"; any other language code is sent without a prompt. The
// file part comes last, and the closing boundary ends with "--".
std::string inference_request_body(std::span<const float> samples, std::string_view language)
{
    const std::vector<std::uint8_t> wav = encode_wav(samples);
    std::string body;
    body.reserve(wav.size() + 1024);
    append_field(body, "response_format", "json");
    append_field(body, "temperature", "0.0");
    append_field(body, "language", language);
    if (language == "de")
        append_field(body, "prompt", DICTATION_PROMPT_DE);
    else if (language == "en")
        append_field(body, "prompt", DICTATION_PROMPT_EN);
    body += "--";
    body += MULTIPART_BOUNDARY;
    body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"diktat.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
    body.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    body += "\r\n--";
    body += MULTIPART_BOUNDARY;
    body += "--\r\n";
    return body;
}

// Integer division counts only whole seconds, with at least 1. For example, 960,000 samples is 60
// s of audio, giving 120 + 120 = 240 s. 23,999 samples counts as 1 s, giving 122 s.
std::chrono::seconds transcription_timeout(std::size_t sample_count, TranscriptionLength length)
{
    if (length == TranscriptionLength::Dictation)
        return TRANSCRIPTION_TIMEOUT;
    auto seconds = std::max<std::size_t>(1, sample_count / 16'000);
    return TRANSCRIPTION_TIMEOUT + std::chrono::seconds(2 * seconds);
}

// The order of checks matters. Bad UTF-8 is an error that reports the byte position. A reply that
// is not an object, or that has no string "text", yields an empty success. An "error" member
// becomes the error text. Otherwise the text is split at line feeds, each line is trimmed, and
// empty lines are dropped. The rest is joined with single spaces, so " Hallo\n\n Welt " becomes
// "Hallo Welt".
std::expected<std::string, std::string> read_transcription_reply(const std::string& body)
{
    if (auto invalid = first_invalid_utf8(body))
        return std::unexpected("Antwort ist kein gültiges UTF-8 (Byte " + std::to_string(*invalid) + ")");

    // No excerpt of the body: a reply cut short holds the recognised text, and callers log errors.
    auto parsed = parse_reply_json(body);
    if (!parsed)
        return std::unexpected(parsed.error());
    const nlohmann::json& reply = *parsed;
    if (!reply.is_object())
        return std::string();
    if (auto error = reply.find("error"); error != reply.end())
        return std::unexpected(error->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto text = reply.find("text");
    if (text == reply.end() || !text->is_string())
        return std::string();

    const std::string& full = text->get_ref<const std::string&>();
    std::string joined;
    std::string_view rest = full;
    for (;;) {
        auto line_end = rest.find('\n');
        std::string_view piece = trim_unicode_space(rest.substr(0, line_end));
        if (!piece.empty()) {
            if (!joined.empty())
                joined += ' ';
            joined += piece;
        }
        if (line_end == std::string_view::npos)
            break;
        rest.remove_prefix(line_end + 1);
    }
    return joined;
}

// Blocks for the whole exchange. A failure of ensure_engine is passed on unchanged.
std::expected<std::string, std::string> transcribe(std::span<const float> samples, std::string_view language,
                                                   TranscriptionLength length)
{
    if (auto engine = ensure_engine(); !engine)
        return std::unexpected(engine.error());

    std::uint16_t port = 0;
    {
        // The slot can be emptied between ensure_engine and this lock, so an empty slot is still
        // checked. Only the port is copied, which keeps the lock off the HTTP request.
        EngineProcessSlot& slot = engine_process();
        std::lock_guard lock(slot.mutex);
        if (!slot.process)
            return std::unexpected(std::string("Spracherkennung läuft nicht"));
        port = slot.process->port;
    }

    const std::string body = inference_request_body(samples, language);
    http::Request request;
    request.method = http::Method::Post;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + std::string(MULTIPART_BOUNDARY)}};
    request.body = body;
    // Only the total time-out is set here. For meetings it grows with the number of samples.
    request.timeouts.total = transcription_timeout(samples.size(), length);

    auto response = http::send(request);
    if (!response)
        return std::unexpected(response.error());
    return read_transcription_reply(response->body);
}

}  // namespace qw
