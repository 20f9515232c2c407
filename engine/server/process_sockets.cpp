/*
 * Lists the process's socket descriptors by reading /proc/self/fd and checking each entry with
 * fstat.
 */
#include "server/process_sockets.h"

#include <cstdlib>

#include <dirent.h>
#include <sys/stat.h>

std::vector<OpenSocket> open_sockets() {
    std::vector<OpenSocket> sockets;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return sockets;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor the directory listing
        // itself uses.
        if (end == entry->d_name || *end != '\0' || fd == own) {
            continue;
        }
        struct stat info {};
        // An entry whose descriptor closed after it was listed fails fstat and is left out.
        if (fstat(static_cast<int>(fd), &info) == 0 && S_ISSOCK(info.st_mode)) {
            sockets.push_back({static_cast<int>(fd), info.st_ino});
        }
    }
    closedir(dir);
    return sockets;
}
