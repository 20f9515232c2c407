// Looking at the engine child of a program under test from outside: its port, and whether a
// request waits at it (the tests hold the engine with SIGSTOP to keep a request waiting).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace qw::app_test {

// The port an engine process was started with.
inline int engine_port(int pid)
{
    std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::istringstream parts(cmdline);
    for (std::string arg; std::getline(parts, arg, '\0');)
        args.push_back(arg);
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--port")
            return std::stoi(args[i + 1]);
    return 0;
}

// Whether a connection to the port has bytes that nobody has read yet: a request that waits at
// the engine.
inline bool request_waiting(int port)
{
    std::istringstream table(test::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        const auto queue_colon = queues.find(':');
        if (colon == std::string::npos || queue_colon == std::string::npos)
            continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "01" &&
            std::stoul(queues.substr(queue_colon + 1), nullptr, 16) > 0)
            return true;
    }
    return false;
}

}  // namespace qw::app_test
