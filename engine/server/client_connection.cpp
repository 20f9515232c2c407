/*
 * Finds the socket or sockets of the request being served and watches them for the client's
 * hang-up. The constructor takes the worker's own socket from ConnectionTaskQueue when one is
 * known, and otherwise scans open_sockets() for descriptors whose addresses (TCP) or peer
 * credentials (local sockets) match what the request recorded. departed() allows at most one check
 * per check_interval through an atomic deadline, and departed_now() polls every kept descriptor
 * without blocking. Once the client is seen gone, departed_ keeps that answer.
 */
#include "server/client_connection.h"

#include "server/connection_task_queue.h"
#include "server/process_sockets.h"

#include <cstdlib>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A peer or local address in numeric form; the port stays -1 until endpoint_of fills it.
struct Endpoint {
    std::string address;
    int port = -1;
};

// The same numeric form the HTTP library writes into the request.
bool endpoint_of(const sockaddr_storage& addr, socklen_t len, Endpoint& out) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    out.address = host;
    // The service was asked for numerically, so it is the port's digits.
    out.port = std::atoi(service);
    return true;
}

bool matches_tcp(int fd, const httplib::Request& req) {
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // The listening socket has no peer, so it never matches.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return false;
    }
    Endpoint local_end;
    Endpoint peer_end;
    return endpoint_of(local, local_len, local_end) && endpoint_of(peer, peer_len, peer_end) &&
           local_end.port == req.local_port && local_end.address == req.local_addr &&
           peer_end.port == req.remote_port && peer_end.address == req.remote_addr;
}

bool matches_local(int fd, const httplib::Request& req) {
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.ss_family != AF_UNIX) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return false;  // the listening socket
    }
    // SO_PEERCRED gives the process id of the peer that connected.
    ucred credentials{};
    socklen_t credentials_len = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_len) != 0) {
        return false;
    }
    // When the request holds no process id, every connected local socket counts as a match.
    return req.remote_port <= 0 || credentials.pid == req.remote_port;
}

// Polls with a zero timeout, so the call never blocks; nothing pending or a poll error counts as
// still open.
bool socket_closed_by_peer(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) <= 0) {
        return false;
    }
    if ((entry.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) {
        return true;
    }
    if ((entry.revents & POLLIN) != 0) {
        // Readable without a hang-up: end of stream shows as a zero-byte peek.
        char byte = 0;
        // A peek of 0 bytes is an orderly end of stream; pending data such as a following request,
        // or a failed peek, counts as open.
        return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    return false;
}

int64_t now_ns() {
    // The steady clock keeps the interval unaffected by changes to the wall clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ClientConnection::ClientConnection(const httplib::Request& req) {
    if (const int own = current_connection_socket(); own >= 0) {
        sockets_.push_back(own);
        return;
    }
    // The request names no remote address when it came over a local socket.
    const bool local_socket = req.remote_addr.empty();
    for (const OpenSocket& socket : open_sockets()) {
        // May match nothing, which leaves the connection untracked.
        if (local_socket ? matches_local(socket.fd, req) : matches_tcp(socket.fd, req)) {
            sockets_.push_back(socket.fd);
        }
    }
}

bool ClientConnection::departed_now() {
    // Without a socket the client can never be seen as gone.
    if (sockets_.empty()) {
        return false;
    }
    for (const int fd : sockets_) {
        if (!socket_closed_by_peer(fd)) {
            return false;
        }
    }
    // Stored so that later departed() calls answer at once without polling.
    departed_.store(true);
    return true;
}

bool ClientConnection::departed() {
    if (departed_.load(std::memory_order_relaxed)) {
        return true;
    }
    const int64_t now = now_ns();
    // The deadline starts at 0, so the first call checks at once. With a 20 ms interval, a check
    // at time T moves the deadline to T+20 ms, and calls before then return false.
    int64_t due = next_check_ns_.load(std::memory_order_relaxed);
    if (now < due) {
        return false;
    }
    const int64_t next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(check_interval).count();
    // Only the thread that moves the deadline polls; the others report false until a later check.
    if (!next_check_ns_.compare_exchange_strong(due, next)) {
        return false;  // another thread is looking right now
    }
    return departed_now();
}
