// What a later start sends the running instance, and the answer it gets: a 4-byte length, then
// the working folder and each argument, every one ended by a NUL byte; the running instance
// answers one byte when it took the start.
#pragma once

#include <cstdint>
#include <string>

#include "platform/single_instance.h"

namespace qw::platform {

// The one byte that says "taken".
inline constexpr char ACCEPTED = 'k';
// A longer message is refused: no start needs that much, and the running instance buffers it.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 1 << 20;

// The whole message for this start, length included.
[[nodiscard]] std::string frame_message(const SecondStart& start);

enum class MessageProgress { Incomplete, Complete, TooLong };

// Looks at the bytes received so far. Complete: `received` now holds the message without its
// length. TooLong: the length is over MAX_MESSAGE_BYTES.
[[nodiscard]] MessageProgress take_message(std::string& received);

// The start in a complete message.
[[nodiscard]] SecondStart decode_message(const std::string& message);

}  // namespace qw::platform
