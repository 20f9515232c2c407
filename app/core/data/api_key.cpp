#include "core/data/api_key.h"

#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <span>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "core/app_state.h"
#include "core/data/file_read.h"
#include "core/data/log.h"
#include "core/data/private_files.h"
#include "core/data/settings.h"
#include "core/text/utf8_text.h"
#include "platform/secret_store.h"

namespace qw {

namespace {

constexpr const char* KEY_FILE_NAME = "claude-key.dat";

// Serialises saves: without it two quick saves could leave the file with one key and memory
// with the other.
std::mutex save_mutex;

// Replaces the file's whole content; only its owner may read it.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    int fd = open_private_file(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(error)));
        }
        written += static_cast<std::size_t>(result);
    }
    ::close(fd);
    return {};
}

// Where no keyring runs (a plain window manager, a locked or missing keyring) this is the
// normal case, and without a word the user would find the key gone at every start.
void report_not_stored(const std::string& reason)
{
    log_line("API-Key nicht dauerhaft gespeichert: " + reason);
}

}  // namespace

std::filesystem::path claude_key_path()
{
    return data_dir() / KEY_FILE_NAME;
}

std::string trim_unicode_whitespace(std::string_view text)
{
    return std::string(trim_unicode_space(text));
}

std::string load_api_key()
{
    const std::expected<std::string, int> sealed = read_whole_file(claude_key_path());
    if (!sealed)
        return {};
    auto plain = platform::unprotect(std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
    if (!plain)
        return {};
    std::string key;
    if (!first_invalid_utf8(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())))
        key.assign(plain->begin(), plain->end());
    OPENSSL_cleanse(plain->data(), plain->size());
    return key;
}

void save_api_key(AppState& state, std::string_view entered)
{
    std::string key = trim_unicode_whitespace(entered);
    std::lock_guard serial(save_mutex);
    std::filesystem::path path = claude_key_path();
    if (key.empty()) {
        ::unlink(path.c_str());
    } else {
        std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
        // A failed protection leaves the file as it was; the key still works until the end.
        auto sealed = platform::protect(plain);
        if (!sealed)
            report_not_stored(sealed.error());
        else if (auto written = write_bytes(path, *sealed); !written)
            report_not_stored(written.error());
    }
    std::lock_guard lock(state.api_key_mutex);
    state.api_key = std::move(key);
}

void save_api_key(std::string_view entered)
{
    if (AppState* state = app_state()) {
        save_api_key(*state, entered);
        return;
    }
    AppState scratch;  // not published yet: the file is still stored or removed
    save_api_key(scratch, entered);
}

}  // namespace qw
