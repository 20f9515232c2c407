#include "conversion/temporary_folder.h"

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
// mkdtemp's six letters or digits.
constexpr std::string_view k_folder_template = "XXXXXX";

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

// The private folder at `path`, open, when it is a folder of this user's that nobody else may
// enter or change (mode 0700); -1 otherwise.
int open_private_folder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != 0700) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the files of process `pid` from its private folder at `path`, then the folder once it
// is empty. Returns how many files went.
size_t remove_private_folder(const fs::path& path, std::string_view pid) {
    const int fd = open_private_folder(path.string());
    if (fd < 0) {
        return 0;
    }
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(fd), error)) {
        if (std::string name = entry.path().filename().string(); is_engine_file_name(name, pid)) {
            names.push_back(std::move(name));
        }
    }
    size_t removed = 0;
    for (const std::string& name : names) {
        struct stat file {};
        if (::fstatat(fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && owned_regular_file(file) &&
            ::unlinkat(fd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    ::close(fd);
    ::rmdir(path.c_str());
    return removed;
}

// The engine with process id `pid` left `lock_path`: when no process holds its lock any more,
// its files, its private folders and then the lock file are removed.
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
    std::vector<fs::path> private_folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (is_engine_file_name(name, pid)) {
            leftovers.push_back(entry.path());
        } else if (is_engine_folder_name(name, pid)) {
            private_folders.push_back(entry.path());
        }
    }
    size_t removed = 0;
    for (const fs::path& path : private_folders) {
        removed += remove_private_folder(path, pid);
    }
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

bool is_engine_folder_name(std::string_view name, std::string_view pid) {
    const std::string start = std::string(k_file_prefix) + std::string(pid) + "-";
    if (!all_digits(pid) || !name.starts_with(start)) {
        return false;
    }
    name.remove_prefix(start.size());
    return name.size() == k_folder_template.size() && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

TemporaryFolderClaim::TemporaryFolderClaim(TemporaryFolderClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      folder_path_(std::move(other.folder_path_)) {}

std::string TemporaryFolderClaim::private_folder_path() const {
    return "/proc/self/fd/" + std::to_string(folder_fd_);
}

TemporaryFolderClaim::~TemporaryFolderClaim() {
    if (folder_fd_ >= 0) {
        ::close(folder_fd_);
        // Only an empty folder goes: whatever holds this name now keeps its contents.
        ::rmdir(folder_path_.c_str());
    }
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
                TemporaryFolderClaim claim(fd, path);
                if (auto made = claim.make_private_folder(folder); !made) {
                    return std::unexpected(made.error());
                }
                return claim;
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

std::expected<void, std::string> TemporaryFolderClaim::make_private_folder(const std::string& folder) {
    std::string path = (fs::path(folder) / (temporary_file_prefix() + "-" + std::string(k_folder_template))).string();
    if (::mkdtemp(path.data()) == nullptr) {
        return std::unexpected("cannot make a private folder in it: " + errno_text(errno));
    }
    // Opened by the name just made: what is open must be this user's folder, closed to others,
    // whatever happened to the name meanwhile.
    const int fd = open_private_folder(path);
    if (fd < 0) {
        ::rmdir(path.c_str());
        return std::unexpected("its private folder " + path + " is not this user's alone");
    }
    folder_fd_ = fd;
    folder_path_ = std::move(path);
    return {};
}
