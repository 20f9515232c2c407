#include "core/data/private_files.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/data/settings.h"
#include "platform/data_paths.h"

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

std::string error_text(int error)
{
    return std::generic_category().message(error);
}

// What lies directly in the data folder must be this user's, and its files their owner's only
// (also what earlier versions made with the umask's rights). Links are not followed; subfolders
// (the model) keep their rights.
std::expected<void, std::string> secure_entries(int folder_fd, const std::filesystem::path& folder)
{
    const int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (listing == nullptr) {
        const int error = errno;
        if (list_fd >= 0)
            ::close(list_fd);
        return std::unexpected("Der Datenordner " + folder.string() + " ist nicht lesbar: " + error_text(error));
    }
    std::expected<void, std::string> outcome;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string shown = "Die Datei " + (folder / name).string();
        struct stat file {};
        if (::fstatat(folder_fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone since it was listed
        if (file.st_uid != ::geteuid()) {
            outcome = std::unexpected(shown + " gehört einem anderen Benutzer");
            break;
        }
        if (!S_ISREG(file.st_mode) || (file.st_mode & OTHERS_RIGHTS) == 0)
            continue;
        if (::fchmodat(folder_fd, name.c_str(), file.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0) {
            outcome = std::unexpected(shown + " lässt sich nicht schützen: " + error_text(errno));
            break;
        }
    }
    ::closedir(listing);
    return outcome;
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
    // it is made anew, at most with the mode above). Only a file of this user's own is written,
    // never one a link leads to; it is emptied only once that is known.
    fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    drop_others_rights(fd);
    return fd;
}

void create_private_folder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) == 0)
        (void)::chmod(folder.c_str(), PRIVATE_FOLDER_MODE);
}

std::expected<void, std::string> secure_data_folder()
{
    const std::optional<std::filesystem::path> known = platform::data_folder();
    if (!known)
        return std::unexpected(std::string("Kein Datenordner: weder APPDATA noch ein Benutzerordner ist bekannt"));
    const std::filesystem::path folder = data_dir();
    const std::string shown = "Der Datenordner " + folder.string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(shown + " ist nicht zugänglich: " + error_text(errno));
    std::expected<void, std::string> outcome;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        outcome = std::unexpected(shown + " ist nicht zugänglich: " + error_text(errno));
    else if (info.st_uid != ::geteuid())
        outcome = std::unexpected(shown + " gehört einem anderen Benutzer");
    // The folder first: from then on nobody else can look at the files while they are tightened.
    else if ((info.st_mode & OTHERS_RIGHTS) != 0 && ::fchmod(fd, info.st_mode & 07700) != 0)
        outcome = std::unexpected(shown + " lässt sich nicht schützen: " + error_text(errno));
    else
        outcome = secure_entries(fd, folder);
    ::close(fd);
    return outcome;
}

}  // namespace qw
