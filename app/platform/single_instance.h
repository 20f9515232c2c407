// One running instance per user: the first start claims the instance; a later start hands its
// arguments and working folder over to it and ends. A lock that a crashed instance left behind
// never blocks a new start, and a start that finds an instance that is ending (a restart) waits
// for it to end and becomes the instance itself.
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
    // How long a start waits, at most, while the lock is taken by an instance that neither takes
    // the start over nor ends (one that is ending takes seconds on a busy machine), also one that
    // hangs and takes no connection at all.
    std::chrono::milliseconds claim_deadline{std::chrono::minutes(5)};
    // Between two looks at the lock and the running instance's socket.
    std::chrono::milliseconds handover_interval{25};
    // How long one hand-over waits for the running instance's acknowledgement.
    std::chrono::milliseconds handover_reply_timeout{60'000};
    // How long the running instance waits for a connection's whole message before dropping it.
    std::chrono::milliseconds peer_read_timeout{2'000};
    // Called on the UI thread of the primary instance for every later start; that start counts
    // as handed over (and ends) only once this has returned. Not called once this instance began
    // to end: such a start becomes the instance itself once this process has ended.
    std::function<void(SecondStart)> on_second_start;
};

// Claims the instance or hands this start over. HandedOver only once the running instance has
// run its on_second_start for this start; while the lock is taken and nobody does (the instance
// is ending or not yet listening) this waits and looks again. The claim lasts until the process
// ends. The lock and the socket live in $XDG_RUNTIME_DIR, else in a folder of the user's cache
// folder (never in a shared one, where another user could take the name first). An error when
// no private folder for the lock can be had, or when claim_deadline passed.
[[nodiscard]] std::expected<InstanceRole, std::string> claim_single_instance(SingleInstanceOptions options);

// This instance begins to end: from now on it takes no later start. Such a start waits until this
// process has ended and then claims the instance itself, so a restart never hands itself over
// to the instance it replaces. Callable from any thread, more than once.
void stop_taking_later_starts();

}  // namespace qw::platform
