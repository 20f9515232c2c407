/*
 * Runs one HTTP exchange per call on a fresh libcurl easy handle. perform checks and builds the
 * header list, sets the options and hands a Transfer to three callbacks that record status and
 * headers, count and route body bytes, and enforce the read time-out. send collects the body,
 * while stream forwards head and body to the caller's callbacks. A callback that refuses data
 * aborts libcurl through its return value and leaves a flag or message in the Transfer, which
 * perform reports instead of libcurl's generic abort code.
 */
#include "core/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <optional>

namespace qw::http {

namespace {

using Clock = std::chrono::steady_clock;

bool is_token_char(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds an ASCII capital onto its small letter ('A' 0x41 becomes 'a' 0x61),
    // so one range test covers both cases and no other byte lands in 'a'..'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header whose name or value could split the request into more lines is refused; the value
// itself is never shown (it may be a key).
std::expected<void, std::string> check_header(const Header& header)
{
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(),
                                             [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
        return std::unexpected("Ungültiger Header-Name: " + header.name);
    for (char c : header.value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return std::unexpected("Ungültiger Wert im Header " + header.name);
    }
    return {};
}

// Only space and tab are dropped at the front; at the end CR and LF go too, because each header
// line from libcurl still carries its line ending.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

struct Transfer {
    const Request* request = nullptr;
    const StreamCallbacks* callbacks = nullptr;  // null: collect the body into `collected`
    std::string collected;
    long status = 0;
    std::vector<Header> headers;
    bool head_delivered = false;
    std::optional<std::string> callback_error;
    Clock::time_point last_activity = Clock::now();
    bool read_timed_out = false;
    std::size_t body_bytes = 0;
    bool body_too_long = false;

    // on_head runs at most once: the flag is set before the call, so a failing on_head is not
    // called again, and its message waits in callback_error for perform to return.
    bool deliver_head()
    {
        if (head_delivered)
            return true;
        head_delivered = true;
        if (callbacks && callbacks->on_head) {
            auto result = callbacks->on_head(status, headers);
            if (!result) {
                callback_error = result.error();
                return false;
            }
        }
        return true;
    }
};

// libcurl calls this once per received header line, including the status line and the empty line
// ending the head; any return other than bytes would abort the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    transfer->last_activity = Clock::now();
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim 1xx): forget the earlier headers.
        transfer->headers.clear();
        auto blank = line.find(' ');
        // The three characters after the first space are the code: "HTTP/1.1 200 OK" gives "200",
        // so 200. A status line without a space gives 0.
        transfer->status = blank == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
        return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return bytes;
    transfer->headers.push_back({std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
    return bytes;
}

// Runs for each piece of body data. Returning 0 makes libcurl stop with a write error, so every
// refusal first sets a flag that perform checks before libcurl's code.
size_t on_body_bytes(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    transfer->last_activity = Clock::now();
    if (!transfer->deliver_head())
        return 0;
    const std::size_t limit = transfer->request->max_body_bytes;
    // The test is written as bytes > limit - body_bytes so the sum cannot overflow, and body_bytes
    // stays at most limit. Example: limit 100, 90 taken, a 20-byte piece gives 20 > 10 and is
    // refused whole.
    if (limit > 0 && bytes > limit - transfer->body_bytes) {
        transfer->body_too_long = true;
        return 0;
    }
    transfer->body_bytes += bytes;
    if (!transfer->callbacks) {
        transfer->collected.append(data, bytes);
        return bytes;
    }
    if (transfer->callbacks->on_body) {
        auto result = transfer->callbacks->on_body(std::span<const char>(data, bytes));
        if (!result) {
            transfer->callback_error = result.error();
            return 0;
        }
    }
    return bytes;
}

// libcurl calls this repeatedly during the transfer, also while no data moves, and a non-zero
// return aborts it. Only received header and body bytes reset last_activity, so time spent sending
// the request body counts toward the read limit as well.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    auto limit = transfer->request->timeouts.read;
    if (limit.count() > 0 && Clock::now() - transfer->last_activity > limit) {
        transfer->read_timed_out = true;
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Headers are checked and listed before any handle exists. Errors are reported in a fixed order
// (HTTP status, body limit, callback error, read time-out, then libcurl's own code), because the
// flags explain aborts that libcurl only reports as write or callback failures.
std::expected<void, std::string> perform(const Request& request, Transfer& transfer, std::size_t buffer_bytes)
{
    initialise();
    const std::string address = displayed_address(request.url);
    auto failure = [&](const std::string& detail) {
        return std::unexpected("Anfrage an " + address + " fehlgeschlagen: " + detail);
    };

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    // curl_slist_append returns the head of the extended list, or null with the old list intact
    // and still owned; the old pointer is released, not freed, because the returned list still
    // holds its nodes.
    auto add_header = [&](const std::string& line) -> bool {
        curl_slist* appended = curl_slist_append(header_list.get(), line.c_str());
        if (!appended)
            return false;
        (void)header_list.release();
        header_list.reset(appended);
        return true;
    };
    for (const auto& header : request.headers) {
        if (auto valid = check_header(header); !valid)
            return std::unexpected(valid.error());
        if (!add_header(header.name + ": " + header.value))
            return failure("kein Speicher");
    }
    if (request.method == Method::Post && !add_header("Expect:"))  // no 1 s wait for "100 Continue"
        return failure("kein Speicher");
    if (request.body_end == BodyEnd::Connection && !add_header("Connection: close"))
        return failure("kein Speicher");

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return failure("curl_easy_init");
    CURL* h = curl.get();
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only http and https are accepted, here and after redirects, so neither the URL nor a
    // Location header can switch to another scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // A status of 400 or more ends the exchange with CURLE_HTTP_RETURNED_ERROR before any of its
    // body reaches on_body_bytes.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (buffer_bytes > 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(buffer_bytes));
    // Refuses a body whose announced length is too long before it comes; on_body_bytes counts
    // what actually arrives.
    if (request.max_body_bytes > 0)
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    if (request.timeouts.connect.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    if (request.timeouts.total.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
    if (request.max_redirects > 0) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (request.body_end == BodyEnd::Connection) {
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    }
    if (request.method == Method::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy the body, so request.body must live until curl_easy_perform
        // returns; the explicit size lets it contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    // The callbacks read their limits through this pointer; last_activity restarts so the time
    // spent building the request does not count toward the read time-out.
    transfer.request = &request;
    transfer.last_activity = Clock::now();
    CURLcode code = curl_easy_perform(h);

    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return std::unexpected("HTTP-Status " + std::to_string(status) + " von " + address);
    }
    if (transfer.body_too_long || code == CURLE_FILESIZE_EXCEEDED)
        return failure("Antwort länger als " + std::to_string(request.max_body_bytes) + " Bytes");
    if (transfer.callback_error)
        return std::unexpected(*transfer.callback_error);
    if (transfer.read_timed_out)
        return failure("seit " + std::to_string(request.timeouts.read.count() / 1000) + " s keine Daten empfangen");
    // libcurl's error buffer names the specific cause; when it stays empty, the generic text for
    // the code is used.
    if (code != CURLE_OK)
        return failure(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));

    // A response without a body never reached on_body_bytes, so the head is delivered here, with
    // libcurl's final response code after any redirects.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.status = status;
    if (!transfer.deliver_head())
        return std::unexpected(*transfer.callback_error);
    return {};
}

}  // namespace

void initialise()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<Response, std::string> send(const Request& request)
{
    Transfer transfer;
    if (auto done = perform(request, transfer, 0); !done)
        return std::unexpected(done.error());
    return Response{transfer.status, std::move(transfer.headers), std::move(transfer.collected)};
}

std::expected<void, std::string> stream(const Request& request, const StreamCallbacks& callbacks, std::size_t buffer_bytes)
{
    Transfer transfer;
    transfer.callbacks = &callbacks;
    return perform(request, transfer, buffer_bytes);
}

// Linear search with ASCII case folding; returns a pointer into headers, valid while that vector
// is unchanged, or null when no name matches.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name)
{
    for (const auto& header : headers) {
        if (header.name.size() == name.size()
            && std::equal(header.name.begin(), header.name.end(), name.begin(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
            return &header.value;
    }
    return nullptr;
}

std::string displayed_address(const std::string& url)
{
    initialise();
    CURLU* parsed = curl_url();
    if (!parsed)
        return url;
    std::string shown = url;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* user = nullptr;
        char* password = nullptr;
        bool has_credentials = curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK
            || curl_url_get(parsed, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
        curl_free(user);
        curl_free(password);
        if (has_credentials) {
            curl_url_set(parsed, CURLUPART_USER, nullptr, 0);
            curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0);
            char* text = nullptr;
            if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
                shown = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(parsed);
    return shown;
}

}  // namespace qw::http
