// Single instance through flock and a Unix socket in a private folder of the user. The kernel
// drops the lock with the process, so a killed instance leaves nothing that blocks: the next
// start takes the lock and replaces the dead socket file. The socket serves every later start
// at once, whatever other connections are open and silent.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_name.h"
#include "platform/ui_thread.h"

namespace qw::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t MAX_MESSAGE_BYTES = 1 << 20;
constexpr char ACCEPTED = 'k';
// Connections that have not sent their whole message yet; beyond this the oldest one is dropped,
// so silent peers cannot use up the descriptors of the application.
constexpr std::size_t MAX_WAITING_PEERS = 64;

// Set once this instance begins to end; later starts are not taken from then on.
std::atomic<bool> ending{false};

std::string error_text(int error)
{
    return std::system_category().message(error);
}

// Where this user's own files go: $XDG_CACHE_HOME, else the home folder's ".cache".
std::optional<fs::path> user_cache_folder()
{
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return fs::path(cache);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* user = ::getpwuid(::geteuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return std::nullopt;
    return fs::path(home) / ".cache";
}

// A folder only this user can create things in: the session's runtime folder, else a folder of
// ours in the user's cache folder. A shared temporary folder would let another user take the
// name first.
std::expected<fs::path, std::string> private_folder(const std::string& identifier)
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        struct stat info{};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
            return fs::path(runtime);
    }
    const auto cache = user_cache_folder();
    if (!cache)
        return std::unexpected(std::string("Kein privater Ordner: weder XDG_RUNTIME_DIR noch HOME sind gesetzt"));
    std::error_code error;
    fs::create_directories(*cache, error);
    const fs::path folder = *cache / identifier;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("Ordner " + folder.string() + " nicht anlegbar: " + error_text(errno));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected("Ordner " + folder.string() + ": " + error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return std::unexpected("Ordner " + folder.string() + " gehört nicht diesem Benutzer");
    // Nobody else may place a lock file or socket here before us.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected("Ordner " + folder.string() + ": " + error_text(errno));
    return folder;
}

// The socket's path as bind and connect take it. A path longer than an address holds is reached
// through a descriptor of its folder, which the caller keeps open while it uses the address.
class SocketPlace {
public:
    SocketPlace(const fs::path& folder, const std::string& name)
        : path_(folder / name)
    {
        sockaddr_un probe{};
        if (path_.string().size() < sizeof probe.sun_path)
            return;
        folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd_ >= 0)
            path_ = fs::path("/proc/self/fd") / std::to_string(folder_fd_) / name;
    }
    ~SocketPlace()
    {
        if (folder_fd_ >= 0)
            ::close(folder_fd_);
    }
    SocketPlace(const SocketPlace&) = delete;
    SocketPlace& operator=(const SocketPlace&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int folder_fd_ = -1;
};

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

// True once the start is queued for the UI thread; false when this instance began to end.
bool deliver(const std::function<void(SecondStart)>& callback, SecondStart start)
{
    // A start that comes while this instance is still starting waits for its UI thread: this
    // process either gets its loop running or ends, which ends the connection too.
    auto shared = std::make_shared<SecondStart>(std::move(start));
    while (!ending) {
        if (post_to_ui_thread([callback, shared] { callback(std::move(*shared)); }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One connection of a later start: its bytes so far and when it is given up.
struct Peer {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string received;
};

enum class PeerProgress { Waiting, Complete, Failed };

// Reads what the peer has sent so far without blocking: a 4-byte length, then that many bytes.
PeerProgress read_available(Peer& peer)
{
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? PeerProgress::Waiting : PeerProgress::Failed;
        if (got == 0)
            return PeerProgress::Failed;
        peer.received.append(buffer, static_cast<std::size_t>(got));
        if (peer.received.size() < sizeof(std::uint32_t))
            continue;
        std::uint32_t length = 0;
        std::memcpy(&length, peer.received.data(), sizeof length);
        if (length > MAX_MESSAGE_BYTES)
            return PeerProgress::Failed;
        if (peer.received.size() >= sizeof length + length) {
            peer.received = peer.received.substr(sizeof length, length);
            return PeerProgress::Complete;
        }
    }
}

// One thread serves every connection: each is read as its bytes arrive and dropped at its own
// deadline, so a peer that says nothing holds up nobody else.
void serve_later_starts(int listener, std::function<void(SecondStart)> callback, std::chrono::milliseconds peer_timeout)
{
    name_this_thread(INSTANCE_THREAD_NAME);
    std::vector<Peer> peers;
    std::vector<pollfd> watched;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        int wait_ms = -1;
        for (const Peer& peer : peers) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
            const int left_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
        }
        watched.assign(1, pollfd{listener, POLLIN, 0});
        for (const Peer& peer : peers)
            watched.push_back(pollfd{peer.fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), wait_ms) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (ending) {
            // Unanswered, every waiting and later start looks for the lock again: from now on it
            // finds nobody listening, until this process has ended and the lock is free.
            for (const Peer& peer : peers)
                ::close(peer.fd);
            ::close(listener);
            return;
        }

        now = std::chrono::steady_clock::now();
        std::vector<Peer> still_waiting;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            PeerProgress progress = PeerProgress::Waiting;
            if (watched[i + 1].revents != 0)
                progress = read_available(peer);
            if (progress == PeerProgress::Waiting && now >= peer.deadline)
                progress = PeerProgress::Failed;
            if (progress == PeerProgress::Waiting) {
                still_waiting.push_back(std::move(peer));
                continue;
            }
            // Acknowledged only when taken: a start left unanswered does not end, it looks again.
            if (progress == PeerProgress::Complete && (!callback || deliver(callback, decode(peer.received))))
                (void)::send(peer.fd, &ACCEPTED, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(peer.fd);
        }
        peers = std::move(still_waiting);

        if ((watched[0].revents & POLLIN) == 0)
            continue;
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                break;  // nothing more to accept now (or out of descriptors: try again later)
            }
            if (!peer_is_same_user(fd)) {
                ::close(fd);
                continue;
            }
            if (peers.size() >= MAX_WAITING_PEERS) {
                ::close(peers.front().fd);
                peers.erase(peers.begin());
            }
            peers.push_back(Peer{fd, now + peer_timeout, {}});
        }
    }
}

