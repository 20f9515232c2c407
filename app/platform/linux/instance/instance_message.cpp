/*
 * Turns a later start into a length-prefixed run of NUL-ended strings and back. take_message
 * checks a buffer that grows as bytes arrive and strips the length once a whole frame is there.
 * Only then does decode_message get the bytes.
 */
#include "platform/linux/instance/instance_message.h"

#include <cstring>

namespace qw::platform {

std::string frame_message(const SecondStart& start)
{
    std::string payload = start.working_dir;
    payload.push_back('\0');
    for (const std::string& arg : start.args) {
        payload += arg;
        payload.push_back('\0');
    }
    // Written in the host's byte order, the same way take_message reads it.
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string message(sizeof length, '\0');
    std::memcpy(message.data(), &length, sizeof length);
    return message + payload;
}

MessageProgress take_message(std::string& received)
{
    std::uint32_t length = 0;
    if (received.size() < sizeof length)
        return MessageProgress::Incomplete;
    std::memcpy(&length, received.data(), sizeof length);
    if (length > MAX_MESSAGE_BYTES)
        return MessageProgress::TooLong;
    if (received.size() < sizeof length + length)
        return MessageProgress::Incomplete;
    // Bytes after the frame are dropped along with the length.
    received = received.substr(sizeof length, length);
    return MessageProgress::Complete;
}

SecondStart decode_message(const std::string& message)
{
    SecondStart start;
    std::size_t begin = 0;
    bool first = true;
    // Each part ends in NUL, so the loop stops exactly at the end. Example: "dir\0a\0" gives
    // working folder "dir" and the arguments {"a"}. An empty message gives an empty start.
    while (begin < message.size()) {
        std::size_t end = message.find('\0', begin);
        if (end == std::string::npos)
            end = message.size();
        std::string part = message.substr(begin, end - begin);
        if (first)
            start.working_dir = std::move(part);
        else
            start.args.push_back(std::move(part));
        first = false;
        begin = end + 1;
    }
    return start;
}

}  // namespace qw::platform
