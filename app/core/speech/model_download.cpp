// The one-time download of the speech model into the data folder.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/app_state.h"
#include "core/data/settings.h"
#include "core/http/http_client.h"
#include "core/speech/engine_supervisor.h"

namespace qw {

namespace {

using Clock = std::chrono::steady_clock;

// Clears the progress when given nullopt. It does nothing while no AppState is published, so
// downloads started before then are not reported.
void set_download_progress(std::optional<float> progress)
{
    AppState* state = app_state();
    if (!state)
        return;
    std::lock_guard lock(state->engine_status_mutex);
    state->engine_status.download_progress = progress;
}

// The text comes only from the errno value, using the generic category.
std::string errno_text(int error)
{
    return std::generic_category().message(error);
}

// Lets every early return from download_model close the partial file. The successful path releases
// the handle before closing it, so it is never closed twice.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The download callbacks write progress_record and last_download_progress copies it, so every
// access takes record_mutex.
std::mutex record_mutex;
DownloadProgressRecord progress_record;  // guarded by record_mutex

// A marker the body callback returns once the announced length has arrived: the transfer ends
// there even when the server keeps the connection open.
const std::string body_complete_marker = "\x01complete";

}  // namespace

std::filesystem::path model_path()
{
    return data_dir() / MODEL_FOLDER_NAME / MODEL_FILE_NAME;
}

// A missing or unreadable file sets the error code and counts as absent. The size limit comes from
// the settings so tests can lower it from its 500 MiB default.
bool model_present()
{
    std::error_code error;
    auto size = std::filesystem::file_size(model_path(), error);
    return !error && size >= supervisor_settings().model_min_bytes;
}

void mark_download_complete()
{
    set_download_progress(1.0f);
}

DownloadProgressRecord last_download_progress()
{
    std::lock_guard lock(record_mutex);
    return progress_record;
}

// The order of precedence is configured settings, then the environment variable, then the default.
// An environment variable that is set but empty is ignored.
std::string model_url()
{
    if (auto configured = supervisor_settings().model_url)
        return *configured;
    if (const char* variable = std::getenv(MODEL_URL_VARIABLE); variable && *variable)
        return variable;
    return DEFAULT_MODEL_URL;
}

// Accepts one optional leading "+" followed only by digits. "+" alone, "", "-5" and "6e8" all give
// nullopt. "+600" gives 600.
std::optional<std::uint64_t> parse_content_length(std::string_view value)
{
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t total = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // This rejects a digit that would overflow before multiplying. With total =
        // 1844674407370955161, digit 6 fails because the limit is 1844674407370955160. Digit 5
        // passes and gives exactly the uint64 maximum.
        if (total > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        total = total * 10 + digit;
    }
    return total;
}

// Returns at once when the model is already present. Bytes go to the .part file and reach the
// final name only by a rename after the size check, so model_present never sees a half-written
// model.
std::expected<void, std::string> download_model()
{
    if (model_present())
        return {};

    const std::filesystem::path target = model_path();
    std::filesystem::path partial = target;
    // The extension ".bin" is replaced, so "...q5_0.bin" becomes "...q5_0.bin.part".
    partial.replace_extension("bin.part");

    std::error_code folder_error;
    std::filesystem::create_directories(target.parent_path(), folder_error);
    if (folder_error)
        return std::unexpected(folder_error.message());

    const std::string url = model_url();
    http::Request request;
    request.url = url;
    request.timeouts = {.connect = DOWNLOAD_CONNECT_TIMEOUT, .read = DOWNLOAD_READ_TIMEOUT, .total = {}};
    request.max_redirects = DOWNLOAD_MAX_REDIRECTS;
    // The announced length only feeds the progress; the body is read to its real end, so a
    // malformed "Content-Length" (e.g. "6e8") neither cuts the model short nor stalls the read.
    request.body_end = http::BodyEnd::Connection;

    File file;
    std::optional<std::uint64_t> announced;
    std::uint64_t total = MODEL_SIZE_FALLBACK;
    std::uint64_t count = 0;
    Clock::time_point last_progress;

    http::StreamCallbacks callbacks;
    // Opening with "wb" truncates any earlier partial file, so each download starts from byte
    // zero. The progress record is reset here, with its clock starting at the response head.
    callbacks.on_head = [&](long, const std::vector<http::Header>& headers) -> std::expected<void, std::string> {
        if (const std::string* length = http::find_header(headers, "Content-Length"))
            announced = parse_content_length(*length);
        total = announced.value_or(MODEL_SIZE_FALLBACK);
        file.reset(std::fopen(partial.c_str(), "wb"));
        if (!file)
            return std::unexpected(errno_text(errno));
        last_progress = Clock::now();
        std::lock_guard lock(record_mutex);
        progress_record = DownloadProgressRecord{last_progress, {}};
        return {};
    };
    callbacks.on_body = [&](std::span<const char> bytes) -> std::expected<void, std::string> {
        bool reached_end = false;
        // This trims the body to the announced length and ends the transfer there. For example,
        // with 1000 announced, 900 already written and a chunk of 300, only 100 bytes are written.
        // Without a usable length the body is read until the connection ends.
        if (announced && count + bytes.size() >= *announced) {
            bytes = bytes.first(static_cast<std::size_t>(*announced - count));
            reached_end = true;
        }
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
            return std::unexpected(errno_text(errno));
        count += bytes.size();
        auto now = Clock::now();
        // Progress is published at most once per 250 ms. The fraction is count divided by the
        // announced length, or by MODEL_SIZE_FALLBACK when none was usable.
        if (now - last_progress > PROGRESS_INTERVAL) {
            const float fraction = static_cast<float>(count) / static_cast<float>(total);
            {
                std::lock_guard lock(record_mutex);
                progress_record.updates.push_back({now, fraction});
            }
            set_download_progress(fraction);
            last_progress = now;
        }
        if (reached_end)
            return std::unexpected(body_complete_marker);
        return {};
    };

    auto streamed = http::stream(request, callbacks, DOWNLOAD_BUFFER_BYTES);
    // The callback's own end marker means the announced length arrived, so it counts as success
    // and not as a failure.
    if (!streamed && streamed.error() != body_complete_marker)
        return std::unexpected(streamed.error());
    if (announced && count < *announced)
        return std::unexpected("Verbindung zu " + http::displayed_address(url) + " nach " + std::to_string(count)
                               + " von " + std::to_string(*announced) + " Bytes beendet");

    // The file is flushed and closed before the rename so every byte is on disk under the final
    // name.
    if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0)
        return std::unexpected(errno_text(errno));

    // Below the minimum size the partial file is deleted. The error then reports whole MiB, so
    // 104,857,600 bytes shows as 100.
    if (count >= supervisor_settings().model_min_bytes) {
        std::error_code rename_error;
        std::filesystem::rename(partial, target, rename_error);
        if (rename_error)
            return std::unexpected(rename_error.message());
        mark_download_complete();
        return {};
    }

    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return std::unexpected("Download unvollständig (" + std::to_string(count / 1'048'576) + " MB)");
}

}  // namespace qw
