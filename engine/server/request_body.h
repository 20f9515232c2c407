// The bound on request bodies (--max-request-bytes). The HTTP library (0.11) reads a body whole
// into memory before any route runs, however long, and its own bound answers without reading the
// body, which it then takes for the connection's next requests. So the routes that take a body
// read it themselves through the library's content reader: up to the bound it becomes the
// request's form parts, as the library would have made them; beyond it, the rest is read and
// dropped, so that the client gets its answer and the connection serves its next request. Any
// other request whose body is over the bound by its stated length, or that is sent in chunks, is
// refused before the library reads it, and its connection ends. Runs on the server's workers;
// no shared state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

// {"error": ...} of a body over `max_bytes`.
[[nodiscard]] std::string request_too_large_body(size_t max_bytes);

// The request with its body read: form parts (a multipart body) in `files`, any other body in
// `body`. Empty when the body was longer than `max_bytes` (answered 413 with
// request_too_large_body) or could not be read (answered with the library's status).
[[nodiscard]] std::optional<httplib::Request> read_bounded_body(const httplib::Request& req, httplib::Response& res,
                                                                const httplib::ContentReader& reader,
                                                                size_t max_bytes);

// The server's pre-routing handler for every request but a POST to one of `body_paths` (whose
// routes use read_bounded_body): a body over `max_bytes` by its stated length is answered 413, a
// body sent in chunks 411, with a JSON error, unread; the connection ends after the answer.
[[nodiscard]] httplib::Server::HandlerWithResponse refuse_other_long_bodies(std::vector<std::string> body_paths,
                                                                           size_t max_bytes);
