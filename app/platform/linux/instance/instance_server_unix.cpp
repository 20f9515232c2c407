// One thread serves every connection of a later start: each is read as its bytes arrive and
// dropped at its own deadline, so a peer that says nothing holds up nobody else.
#include "platform/linux/instance/instance_server_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/instance/instance_folder_unix.h"
#include "platform/linux/instance/instance_message.h"
#include "platform/thread_name.h"
#include "platform/ui_thread.h"

namespace qw::platform {

namespace {

namespace fs = std::filesystem;

// Connections that have not sent their whole message yet; beyond this the oldest one is dropped,
// so silent peers cannot use up the descriptors of the application.
constexpr std::size_t MAX_WAITING_PEERS = 64;
// How long the listener is left alone after a connection could not be taken even with the spare
// descriptor: the connection stays waiting and the listener readable, and without a pause poll
// would return at once, again and again. Its start looks again every few milliseconds anyway.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// Set once this instance begins to end; later starts are not taken from then on.
std::atomic<bool> ending{false};

// Only processes of the same user may speak for a second start.
bool peer_is_same_user(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// One descriptor held in reserve. When the process has none left, accept4 fails, the connection
// stays waiting and the listener readable: giving this one up lets the connection be taken and
// closed (its start looks again a moment later), and then it is taken back.
class SpareDescriptor {
public:
    SpareDescriptor() { take_back(); }
    ~SpareDescriptor() { release(); }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // False when none is held (another thread took the free slot first).
    bool release()
    {
        if (fd_ < 0)
            return false;
        ::close(fd_);
        fd_ = -1;
        return true;
    }
    void take_back()
    {
        if (fd_ < 0)
            fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

private:
    int fd_ = -1;
};

// True once the start has run on the UI thread; false when this instance began to end before it
// ran, or its loop ended with the start still queued. Unanswered, the later start looks again
// and becomes the instance itself once this process has ended.
bool deliver(const std::function<void(SecondStart)>& callback, SecondStart start)
{
    auto shared = std::make_shared<SecondStart>(std::move(start));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // A start that comes while this instance is still starting waits for its UI thread: this
    // process either gets its loop running or ends, which ends the connection too.
    while (!ending) {
        const bool settled = run_on_ui_thread([callback, shared, ran] {
            // Looked at on the UI thread, which is where the application ends: once it began to,
            // a start taken here would be answered by an instance that is going away.
            if (ending)
                return;
            callback(std::move(*shared));
            *ran = true;
        });
        if (settled)
            return *ran;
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

// Reads what the peer has sent so far without blocking.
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
        switch (take_message(peer.received)) {
        case MessageProgress::Incomplete:
            continue;
        case MessageProgress::TooLong:
            return PeerProgress::Failed;
        case MessageProgress::Complete:
            return PeerProgress::Complete;
        }
    }
}

void serve_later_starts(int listener, std::function<void(SecondStart)> callback, std::chrono::milliseconds peer_timeout)
{
    name_this_thread(INSTANCE_THREAD_NAME);
    std::vector<Peer> peers;
    std::vector<pollfd> watched;
    SpareDescriptor spare;
    std::chrono::steady_clock::time_point listener_paused_until;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        int wait_ms = -1;
        auto wait_until = [&](std::chrono::steady_clock::time_point when) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
            const int left_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
        };
        for (const Peer& peer : peers)
            wait_until(peer.deadline);
        const bool listener_paused = now < listener_paused_until;
        if (listener_paused)
            wait_until(listener_paused_until);
        // poll passes over an entry with a negative descriptor.
        watched.assign(1, pollfd{listener_paused ? -1 : listener, POLLIN, 0});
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
            if (progress == PeerProgress::Complete && (!callback || deliver(callback, decode_message(peer.received))))
                (void)::send(peer.fd, &ACCEPTED, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(peer.fd);
        }
        peers = std::move(still_waiting);

        spare.take_back();
        if ((watched[0].revents & POLLIN) == 0)
            continue;
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                if (error == EINTR || error == ECONNABORTED)
                    continue;
                if (error == EAGAIN || error == EWOULDBLOCK)
                    break;
                if ((error == EMFILE || error == ENFILE) && spare.release()) {
                    const int dropped = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (dropped >= 0)
                        ::close(dropped);
                    spare.take_back();
                    if (dropped >= 0)
                        continue;
                }
                listener_paused_until = now + ACCEPT_PAUSE;
                break;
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

}  // namespace

std::expected<void, std::string> listen_for_later_starts(const fs::path& path, std::function<void(SecondStart)> callback,
                                                        std::chrono::milliseconds peer_timeout)
{
    auto address = socket_address(path);
    if (!address)
        return std::unexpected(address.error());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return std::unexpected(instance_error_text(errno));
    // Whatever lies there belongs to an instance that is gone: we hold the lock.
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(listener, 16) != 0) {
        const int error = errno;
        ::close(listener);
        return std::unexpected(instance_error_text(error));
    }
    std::thread(serve_later_starts, listener, std::move(callback), peer_timeout).detach();
    return {};
}

void stop_taking_later_starts()
{
    ending = true;
}

}  // namespace qw::platform
