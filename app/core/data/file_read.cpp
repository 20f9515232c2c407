/*
 * Reads a file whole into a string in 64 KiB chunks, returning the errno of the open or read that
 * failed.
 */
#include "core/data/file_read.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qw {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried rather than reported; a count of zero means end of file.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}

}  // namespace qw
