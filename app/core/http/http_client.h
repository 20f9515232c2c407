// A small blocking HTTP client (libcurl): TLS, connect/read/overall time-outs, redirects,
// streaming of large bodies. Every call blocks the calling thread; safe from any thread.
//
// Error texts name the address and, for a status of 400 or more, the status code. They never
// contain a header value (API keys travel in headers) nor user name or password of the address.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qw::http {

// Sets up libcurl and its TLS library once. Their per-thread state (OpenSSL's error queue) goes
// to the calling thread, so the process's main thread calls this before it starts any other:
// that thread's state is released at exit, while a detached worker still busy then would leave
// its own behind. Every request also calls it.
void initialise();

struct Header {
    std::string name;
    std::string value;
};

struct Timeouts {
    std::chrono::milliseconds connect{0};  // 0 = the library's default
    std::chrono::milliseconds read{0};     // longest wait for more data; 0 = no limit
    std::chrono::milliseconds total{0};    // the whole exchange; 0 = no limit
};

enum class Method { Get, Post };

// How the end of a response body is found.
enum class BodyEnd {
    Framed,     // by the protocol (Content-Length, chunks)
    Connection, // the server's Content-Length is not trusted: read until the connection closes
                // (the request asks for that with "Connection: close")
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    std::string_view body;  // sent with its length; the memory must outlive the call
    Timeouts timeouts;
    int max_redirects = 0;  // 0 = redirects are not followed
    BodyEnd body_end = BodyEnd::Framed;
    // The longest response body taken; a longer one (announced or sent) ends the exchange as an
    // error before more of it is read. 0 = no limit.
    std::size_t max_body_bytes = 0;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final response, names as the server wrote them
    std::string body;
};

// Sends the request and reads the whole answer. A transport failure, or a status of 400 or
// more (whose body is not read), is an error.
[[nodiscard]] std::expected<Response, std::string> send(const Request& request);

// Streams the answer: `on_head` once with the final status and headers before any body byte,
// then `on_body` for every piece (at most `buffer_bytes` each). An error returned by a callback
// ends the exchange and is returned unchanged. A status of 400 or more is an error before
// `on_head` is called.
struct StreamCallbacks {
    std::function<std::expected<void, std::string>(long status, const std::vector<Header>& headers)> on_head;
    std::function<std::expected<void, std::string>(std::span<const char> bytes)> on_body;
};
[[nodiscard]] std::expected<void, std::string> stream(const Request& request, const StreamCallbacks& callbacks,
                                                      std::size_t buffer_bytes);

// The value of the first header with this name (compared without regard to case).
[[nodiscard]] const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

// The address as error texts show it: without user name and password.
[[nodiscard]] std::string displayed_address(const std::string& url);

}  // namespace qw::http
