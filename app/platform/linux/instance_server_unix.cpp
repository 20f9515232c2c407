// One thread serves every connection of a later start: each is read as its bytes arrive and
// dropped at its own deadline, so a peer that says nothing holds up nobody else.
#include "instance_server_unix.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "instance_folder_unix.h"
#include "instance_message.h"
#include "platform/thread_name.h"
#include "platform/ui_thread.h"

namespace qw::platform {

namespace {

namespace fs = std::filesystem;

// Connections that have not sent their whole message yet; beyond this the oldest one is dropped,
// so silent peers cannot use up the descriptors of the application.
constexpr std::size_t MAX_WAITING_PEERS = 64;

// Set once this instance begins to end; later starts are not taken from then on.
std::atomic<bool> ending{false};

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
            if (progress == PeerProgress::Complete && (!callback || deliver(callback, decode_message(peer.received))))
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
