// The HTTP server's worker pool with one addition: each worker knows the socket of the connection
// it serves. The HTTP library (0.11) hands a route handler the request but not its socket, and
// the inference route needs the socket to notice a client that has gone; telling connections
// apart by their addresses fails for local sockets, where every connection of one client process
// looks the same. The library accepts a connection on its listening thread and at once queues the
// task that serves it, so the one connected socket that has appeared since the previous task was
// queued is the new task's.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include <httplib.h>

#include "server/process_sockets.h"

class ConnectionTaskQueue : public httplib::TaskQueue {
public:
    explicit ConnectionTaskQueue(size_t threads) : pool_(threads) {}

    // Called by the HTTP library on its listening thread, once per accepted connection.
    void enqueue(std::function<void()> serve_connection) override;
    void shutdown() override { pool_.shutdown(); }

private:
    // The connected socket that no queued or running task owns yet, when there is exactly one.
    std::optional<OpenSocket> claim_new_socket();

    httplib::ThreadPool pool_;
    // Sockets (by inode, which is never reused while the socket lives) of the connections that are
    // queued or being served. Guarded by owned_mutex_: the listening thread adds, workers remove.
    std::set<ino_t> owned_;
    std::mutex owned_mutex_;
};

// The socket of the connection the calling thread serves, or -1 when the thread is no worker of a
// ConnectionTaskQueue or its connection's socket could not be made out.
int current_connection_socket();
