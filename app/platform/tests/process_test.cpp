/*
 * Tests for starting child processes, reporting how they ended, keeping their arguments and
 * descriptors apart from the parent, and tying their lifetime to the application, plus tests for
 * reserved loopback ports and the processor-feature override. Each child test starts a program
 * through ChildProcess::start and polls try_wait until it ends, with qw::test::eventually setting
 * how long to wait. The lifetime test runs this test binary again with a gtest filter and an
 * environment variable, so that the helper test acts as the application and reports its child's
 * pid through a file.
 */
#include "platform/cpu_features.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qw::platform::ChildProcess;
using qw::platform::ExitStatus;

// Polls try_wait until the child has ended; nullopt when it failed or patience ended.
std::optional<ExitStatus> wait_for_exit(ChildProcess& child)
{
    std::optional<ExitStatus> ended;
    (void)qw::test::eventually([&] {
        // try_wait has two layers: a failed outer result is an error, and an empty inner value
        // means the child still runs. Returning true on an error stops the polling, so ended stays
        // nullopt.
        auto status = child.try_wait();
        if (status && *status)
            ended = **status;
        return ended.has_value() || !status;
    });
    return ended;
}

bool process_gone(int pid)
{
    // A zombie still has a /proc entry; count it as gone, since it no longer runs.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may itself contain ')' or spaces, so the last ')' is
    // searched for. The state letter sits two characters after it, after one space: in "42 (sh) Z
    // 1", ')' is at index 6 and 'Z' at 8.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool wait_until_gone(int pid)
{
    return qw::test::eventually([pid] { return process_gone(pid); });
}

struct ExitCase {
    const char* name;
    std::string script;
    ExitStatus expected;
    std::string text;
};

class ChildExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ChildExit, ReportsHowTheChildEnded)
{
    // The script runs under /bin/sh -c. "kill -9 $$" makes the shell signal itself, so the
    // expected status is Signaled with 9, not an exit code.
    auto child = ChildProcess::start("/bin/sh", {"-c", GetParam().script});
    ASSERT_TRUE(child) << child.error();
    auto status = wait_for_exit(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, GetParam().expected);
    EXPECT_EQ(status->to_string(), GetParam().text);
    // Asking again gives the same answer.
    auto again = child->try_wait();
    // Both layers must hold: the call succeeded, and it again reports an ended child rather than a
    // running one.
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildExit,
    testing::Values(ExitCase{"Zero", "exit 0", {ExitStatus::Kind::Exited, 0}, "exit code: 0"},
                    ExitCase{"One", "exit 1", {ExitStatus::Kind::Exited, 1}, "exit code: 1"},
                    ExitCase{"Three", "exit 3", {ExitStatus::Kind::Exited, 3}, "exit code: 3"},
                    ExitCase{"Killed", "kill -9 $$", {ExitStatus::Kind::Signaled, 9}, "signal: 9 (SIGKILL)"},
                    ExitCase{"Aborted", "kill -6 $$", {ExitStatus::Kind::Signaled, 6}, "signal: 6 (SIGABRT)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, RunningChildIsReportedAsRunningUntilKilled)
{
    auto child = ChildProcess::start("/bin/sleep", {"600"});
    ASSERT_TRUE(child) << child.error();
    auto running = child->try_wait();
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(*running);
    // The expected text shows that the sleeping child ended by signal 9 and not by its own exit.
    auto killed = child->kill_and_wait(qw::test::patience);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->to_string(), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, MissingOrNonExecutableProgramGivesTheSystemText)
{
    qw::test::TempDir dir;
    auto missing = ChildProcess::start(dir / "nothing-here", {});
    ASSERT_FALSE(missing);
    // A program that cannot be run is reported as a failed start carrying the system's error text,
    // not as a child that exits.
    EXPECT_EQ(missing.error(), "No such file or directory");

    qw::test::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");
    auto not_executable = ChildProcess::start(dir / "plain", {});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error(), "Permission denied");
}

TEST(ChildProcess, ArgumentsArriveUnchangedWithoutAShell)
{
    qw::test::TempDir dir;
    const auto out = dir / "args";
    const std::string tricky = "a b; echo injected > " + (dir / "injected").string() + " $(true) \"q\"";
    // "sh" becomes $0, tricky becomes $1 and the output path becomes $2. The script only expands
    // "$1" inside quotes, so if the text were parsed by a shell instead, "; echo injected" would
    // create the injected file.
    auto child = ChildProcess::start("/bin/sh", {"-c", "printf '%s\\n' \"$1\" > \"$2\"", "sh", tricky, out.string()});
    ASSERT_TRUE(child) << child.error();
    auto status = wait_for_exit(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(qw::test::read_file(out), tricky + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

TEST(ChildProcess, StandardStreamsAreTheNullDevice)
{
    qw::test::TempDir dir;
    const auto out = dir / "fds";
    // Read the links first: a redirection would change the shell's own descriptor 1.
    auto child = ChildProcess::start(
        "/bin/sh", {"-c",
                    "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
                    "printf '%s\\n' \"$a\" \"$b\" \"$c\" > \"$1\"",
                    "sh", out.string()});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_for_exit(*child));
    EXPECT_EQ(qw::test::read_file(out), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(ChildProcess, InheritsNoOtherDescriptor)
{
    qw::test::TempDir dir;
    // A descriptor without close-on-exec, as a careless library might leave one open.
    int leaky = ::open((dir / "leaky").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaky, 3);
    auto child = ChildProcess::start("/bin/sh", {"-c", "[ -e /proc/$$/fd/$1 ] && exit 10; exit 20", "sh",
                                                 std::to_string(leaky)});
    ::close(leaky);
    ASSERT_TRUE(child) << child.error();
    auto status = wait_for_exit(*child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 20) << "descriptor " << leaky << " leaked into the child";
}

// Helper mode: started as a separate process by ChildDiesWithTheApplication. It starts a child
// from a thread that ends right away, writes the child's pid and waits to be killed (for as long
// as the test waits for anything).
TEST(ChildProcessHelper, StartChildThenWait)
{
    const char* pid_file = std::getenv("QW_PROCESS_HELPER_PID_FILE");
    if (!pid_file)
        GTEST_SKIP() << "runs only as a child of ChildDiesWithTheApplication";
    int pid = -1;
    // The thread is joined before the pid is written, so by the time the test reads the pid, the
    // thread that started the child has ended.
    std::thread([&] {
        auto child = ChildProcess::start("/bin/sleep", {"600"});
        if (child)
            pid = child->pid();
    }).join();
    // The pid is written to a .tmp file and then renamed, so the exists check in the test never
    // reads a partly written number.
    std::ofstream(std::string(pid_file) + ".tmp") << pid;
    std::filesystem::rename(std::string(pid_file) + ".tmp", pid_file);
    // This only keeps the helper alive until the test kills it.
    std::this_thread::sleep_for(qw::test::patience);
}

TEST(ChildProcess, ChildDiesWithTheApplicationAlsoWhenItsStarterThreadEnded)
{
    qw::test::TempDir dir;
    const auto pid_file = dir / "pid";
    auto self = qw::platform::own_executable_path();
    ASSERT_TRUE(self);
    qw::test::Child helper({self->string(), "--gtest_filter=ChildProcessHelper.StartChildThenWait"},
                           {.env = {{"QW_PROCESS_HELPER_PID_FILE", pid_file.string()}}});
    ASSERT_TRUE(qw::test::eventually([&] { return std::filesystem::exists(pid_file); })) << helper.stderr_text();
    const int grandchild = std::stoi(qw::test::read_file(pid_file));
    ASSERT_GT(grandchild, 0);
    // The starter thread has ended, yet the child must still be alive while the helper lives.
    EXPECT_TRUE(qw::test::never_within(300ms, [&] { return process_gone(grandchild); }));

    // SIGKILL lets no code in the helper run, so nothing the helper does on exit can end the
    // grandchild; only a tie to the helper's death can.
    helper.signal(SIGKILL);
    ASSERT_TRUE(helper.wait());
    EXPECT_TRUE(wait_until_gone(grandchild)) << "the child outlived the application";
    // This cleanup stops a failed test from leaving a 600-second sleep running.
    if (!process_gone(grandchild))
        ::kill(grandchild, SIGKILL);
}

// Binds 127.0.0.1:port, with address reuse as the engine asks for it or without; listens when
// asked. The socket, or -1 when the bind failed.
int bind_loopback(unsigned short port, bool reuse, bool listening)
{
    // SOCK_CLOEXEC keeps these test sockets out of any child started later in the same process.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (reuse)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed bind or listen closes the socket, so the caller only ever gets -1 and never a
    // half-set-up descriptor.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// While reserved, the port is the engine's alone: a server binding it with address reuse
// listens on it, nobody else binds it; released, it is free again.
TEST(LoopbackPort, AReservedPortIsKeptForTheServerThatBindsItWithAddressReuse)
{
    auto reserved = qw::platform::ReservedLoopbackPort::reserve();
    ASSERT_TRUE(reserved);
    const unsigned short port = reserved->port();
    EXPECT_GT(port, 0);
    auto other = qw::platform::ReservedLoopbackPort::reserve();
    ASSERT_TRUE(other);
    EXPECT_NE(other->port(), port);

    // While the port is reserved, a bind without SO_REUSEADDR must fail.
    EXPECT_EQ(bind_loopback(port, false, false), -1) << "a bind without address reuse";
    const int server = bind_loopback(port, true, true);
    EXPECT_GE(server, 0) << "the engine's bind";
    // A second bind with reuse must also fail, so only one listener gets the reserved port.
    EXPECT_EQ(bind_loopback(port, true, true), -1) << "a second listener";
    if (server >= 0)
        ::close(server);

    // reset drops the reservation. After it, a plain bind without reuse succeeds, which shows the
    // port was freed.
    reserved.reset();
    const int after = bind_loopback(port, false, true);
    EXPECT_GE(after, 0) << "released";
    if (after >= 0)
        ::close(after);
}

TEST(CpuFeatures, PretendedProcessorWinsUntilReset)
{
    const auto real = qw::platform::cpu_features();
    qw::platform::pretend_cpu_features(qw::platform::CpuFeatures{.avx2 = true, .fma = false, .f16c = true});
    EXPECT_EQ(qw::platform::cpu_features(), (qw::platform::CpuFeatures{.avx2 = true, .fma = false, .f16c = true}));
    // Passing nullopt removes the pretended processor, so cpu_features reports the detected values
    // again.
    qw::platform::pretend_cpu_features(std::nullopt);
    EXPECT_EQ(qw::platform::cpu_features(), real);
    // The detected avx2 flag must match the compiler's own runtime check.
    EXPECT_EQ(real.avx2, __builtin_cpu_supports("avx2") != 0);
}

}  // namespace
