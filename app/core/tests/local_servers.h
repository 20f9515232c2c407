// Local stand-ins for the outside services in tests (the model repository and the correction
// service cannot be reached from here): an in-process cpp-httplib server, and a raw TCP server
// whose answer is written byte for byte (malformed headers, bodies cut short, slow bodies).
// Every wait ends when the tests' patience does.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace qw::test {

class LocalHttpServer {
public:
    // `routes` registers the handlers before the server starts listening.
    explicit LocalHttpServer(const std::function<void(httplib::Server&)>& routes)
    {
        routes(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("cannot bind a local test server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        if (!eventually([this] { return server_.is_running(); }))
            throw std::runtime_error("local test server did not start");
    }
    ~LocalHttpServer()
    {
        server_.stop();
        thread_.join();
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Accepts connections one after the other; for each, reads the request head and hands the
// socket to `answer`, which writes whatever it likes. Closes the connection afterwards.
class RawHttpServer {
public:
    using Answer = std::function<void(int socket, std::string& request_head)>;

    explicit RawHttpServer(Answer answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a raw test server");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawHttpServer()
    {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }
    bool stopping() const { return stopping_; }

    // Writes everything or gives up when the peer has gone.
    static bool write_all(int socket, const char* data, std::size_t size)
    {
        while (size > 0) {
            ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    static bool write_all(int socket, const std::string& text) { return write_all(socket, text.data(), text.size()); }

    // Writes `count` zero bytes in 1 MiB pieces.
    static bool write_zeros(int socket, std::uint64_t count)
    {
        static const std::vector<char> zeros(1 << 20, 0);
        while (count > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
            if (!write_all(socket, zeros.data(), piece))
                return false;
            count -= piece;
        }
        return true;
    }

    // The request body that follows `head` (which may already hold its first bytes), read up to
    // its Content-Length; `head` is cut back to the head alone.
    static std::string read_body(int socket, std::string& head)
    {
        auto end = head.find("\r\n\r\n");
        if (end == std::string::npos)
            return {};
        std::string body = head.substr(end + 4);
        head.resize(end + 4);
        std::string lower = head;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto field = lower.find("\r\ncontent-length:");
        if (field == std::string::npos)
            return body;
        std::size_t length = std::stoul(head.substr(field + 17));
        char buffer[65536];
        const auto until = patience_ends();
        while (body.size() < length && std::chrono::steady_clock::now() < until) {
            pollfd readable{socket, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            body.append(buffer, static_cast<std::size_t>(got));
        }
        return body;
    }

private:
    void run()
    {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++connections_;
            std::string head;
            char buffer[4096];
            const auto until = patience_ends();
            while (head.find("\r\n\r\n") == std::string::npos && !stopping_ && std::chrono::steady_clock::now() < until) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0)
                    continue;
                ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            answer_(client, head);
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qw::test
