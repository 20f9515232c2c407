/*
 * Starts, watches and ends child programs, and reports a few process facts: the own executable, a
 * reserved loopback port and the usable processor count. ChildProcess::start hands each request to
 * one long-lived spawner thread, which forks and execs so that the parent-death signal is tied to
 * a thread that never ends; the caller blocks until a pid or an error comes back. A close-on-exec
 * pipe tells the parent whether exec succeeded: it reads end-of-file on success and the child's
 * errno on failure. ChildProcess then polls or kills the child with waitpid, caching the exit
 * status so a reaped pid is never waited on again.
 */
#include "platform/process.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <linux/close_range.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <sched.h>
#include <unistd.h>
#include <utility>

#include "platform/linux/process/child_environment.h"
#include "platform/thread_name.h"

namespace qw::platform {

namespace {

std::string system_error_text(int error)
{
    return std::system_category().message(error);
}

ExitStatus decode_wait_status(int status)
{
    // Anything not killed by a signal is read as a normal exit; the waitpid calls here pass no
    // WUNTRACED, so stopped children are not reported.
    if (WIFSIGNALED(status))
        return {ExitStatus::Kind::Signaled, WTERMSIG(status)};
    return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, pid_t parent, int error_pipe)
{
    // The death signal stands in for a kill-on-close job: the engine must not outlive us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl; then nobody would ever send the signal.
    if (getppid() != parent)
        _exit(127);

    // Standard input, output and error go to /dev/null, so the child never reads or writes our
    // terminal or pipes; if the open fails they stay as inherited.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        // When descriptors 0 to 2 were closed, open may return one of them, and closing it would
        // undo the dup2 just made.
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
    // The child inherits none of our other descriptors (sockets, the X connection, log files).
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

    // Dispositions we ignore (a broken pipe, say) would otherwise stay ignored in the child.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP})
        signal(sig, SIG_DFL);
    // The signal mask of the forking thread survives exec, so the child is started with nothing
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    execve(program, argv, envp);
    // Reached only if execve failed: the errno goes to the parent through the pipe, which a
    // successful exec would have closed.
    int error = errno;
    ssize_t ignored = write(error_pipe, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

std::expected<int, std::string> fork_and_exec(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    // The program path serves as argv[0] as well as the file to exec; argv and envp are built
    // before the fork because the child may not allocate.
    std::string program_text = program.string();
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program_text);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment();
    const std::vector<char*> envp = environment_pointers(environment);

    int pipe_fds[2];
    // O_CLOEXEC makes a successful exec close the child's write end, so the parent's read then
    // sees end-of-file.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(system_error_text(errno));

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return std::unexpected(system_error_text(error));
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        exec_child(program_text.c_str(), argv.data(), envp.data(), parent, pipe_fds[1]);
    }

    // The parent drops its own copy of the write end first, or the read below could never see
    // end-of-file.
    close(pipe_fds[1]);
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(pipe_fds[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(pipe_fds[0]);
    // Only a whole int means exec failed; end-of-file, or any read that did not deliver a whole
    // int, is taken as success.
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        // exec failed: collect the child so no zombie is left behind.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(system_error_text(exec_error));
    }
    return pid;
}

// The parent-death signal fires when the *thread* that forked ends, not the process. Engines are
// started from short-lived threads, so every fork happens on this one thread that lives as long
// as the process.
class Spawner {
public:
    // Allocated on first use and never deleted, so no destructor can tear down the mutex while the
    // detached thread waits on it.
    static Spawner& instance()
    {
        static Spawner* spawner = new Spawner;  // never freed: its thread runs until exit
        return *spawner;
    }

    std::expected<int, std::string> spawn(const std::filesystem::path& program, const std::vector<std::string>& args)
    {
        // The request lives on the caller's stack; it stays alive because get() below waits for
        // the spawner thread's set_value.
        Request request{program, args, {}};
        auto result = request.result.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&request);
        }
        wake_.notify_one();
        return result.get();
    }

private:
    struct Request {
        std::filesystem::path program;
        std::vector<std::string> args;
        std::promise<std::expected<int, std::string>> result;
    };

    Spawner()
    {
        std::thread([this] { run(); }).detach();
    }

