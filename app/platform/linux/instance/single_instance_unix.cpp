// Single instance through flock and a Unix socket in a private folder of the user. The kernel
// drops the lock with the process, so a killed instance leaves nothing that blocks: the next
// start takes the lock and replaces the dead socket file. The socket serves every later start
// at once, whatever other connections are open and silent. This file holds the claim: take the
// lock, or offer the start to the instance that holds it until one of them works out.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/linux/instance/instance_folder_unix.h"
#include "platform/linux/instance/instance_message.h"
#include "platform/linux/instance/instance_server_unix.h"

namespace qw::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

void set_timeout(int fd, int option, std::chrono::milliseconds timeout)
{
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// One offer of this start to the running instance, waiting for it until `give_up` at most: true
// once it has acknowledged it.
bool hand_over(const fs::path& path, const SingleInstanceOptions& options, Clock::time_point give_up)
{
    auto address = socket_address(path);
    if (!address)
        return false;
    std::error_code error;
    const std::string message = frame_message(SecondStart{options.args, fs::current_path(error).string()});
    // Without waiting: an instance that hangs takes no connection, and once its queue is full a
    // blocking connect would wait for it for good.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
    const auto wait = std::clamp(left, std::chrono::milliseconds(1), options.handover_reply_timeout);
    set_timeout(fd, SO_SNDTIMEO, wait);
    set_timeout(fd, SO_RCVTIMEO, wait);
    char reply = 0;
    const bool acknowledged = write_all(fd, message.data(), message.size()) && read_all(fd, &reply, 1) && reply == ACCEPTED;
    ::close(fd);
    return acknowledged;
}

// "1,5 s": how long the start waited, as a user reads it.
std::string waited_text(Clock::duration waited)
{
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 100;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " s";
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
        return std::unexpected("Sperrdatei " + lock_path.string() + ": " + instance_error_text(errno));
    // The lock is taken by an instance that takes this start, or by one that is ending (a restart
    // starts while the instance it replaces ends, which a busy machine can make take seconds), or
    // by one that is starting and not listening yet: look at both until one of them answers.
    const auto first_look = Clock::now();
    const auto give_up = first_look + options.claim_deadline;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK) {
            ::close(lock);
            return std::unexpected("Sperrdatei " + lock_path.string() + ": " + instance_error_text(error));
        }
        if (hand_over(socket_place.path(), options, give_up)) {
            ::close(lock);
            return InstanceRole::HandedOver;
        }
        if (const auto now = Clock::now(); now >= give_up) {
            ::close(lock);
            return std::unexpected("Die laufende Instanz antwortet nicht und endet nicht (" + waited_text(now - first_look) +
                                   " gewartet)");
        }
        std::this_thread::sleep_for(options.handover_interval);
    }
    if (auto listening = listen_for_later_starts(socket_place.path(), std::move(options.on_second_start),
                                                 options.peer_read_timeout);
        !listening)
        return std::unexpected("Einzelinstanz: " + listening.error());
    return InstanceRole::Primary;
}

}  // namespace qw::platform
