/*
 * Keeps request bodies within a byte bound. Routes that take a body read it through
 * read_bounded_body, which counts every byte the reader delivers. Past the bound it drops what it
 * held and answers 413, but it keeps reading to the end. Every other request goes through
 * refuse_other_long_bodies before routing, which refuses a chunked body or a stated length over
 * the bound and shuts the socket's read side so the unread body is never taken for a request.
 */
#include "server/request_body.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "server/connection_task_queue.h"

namespace {

// The body's stated length; nullopt for none (no body, or one sent in chunks).
std::optional<uint64_t> stated_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) {
        return std::nullopt;
    }
    const std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    // Text that is not wholly digits, such as "12abc", or a value that overflows 64 bits gives
    // nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // A length the library cannot read either is refused by it before any route runs.
    return error == std::errc{} && end == text.data() + text.size() ? std::optional(length) : std::nullopt;
}

bool chunked(const httplib::Request& req) {
    // The mere presence of the header counts, whatever encoding it names.
    return req.has_header("Transfer-Encoding");
}

void answer_too_large(httplib::Response& res, size_t max_bytes) {
    std::fprintf(stderr, "error: refused a request body of more than %zu bytes\n", max_bytes);
    res.status = 413;
    res.set_content(request_too_large_body(max_bytes), "application/json");
}

// The connection ends after this answer: the body that follows is not read. The client is told
// so, and the library's worker sees the end of the input once the answer is written.
void close_after_answer(httplib::Response& res) {
    res.set_header("Connection", "close");
    if (const int socket = current_connection_socket(); socket >= 0) {
        ::shutdown(socket, SHUT_RD);
    }
}

}  // namespace

std::string request_too_large_body(size_t max_bytes) {
    // With max_bytes 1000 the message reads "...longer than the 1000 bytes the engine takes...".
    return nlohmann::ordered_json{{"error", "the request body is longer than the " + std::to_string(max_bytes) +
                                                " bytes the engine takes (--max-request-bytes)"}}
        .dump();
}

std::optional<httplib::Request> read_bounded_body(const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader, size_t max_bytes) {
    // A copy whose files and body get filled; the caller's request is left untouched.
    httplib::Request read = req;
    // What the request holds so far: the parts' names, file names, types and contents.
    uint64_t held = 0;
    // A stated length over the bound marks the body over from the start, so nothing is stored
    // while the reader drains it.
    bool over = stated_length(req).value_or(0) > max_bytes;
    // Bytes keep being counted after the bound is passed, but the held parts are cleared only
    // once. For example, with max_bytes 100, 10 bytes of part header and then a 95-byte chunk
    // reach 105, so the 95 bytes are dropped.
    const auto hold = [&](size_t bytes) {
        held += bytes;
        if (held > max_bytes && !over) {
            over = true;
            read.files.clear();
            read.body.clear();
            read.body.shrink_to_fit();
        }
        return !over;
    };

    bool complete = false;
    if (req.is_multipart_form_data()) {
        httplib::MultipartFormDataMap::iterator part = read.files.end();
        complete = reader(
            [&](const httplib::MultipartFormData& header) {
                // Header strings count toward the bound, so many empty parts still reach it.
                if (hold(header.name.size() + header.filename.size() + header.content_type.size())) {
                    part = read.files.emplace(header.name, header);
                }
                return true;
            },
            [&](const char* data, size_t size) {
                // hold comes first, so once the parts are cleared the stale iterator is never
                // compared.
                if (hold(size) && part != read.files.end()) {
                    part->second.content.append(data, size);
                }
                // Always true, so the reader consumes the whole body even when it is dropped.
                return true;
            });
    } else {
        complete = reader([&](const char* data, size_t size) {
            if (hold(size)) {
                read.body.append(data, size);
            }
            return true;
        });
    }
    if (over) {
        answer_too_large(res, max_bytes);
        return std::nullopt;
    }
    if (!complete) {
        // A status of 400 or more set by the library while reading is kept; otherwise the answer
        // is 400.
        if (res.status < 400) {
            res.status = 400;
        }
        return std::nullopt;
    }
    // The library's own, smaller bound on url-encoded forms, answered as it answers it.
    if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded" &&
        read.body.size() > CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH) {
        // Left without a body, so the error handler decides what is written.
        res.status = 413;
        return std::nullopt;
    }
    return read;
}

httplib::Server::HandlerWithResponse refuse_other_long_bodies(std::vector<std::string> body_paths,
                                                              size_t max_bytes) {
    return [body_paths = std::move(body_paths), max_bytes](const httplib::Request& req, httplib::Response& res) {
        // These requests are left to routes that bound their own bodies.
        if (req.method == "POST" && std::find(body_paths.begin(), body_paths.end(), req.path) != body_paths.end()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (chunked(req)) {
            std::fprintf(stderr, "error: refused a request body of no stated length\n");
            res.status = 411;
            res.set_content(R"json({"error":"the request body must state its length (Content-Length)"})json",
                            "application/json");
        } else if (stated_length(req).value_or(0) > max_bytes) {
            answer_too_large(res, max_bytes);
        } else {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        close_after_answer(res);
        return httplib::Server::HandlerResponse::Handled;
    };
}
