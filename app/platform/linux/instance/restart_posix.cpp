// A double fork: the middle process ends at once, so the waiting one belongs to init and
// survives us; it waits with nanosleep and execs the program itself, without a shell.
#include "platform/restart.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/process/child_environment.h"

namespace qw::platform {

bool start_program_later(const std::filesystem::path& program, std::chrono::milliseconds delay)
{
    // Everything the children need is made before the fork: after it only async-signal-safe calls.
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    std::vector<std::string> environment = child_environment();
    const std::vector<char*> envp = environment_pointers(environment);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(delay.count() / 1000);
    wait.tv_nsec = static_cast<long>((delay.count() % 1000) * 1'000'000);

    const pid_t middle = fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        setsid();
        const pid_t waiter = fork();
        if (waiter != 0)
            _exit(waiter < 0 ? 1 : 0);
        // Our lock, sockets and display connection must not live on in the waiting process.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP})
            signal(sig, SIG_DFL);
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qw::platform