    // Requests run one at a time in arrival order, so a slow fork delays every spawn queued behind
    // it.
    [[noreturn]] void run()
    {
        name_this_thread(SPAWNER_THREAD_NAME);
        for (;;) {
            Request* request = nullptr;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers both spurious wakeups and a notify sent before this thread
                // began waiting.
                wake_.wait(lock, [&] { return !queue_.empty(); });
                request = queue_.front();
                queue_.pop_front();
            }
            request->result.set_value(fork_and_exec(request->program, request->args));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request*> queue_;  // guarded by mutex_
};

}  // namespace

std::string ExitStatus::to_string() const
{
    if (kind == Kind::Exited)
        return "exit code: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(code);
    // sigabbrev_np gives the name without its prefix, so 9 becomes "signal: 9 (SIGKILL)"; an
    // unknown number yields null and only the number is shown.
    if (const char* name = sigabbrev_np(code))
        text += std::string(" (SIG") + name + ")";
    return text;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args)
{
    auto pid = Spawner::instance().spawn(program, args);
    if (!pid)
        return std::unexpected(pid.error());
    return ChildProcess(*pid);
}

// The moved-from object is left with pid -1, so its destructor and waits do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , exit_status_(std::exchange(other.exit_status_, std::nullopt))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        exit_status_ = std::exchange(other.exit_status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    // Collect a child that has already ended; a running one is left alone (it still dies with us).
    if (pid_ > 0 && !exit_status_) {
        int status = 0;
        waitpid(pid_, &status, WNOHANG);
    }
}

// Yields the cached status, an empty optional while the child runs, or an error; once reaped, the
// pid is never passed to waitpid again.
std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait()
{
    if (exit_status_)
        return exit_status_;
    if (pid_ <= 0)
        return std::unexpected(std::string("no child process"));
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return std::unexpected(system_error_text(errno));
    // With WNOHANG, 0 means the child has not ended yet.
    if (got == 0)
        return std::optional<ExitStatus>{};
    exit_status_ = decode_wait_status(status);
    return exit_status_;
}

std::expected<ExitStatus, std::string> ChildProcess::kill_and_wait(std::chrono::milliseconds deadline)
{
    if (exit_status_)
        return *exit_status_;
    if (pid_ <= 0)
        return std::unexpected(std::string("no child process"));
    // ESRCH is let through so that the wait below reports whatever waitpid finds.
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(system_error_text(errno));
    // Polls every 5 ms: a 100 ms deadline gives about twenty tries before giving up, and the child
    // may still be unreaped then.
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto status = try_wait();
        if (!status)
            return std::unexpected(status.error());
        if (*status)
            return **status;
        if (std::chrono::steady_clock::now() >= until)
            return std::unexpected(std::string("child did not end in time"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::filesystem::path> own_executable_path()
{
    std::error_code error;
    // /proc/self/exe names the running binary even when it was started through a relative path or
    // a symlink.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return path;
}

// Binding port 0 lets the kernel choose a free loopback port, and getsockname reads which one it
// chose; the port stays bound for as long as the object holds the descriptor.
std::optional<ReservedLoopbackPort> ReservedLoopbackPort::reserve()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    const int yes = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0
        || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return std::nullopt;
    }
    return ReservedLoopbackPort(fd, ntohs(address.sin_port));
}

// The moved-from object gets fd -1, so only one of the two ever closes the socket.
ReservedLoopbackPort::ReservedLoopbackPort(ReservedLoopbackPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_)
{
}

ReservedLoopbackPort& ReservedLoopbackPort::operator=(ReservedLoopbackPort&& other) noexcept
{
    if (this != &other) {
        // The descriptor this object held is closed before it takes over the other's.
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

ReservedLoopbackPort::~ReservedLoopbackPort()
{
    if (fd_ >= 0)
        close(fd_);
}

unsigned logical_processor_count()
{
    // The processors this process may run on: a container or a task set limits the engine as well.
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the affinity mask, so taskset -c 0-3 on an eight-processor machine gives 4; it falls
    // back to the online count, and to 0 if even that fails.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 0U;
}

}  // namespace qw::platform
