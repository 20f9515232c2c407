// Child processes of the application (the speech engine): started without a shell, with the
// standard streams on the null device, and tied to the application's life so that they end
// when the application ends, also on a crash.
//
// Thread safety: a ChildProcess is used by one thread at a time (callers keep it under a lock).
// start may be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qw::platform {

// How a child ended.
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int code = 0;  // the exit code, or the signal number

    // "exit code: N" for a normal exit, "signal: N (SIGNAME)" for a death by signal.
    std::string to_string() const;
    bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
public:
    // Starts `program` with `args` (not including the program itself). Environment and working
    // folder are inherited. The error text is the system's (e.g. "No such file or directory").
    [[nodiscard]] static std::expected<ChildProcess, std::string> start(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Dropping the handle does not end the child; it still ends with the application.
    ~ChildProcess();

    // Asks without waiting whether the child has ended: nullopt while it runs.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, std::string> try_wait();

    // Kills the child (SIGKILL) and waits for it to end (at most `deadline`).
    [[nodiscard]] std::expected<ExitStatus, std::string> kill_and_wait(std::chrono::milliseconds deadline);

    int pid() const { return pid_; }

private:
    explicit ChildProcess(int pid) : pid_(pid) {}
    int pid_ = -1;
    std::optional<ExitStatus> exit_status_;
};

// The path of the running program, when the system can tell it.
[[nodiscard]] std::optional<std::filesystem::path> own_executable_path();

// A TCP port on 127.0.0.1 that the system assigned, held bound (never listening) for as long as
// this object lives: no other program's bind or outgoing connection takes it meanwhile, while a
// server that binds with address reuse (the engine does) can bind and listen on it.
class ReservedLoopbackPort {
public:
    // nullopt when binding or reading the port failed.
    [[nodiscard]] static std::optional<ReservedLoopbackPort> reserve();

    ReservedLoopbackPort(ReservedLoopbackPort&& other) noexcept;
    ReservedLoopbackPort& operator=(ReservedLoopbackPort&& other) noexcept;
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;
    ~ReservedLoopbackPort();

    unsigned short port() const { return port_; }

private:
    ReservedLoopbackPort(int fd, unsigned short port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The number of logical processors the system reports (0 when it reports none).
[[nodiscard]] unsigned logical_processor_count();

}  // namespace qw::platform
