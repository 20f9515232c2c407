// Tells whether the client of a request being served has closed its connection.
// The HTTP library (0.11) does not expose the request's socket. On a worker of the server's
// ConnectionTaskQueue the socket is the one that worker serves. Elsewhere it is looked for among
// the process's open descriptors by the addresses the library recorded in the request: the local
// and remote address and port for TCP, the peer's process id (which the library stores as the
// remote port) for local sockets, which cannot tell apart two connections of one client process.
// The descriptor stays valid while the handler runs, because the worker thread that owns it is
// the one running the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include <httplib.h>

class ClientConnection {
public:
    explicit ClientConnection(const httplib::Request& req);

    // True once the client has gone. Cheap enough to call from the speech library's abort
    // callback (it looks at the socket at most every `check_interval`); safe from any thread.
    bool departed();

    // Looks at the socket now.
    bool departed_now();

    // Whether the request's socket was found; without it departed() is always false.
    bool tracked() const { return !sockets_.empty(); }

    static constexpr std::chrono::milliseconds check_interval{20};

private:
    // Several candidates only for local sockets when one client process holds several connections;
    // the client then counts as gone when every one of them is closed.
    std::vector<int> sockets_;
    std::atomic<int64_t> next_check_ns_{0};
    std::atomic<bool> departed_{false};
};
