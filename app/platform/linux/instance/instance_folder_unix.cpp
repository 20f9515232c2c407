// The lock and the socket must live where no other user can create them first: the session's
// runtime folder, else a private folder in the user's cache folder.
#include "platform/linux/instance/instance_folder_unix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/data_paths.h"

namespace qw::platform {

namespace {

namespace fs = std::filesystem;

// Where this user's own files go: $XDG_CACHE_HOME, else the home folder's ".cache".
std::optional<fs::path> user_cache_folder()
{
    // Only an absolute path counts; any other value falls back to the home folder's ".cache".
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return fs::path(cache);
    if (auto home = home_folder())
        return *home / ".cache";
    return std::nullopt;
}

}  // namespace

// errno values map to the operating system's own message text through the system category.
std::string instance_error_text(int error)
{
    return std::system_category().message(error);
}

std::expected<fs::path, std::string> private_folder(const std::string& identifier)
{
    // stat follows links, so what counts is the folder the variable leads to, which must be a
    // directory of the effective user.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        struct stat info{};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
            return fs::path(runtime);
    }
    const auto cache = user_cache_folder();
    if (!cache)
        return std::unexpected(std::string("Kein privater Ordner: weder XDG_RUNTIME_DIR noch HOME sind gesetzt"));
    std::error_code error;
    // A failure here is ignored; it shows up as the mkdir below failing.
    fs::create_directories(*cache, error);
    const fs::path folder = *cache / identifier;
    // EEXIST is accepted because an earlier run made the folder; whoever made it, the checks below
    // decide whether it is used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("Ordner " + folder.string() + " nicht anlegbar: " + instance_error_text(errno));
    struct stat info{};
    // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
    // test below.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected("Ordner " + folder.string() + ": " + instance_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return std::unexpected("Ordner " + folder.string() + " gehört nicht diesem Benutzer");
    // Nobody else may place a lock file or socket here before us.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected("Ordner " + folder.string() + ": " + instance_error_text(errno));
    return folder;
}

SocketPlace::SocketPlace(const fs::path& folder, const std::string& name)
    : path_(folder / name)
{
    sockaddr_un probe{};
    // A path that fits stays as it is; example: for a long folder with descriptor 7 the socket is
    // reached as /proc/self/fd/7/name. If the open fails the long path stays, and socket_address
    // reports it too long.
    if (path_.string().size() < sizeof probe.sun_path)
        return;
    folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ >= 0)
        path_ = fs::path("/proc/self/fd") / std::to_string(folder_fd_) / name;
}

SocketPlace::~SocketPlace()
{
    // The descriptor must outlive every bind or connect through the /proc path.
    if (folder_fd_ >= 0)
        ::close(folder_fd_);
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // Greater or equal, because the terminating NUL needs a byte of its own; the memcpy below
    // copies it too.
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("Pfad zu lang: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

}  // namespace qw::platform
