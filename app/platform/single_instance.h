// One running instance per user: the first start claims the instance; a later start hands its
// arguments and working folder over to it and ends. A lock that a crashed instance left behind
// never blocks a new start.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qw::platform {

struct SecondStart {
    std::vector<std::string> args;
    std::string working_dir;
};

enum class InstanceRole {
    Primary,     // this process is the instance; later starts reach on_second_start
    HandedOver,  // another process is the instance; this one should end with exit code 0
};

struct SingleInstanceOptions {
    std::string identifier;  // names the lock and the socket (reverse-domain form)
    std::vector<std::string> args;
    int handover_attempts = 40;  // looking for the running instance's socket
    std::chrono::milliseconds handover_interval{25};
    std::chrono::milliseconds handover_reply_timeout{10'000};
    // How long the running instance waits for a connection's whole message before dropping it.
    std::chrono::milliseconds peer_read_timeout{2'000};
    // Called on the UI thread of the primary instance for every later start.
    std::function<void(SecondStart)> on_second_start;
};

// Claims the instance or hands this start over. The claim lasts until the process ends. The
// lock and the socket live in $XDG_RUNTIME_DIR, else in a folder of the user's cache folder
// (never in a shared one, where another user could take the name first). An error only when no
// private folder for the lock can be had.
[[nodiscard]] std::expected<InstanceRole, std::string> claim_single_instance(SingleInstanceOptions options);

}  // namespace qw::platform
