#include "temporary_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view k_file_prefix = "whisper-server-";
constexpr std::string_view k_lock_extension = ".lock";
constexpr std::string_view k_upload_extension = ".wav";
constexpr std::string_view k_converted_extension = "_temp.wav";

// Another engine that finds this engine's lock file while it is being made may hold it for the
// moment it takes to see that nothing is left to remove; it is waited for this long.
constexpr int k_lock_attempts = 100;
constexpr auto k_lock_retry_interval = 10ms;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id in a lock file's name ("whisper-server-<pid>.lock"), or empty.
std::string_view lock_owner(std::string_view name) {
    if (!name.starts_with(k_file_prefix) || !name.ends_with(k_lock_extension)) {
        return {};
    }
    name.remove_prefix(k_file_prefix.size());
    name.remove_suffix(k_lock_extension.size());
    return all_digits(name) ? name : std::string_view{};
}

// Whether the open file is still the one the path names: a lock file that was removed (and
// perhaps made anew) after it was opened locks nothing.
bool still_named(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

bool owned_regular_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// The engine with process id `pid` left `lock_path`: when no process holds its lock any more,
// its files and then the lock file are removed.
void remove_leftovers(const fs::path& folder, std::string_view pid, const std::string& lock_path) {
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !owned_regular_file(info) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !still_named(fd, lock_path)) {
        ::close(fd);
        return;
    }
    std::vector<fs::path> leftovers;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (is_engine_file_name(entry.path().filename().string(), pid)) {
            leftovers.push_back(entry.path());
        }
    }
    size_t removed = 0;
    for (const fs::path& path : leftovers) {
        struct stat file {};
        if (::lstat(path.c_str(), &file) == 0 && owned_regular_file(file) && ::unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    ::unlink(lock_path.c_str());
    ::close(fd);
    if (removed > 0) {
        std::printf("removed %zu files left in '%s' by engine process %.*s, which ended during a conversion\n",
                    removed, folder.c_str(), static_cast<int>(pid.size()), pid.data());
    }
}

}  // namespace

std::string temporary_file_prefix() {
    return std::string(k_file_prefix) + std::to_string(::getpid());
}

bool is_engine_file_name(std::string_view name, std::string_view pid) {
    const std::string start = std::string(k_file_prefix) + std::string(pid) + "-";
    if (!all_digits(pid) || !name.starts_with(start)) {
        return false;
    }
    name.remove_prefix(start.size());
    if (name.ends_with(k_converted_extension)) {
        name.remove_suffix(k_converted_extension.size());
    }
    if (!name.ends_with(k_upload_extension)) {
        return false;
    }
    name.remove_suffix(k_upload_extension.size());
    // "YYYYmmdd-HHMMSS-<number>"
    return name.size() > 16 && all_digits(name.substr(0, 8)) && name[8] == '-' && all_digits(name.substr(9, 6)) &&
           name[15] == '-' && all_digits(name.substr(16));
}

TemporaryFolderClaim::TemporaryFolderClaim(TemporaryFolderClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TemporaryFolderClaim::~TemporaryFolderClaim() {
    if (fd_ < 0) {
        return;
    }
    // Removed while still locked: an engine that opened it meanwhile finds it gone once it gets
    // the lock, and leaves everything alone.
    ::unlink(path_.c_str());
    ::close(fd_);
}

std::expected<TemporaryFolderClaim, std::string> claim_temporary_folder(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> locks;  // process id, lock file
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (const std::string_view pid = lock_owner(name); !pid.empty()) {
            locks.emplace_back(std::string(pid), entry.path().string());
        }
    }
    if (error) {
        return std::unexpected(error.message());
    }
    for (const auto& [pid, lock_path] : locks) {
        remove_leftovers(folder, pid, lock_path);
    }

    const std::string path = (fs::path(folder) / (temporary_file_prefix() + std::string(k_lock_extension))).string();
    for (int attempt = 0; attempt < k_lock_attempts; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return std::unexpected(errno_text(errno));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (still_named(fd, path)) {
                return TemporaryFolderClaim(fd, path);
            }
            ::close(fd);
            continue;
        }
        const int lock_error = errno;
        ::close(fd);
        if (lock_error != EWOULDBLOCK) {
            return std::unexpected(errno_text(lock_error));
        }
        std::this_thread::sleep_for(k_lock_retry_interval);
    }
    return std::unexpected("its lock file " + path + " is held by another process");
}
