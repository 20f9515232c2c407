// The running instance's side of the hand-over: a socket that takes every later start and
// passes it to the UI thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/single_instance.h"

namespace qw::platform {

// Binds the socket at `path` (replacing whatever lies there: the caller holds the lock) and
// serves it on a thread of its own for the life of the process, or until this instance stops
// taking later starts. A connection that has not sent its whole message by `peer_timeout` is
// dropped.
[[nodiscard]] std::expected<void, std::string> listen_for_later_starts(const std::filesystem::path& path,
                                                                       std::function<void(SecondStart)> callback,
                                                                       std::chrono::milliseconds peer_timeout);

}  // namespace qw::platform