std::expected<void, std::string> listen_for_later_starts(const fs::path& path, std::function<void(SecondStart)> callback,
                                                        std::chrono::milliseconds peer_timeout)
{
    auto address = socket_address(path);
    if (!address)
        return std::unexpected(address.error());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return std::unexpected(error_text(errno));
    // Whatever lies there belongs to an instance that is gone: we hold the lock.
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(listener, 16) != 0) {
        const int error = errno;
        ::close(listener);
        return std::unexpected(error_text(error));
    }
    std::thread(serve_later_starts, listener, std::move(callback), peer_timeout).detach();
    return {};
}

// One offer of this start to the running instance: true once it has acknowledged it.
bool hand_over(const fs::path& path, const SingleInstanceOptions& options)
{
    auto address = socket_address(path);
    if (!address)
        return false;
    std::error_code error;
    SecondStart start{options.args, fs::current_path(error).string()};
    const std::string payload = encode(start);
    const auto length = static_cast<std::uint32_t>(payload.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        ::close(fd);
        return false;
    }
    set_receive_timeout(fd, options.handover_reply_timeout);
    char reply = 0;
    const bool acknowledged = write_all(fd, &length, sizeof length) && write_all(fd, payload.data(), payload.size()) &&
                              read_all(fd, &reply, 1) && reply == ACCEPTED;
    ::close(fd);
    return acknowledged;
}

}  // namespace

std::expected<InstanceRole, std::string> claim_single_instance(SingleInstanceOptions options)
{
    auto folder = private_folder(options.identifier);
    if (!folder)
        return std::unexpected(folder.error());
    const fs::path lock_path = *folder / (options.identifier + ".lock");
    const SocketPlace socket_place(*folder, options.identifier + ".sock");

    // Kept open (and locked) until the process ends; never inherited by a child.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        return std::unexpected("Sperrdatei " + lock_path.string() + ": " + error_text(errno));
    // The lock is taken by an instance that takes this start, or by one that is ending (a restart
    // starts while the instance it replaces ends, which a busy machine can make take seconds), or
    // by one that is starting and not listening yet: look at both until one of them answers.
    const auto give_up = std::chrono::steady_clock::now() + options.claim_deadline;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK) {
            ::close(lock);
            return std::unexpected("Sperrdatei " + lock_path.string() + ": " + error_text(error));
        }
        if (hand_over(socket_place.path(), options)) {
            ::close(lock);
            return InstanceRole::HandedOver;
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            ::close(lock);
            return std::unexpected(std::string("Die laufende Instanz nimmt den Start nicht an und endet nicht"));
        }
        std::this_thread::sleep_for(options.handover_interval);
    }
    if (auto listening = listen_for_later_starts(socket_place.path(), std::move(options.on_second_start),
                                                 options.peer_read_timeout);
        !listening)
        return std::unexpected("Einzelinstanz: " + listening.error());
    return InstanceRole::Primary;
}

void stop_taking_later_starts()
{
    ending = true;
}

}  // namespace qw::platform
