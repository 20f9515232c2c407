#include "server/connection_task_queue.h"

#include <vector>

#include <sys/socket.h>

namespace {

thread_local int t_connection_socket = -1;

}  // namespace

int current_connection_socket() {
    return t_connection_socket;
}

std::optional<OpenSocket> ConnectionTaskQueue::claim_new_socket() {
    std::vector<OpenSocket> unowned;
    std::lock_guard<std::mutex> lock(owned_mutex_);
    for (const OpenSocket& socket : open_sockets()) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        // Only connected sockets have a peer; the listening socket has none.
        if (!owned_.contains(socket.inode) &&
            getpeername(socket.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
            unowned.push_back(socket);
        }
    }
    // More than one would mean a socket that was never claimed; none of them can be told apart
    // then, but claiming them all keeps the next connection's socket recognisable.
    for (const OpenSocket& socket : unowned) {
        owned_.insert(socket.inode);
    }
    if (unowned.size() != 1) {
        return std::nullopt;
    }
    return unowned.front();
}

void ConnectionTaskQueue::enqueue(std::function<void()> serve_connection) {
    const std::optional<OpenSocket> socket = claim_new_socket();
    pool_.enqueue([this, socket, serve = std::move(serve_connection)] {
        t_connection_socket = socket ? socket->fd : -1;
        serve();  // closes the socket at its end
        t_connection_socket = -1;
        if (socket) {
            std::lock_guard<std::mutex> lock(owned_mutex_);
            owned_.erase(socket->inode);
        }
    });
}
