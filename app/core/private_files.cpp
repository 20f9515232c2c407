#include "core/private_files.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings.h"

namespace qw {

namespace {

constexpr mode_t OTHERS_RIGHTS = 077;

// Drops the rights of group and others from an open file; the owner's rights stay.
void drop_others_rights(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & OTHERS_RIGHTS) != 0)
        (void)::fchmod(fd, info.st_mode & 07700);
}

}  // namespace

int open_private_file(const std::filesystem::path& path, int flags)
{
    // A file this call creates gets exactly its mode: the umask could only take rights away,
    // and the owner needs to read and write it.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd >= 0) {
        (void)::fchmod(fd, PRIVATE_FILE_MODE);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    // Made by an earlier version, or by another thread a moment ago (or gone again since: then
    // it is made anew, at most with the mode above).
    fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (fd < 0)
        return -1;
    drop_others_rights(fd);
    return fd;
}

void create_private_folder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) == 0)
        (void)::chmod(folder.c_str(), PRIVATE_FOLDER_MODE);
}

void make_data_folder_private()
{
    const std::filesystem::path folder = data_dir();
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    // The folder first: from then on nobody else can look at the files while they are tightened.
    if ((info.st_mode & OTHERS_RIGHTS) != 0)
        (void)::chmod(folder.c_str(), info.st_mode & 07700);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        struct stat file {};
        if (::lstat(entry->path().c_str(), &file) != 0 || !S_ISREG(file.st_mode) || (file.st_mode & OTHERS_RIGHTS) == 0)
            continue;
        (void)::fchmodat(AT_FDCWD, entry->path().c_str(), file.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
    }
}

}  // namespace qw
