// Single instance through flock and a Unix socket in a private folder of the user. The kernel
// drops the lock with the process, so a killed instance leaves nothing that blocks: the next
// start takes the lock and replaces the dead socket file.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/ui_thread.h"

namespace qw::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t MAX_MESSAGE_BYTES = 1 << 20;
constexpr char ACCEPTED = 'k';
constexpr std::chrono::seconds PEER_READ_TIMEOUT{2};
constexpr std::chrono::seconds UI_WAIT_LIMIT{10};

std::string error_text(int error)
{
    return std::system_category().message(error);
}

// A folder only this user can enter: the session's runtime folder, else one of ours in the
// temporary folder, which must be a real folder of ours that nobody else can read.
std::expected<fs::path, std::string> private_folder(const std::string& identifier)
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        struct stat info{};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
            return fs::path(runtime);
    }
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (error)
        folder = "/tmp";
    folder /= identifier + "-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("Ordner " + folder.string() + " nicht anlegbar: " + error_text(errno));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected("Ordner " + folder.string() + ": " + error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return std::unexpected("Ordner " + folder.string() + " gehört nicht allein diesem Benutzer");
    return folder;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("Pfad zu lang: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool write_all(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void set_receive_timeout(int fd, std::chrono::milliseconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// The message: working folder, then each argument, every one ended by a NUL byte.
std::string encode(const SecondStart& start)
{
    std::string payload = start.working_dir;
    payload.push_back('\0');
    for (const std::string& arg : start.args) {
        payload += arg;
        payload.push_back('\0');
    }
    return payload;
}

SecondStart decode(const std::string& payload)
{
    SecondStart start;
    std::size_t begin = 0;
    bool first = true;
    while (begin < payload.size()) {
        std::size_t end = payload.find('\0', begin);
        if (end == std::string::npos)
            end = payload.size();
        std::string part = payload.substr(begin, end - begin);
        if (first)
            start.working_dir = std::move(part);
        else
            start.args.push_back(std::move(part));
        first = false;
        begin = end + 1;
    }
    return start;
}

// Only processes of the same user may speak for a second start.
bool peer_is_same_user(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void deliver(const std::function<void(SecondStart)>& callback, SecondStart start)
{
    // A start that comes while this instance is still starting waits for its UI thread.
    const auto until = std::chrono::steady_clock::now() + UI_WAIT_LIMIT;
    auto shared = std::make_shared<SecondStart>(std::move(start));
    while (!post_to_ui_thread([callback, shared] { callback(std::move(*shared)); })) {
        if (std::chrono::steady_clock::now() > until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void serve_later_starts(int listener, std::function<void(SecondStart)> callback)
{
    pthread_setname_np(pthread_self(), "qw-instance");
    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        set_receive_timeout(peer, PEER_READ_TIMEOUT);
        std::uint32_t length = 0;
        std::string payload;
        if (peer_is_same_user(peer) && read_all(peer, &length, sizeof length) && length <= MAX_MESSAGE_BYTES) {
            payload.resize(length);
            if (read_all(peer, payload.data(), length)) {
                if (callback)
                    deliver(callback, decode(payload));
                (void)write_all(peer, &ACCEPTED, 1);
            }
        }
        ::close(peer);
    }
}

std::expected<void, std::string> listen_for_later_starts(const fs::path& path, std::function<void(SecondStart)> callback)
{
    auto address = socket_address(path);
    if (!address)
        return std::unexpected(address.error());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return std::unexpected(error_text(errno));
    // Whatever lies there belongs to an instance that is gone: we hold the lock.
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(listener, 16) != 0) {
        const int error = errno;
        ::close(listener);
        return std::unexpected(error_text(error));
    }
    std::thread(serve_later_starts, listener, std::move(callback)).detach();
    return {};
}

void hand_over(const fs::path& path, const SingleInstanceOptions& options)
{
    auto address = socket_address(path);
    if (!address)
        return;
    std::error_code error;
    SecondStart start{options.args, fs::current_path(error).string()};
    const std::string payload = encode(start);
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int attempt = 0; attempt < options.handover_attempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(options.handover_interval);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            ::close(fd);
            continue;
        }
        set_receive_timeout(fd, options.handover_reply_timeout);
        char reply = 0;
        if (write_all(fd, &length, sizeof length) && write_all(fd, payload.data(), payload.size()))
            (void)read_all(fd, &reply, 1);
        ::close(fd);
        return;
    }
}

}  // namespace

std::expected<InstanceRole, std::string> claim_single_instance(SingleInstanceOptions options)
{
    auto folder = private_folder(options.identifier);
    if (!folder)
        return std::unexpected(folder.error());
    const fs::path lock_path = *folder / (options.identifier + ".lock");
    const fs::path socket_path = *folder / (options.identifier + ".sock");

    // Kept open (and locked) until the process ends; never inherited by a child.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        return std::unexpected("Sperrdatei " + lock_path.string() + ": " + error_text(errno));
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock);
        if (error != EWOULDBLOCK)
            return std::unexpected("Sperrdatei " + lock_path.string() + ": " + error_text(error));
        hand_over(socket_path, options);
        return InstanceRole::HandedOver;
    }
    if (auto listening = listen_for_later_starts(socket_path, std::move(options.on_second_start)); !listening)
        return std::unexpected("Einzelinstanz: " + listening.error());
    return InstanceRole::Primary;
}

}  // namespace qw::platform
