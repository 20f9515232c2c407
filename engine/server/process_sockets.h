// The sockets this process has open, as listed in /proc/self/fd.
#pragma once

#include <vector>

#include <sys/types.h>

struct OpenSocket {
    int fd;
    ino_t inode;  // never shared by two sockets that are open at the same time
};

// Empty when /proc cannot be read.
std::vector<OpenSocket> open_sockets();
