#include "core/data/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/data/private_files.h"
#include "core/data/settings.h"

namespace qw {

namespace {

constexpr const char* LOG_FILE_NAME = "quenlo-whisper.log";
constexpr const char* ROTATED_FILE_NAME = "quenlo-whisper.log.alt";
constexpr const char* LOG_TIME_PATTERN = "%Y-%m-%d %H:%M:%S";

// Two threads that both see an oversized file would otherwise rotate twice, and the second
// move would replace the full rotated file with the one line the first thread just wrote.
// Guards only the size test and the move, never the write.
std::mutex rotation_mutex;

void rotate_if_oversized(const std::filesystem::path& path)
{
    std::lock_guard lock(rotation_mutex);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return;  // as a rule the file does not exist yet
    if (static_cast<std::uintmax_t>(info.st_size) <= LOG_ROTATE_BYTES)
        return;
    std::filesystem::path rotated = path;
    rotated.replace_filename(ROTATED_FILE_NAME);
    // A failed move leaves the line to the old, oversized file.
    (void)::rename(path.c_str(), rotated.c_str());
}

// One write with O_APPEND places the whole line at the current end of the file, so lines of
// concurrent writers never mix. The loop only matters after an interrupted or short write.
void write_all(int fd, const std::string& bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        written += static_cast<std::size_t>(result);
    }
}

}  // namespace

std::filesystem::path log_path()
{
    return data_dir() / LOG_FILE_NAME;
}

std::string format_now(const char* pattern)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local) == nullptr)
        return {};
    char buffer[128];
    std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

void log_line(std::string_view message)
{
    std::filesystem::path path = log_path();
    rotate_if_oversized(path);

    int fd = open_private_file(path, O_WRONLY | O_APPEND);
    if (fd < 0)
        return;

    std::string line;
    line.reserve(message.size() + 24);
    line += '[';
    line += format_now(LOG_TIME_PATTERN);
    line += "] ";
    line += message;
    line += '\n';
    write_all(fd, line);
    ::close(fd);
}

}  // namespace qw
