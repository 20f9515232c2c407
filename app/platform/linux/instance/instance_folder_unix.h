// Where the single instance keeps its lock file and socket: a folder only this user can create
// things in, and the socket's address inside it.
#pragma once

#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <string>

namespace qw::platform {

// The text of an errno value, as the instance's error messages carry it.
[[nodiscard]] std::string instance_error_text(int error);

// The session's runtime folder when it is this user's, else a folder of ours (created 0700) in
// the user's cache folder. A shared temporary folder would let another user take the name first.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_folder(const std::string& identifier);

// The socket's path as bind and connect take it. A path longer than an address holds is reached
// through a descriptor of its folder, which this object keeps open while it lives.
class SocketPlace {
public:
    SocketPlace(const std::filesystem::path& folder, const std::string& name);
    ~SocketPlace();
    SocketPlace(const SocketPlace&) = delete;
    SocketPlace& operator=(const SocketPlace&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int folder_fd_ = -1;
};

// The address of a socket path; an error when the path does not fit into one.
[[nodiscard]] std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path);

}  // namespace qw::platform
