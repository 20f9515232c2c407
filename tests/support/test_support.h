// Helpers shared by the test suites and benchmarks: temporary folders, free ports, child
// processes, waits, and synthetic speech models. Every wait here ends when patience does.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <utility>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

namespace qw::test {

std::filesystem::path bin_dir();     // build/bin: the engine programs and the application
std::filesystem::path build_dir();   // build/
std::filesystem::path source_dir();  // the checkout

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Unsets the named environment variables and puts their old values back when destroyed.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::initializer_list<const char*> names);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME and the XDG config, cache, data and state folders, all under `folder`: for the programs of
// a test (and a test process's own toolkit) whose caches, settings, logs and session bus files
// must not land in the home of whoever runs the tests.
std::map<std::string, std::string> home_environment(const std::filesystem::path& folder);

// The ids of the processes in /proc now (zombies included).
std::vector<pid_t> process_ids();

// What /proc/<pid>/stat says of a process: its name, and the fields after it (state, parent, ...);
// nullopt when it is gone.
struct ProcessStat {
    std::string name;
    std::vector<std::string> fields;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// The live web processes of the browser engine below the process `ancestor` (it may start them
// through a sandbox helper).
std::vector<pid_t> web_processes_below(pid_t ancestor);

// A TCP port on 127.0.0.1 that nobody listens on, kept for this test process: only a socket
// that asks for address reuse can bind it.
int free_port();

// How long a test waits for anything it expects to happen: a window, a reply, a file, a sound.
// A wait returns as soon as its event comes, so this costs nothing on a quick machine; it is
// sized for the slowest machine that can run the suite at all (a busy shared one, or two cores
// shared by every engine and web process). Waits for an event take no other deadline.
inline constexpr std::chrono::milliseconds patience = std::chrono::minutes(5);

// When a wait for an event that starts now gives up: `patience` from now. Once a wait has given
// up and the running test has failed, its later waits only look once: the test then ends with
// all its messages, not at ctest's time-out, which ends it without a word after a few waits.
std::chrono::steady_clock::time_point patience_ends();
// Told by a wait whose event did not come.
void patience_ran_out();

// Polls the check until it holds; false when it still does not hold once patience ends.
template <typename Check>
bool eventually(Check check)
{
    const auto until = patience_ends();
    while (std::chrono::steady_clock::now() < until) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (check())
        return true;
    patience_ran_out();
    return false;
}

// The other kind of wait: something must NOT happen. Watches the check for the whole window and
// returns true when it never held. The window is short and chosen for the behaviour under test
// (a slow machine only makes the check more likely to pass, never to fail falsely).
template <typename Check>
bool never_within(std::chrono::milliseconds window, Check check)
{
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        if (check())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !check();
}

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port);

// A child process whose standard output and error go to files under the temporary folder
// ("qw-test-output-<pid>/child-<n>.out" and ".err"); killed (SIGKILL) when destroyed. The files
// go with it, unless the running test has failed: then they stay and the failure says where.
// A program started by name (not by a path) must be in support/programs/programs.txt, the list
// that scripts/setup installs and checks (also the one setpriv runs after "--"); any other
// throws std::logic_error before anything starts, so the call fails here as on a fresh machine.
class Child {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
        std::vector<std::string> unset_env;
        std::optional<std::filesystem::path> stdin_file;
        std::filesystem::path working_dir;
    };
    Child(std::vector<std::string> argv, Options options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the child's end: the exit code, 128 + signal for a signal death, or nullopt when
    // patience ended first.
    std::optional<int> wait();
    // Ends the child: SIGTERM, and SIGKILL when it has not ended `grace` later (how a teardown
    // ends a server, not a wait for an event).
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    void remove_output();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string program_;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// What a test program tells this support code about the running test: whether it has failed so
// far, and how to add a line to its failure. Every GoogleTest program of the project installs
// both (failed_test_output.cpp); without them a child's output is always removed.
void set_test_failure_hooks(std::function<bool()> running_test_failed,
                            std::function<void(const std::string&)> add_to_failure);

// Runs a command to completion and returns its exit code (-1 when patience ended first); its
// errors go to the log. The options as for a Child.
int run(const std::vector<std::string>& argv, Child::Options options = {});

// Shapes for the synthetic model writer (tools/make-synthetic-model).
enum class ModelShape { Tiny, Base, LargeV3Turbo };

// Writes a synthetic model with random weights (cached per shape under build/test-models) and
// returns its path. Aborts the test run when the writer fails. A text_ctx above 0 shrinks the
// decoder's text context: random weights decode until it is full, so a small one keeps a
// transcription at seconds instead of minutes.
std::filesystem::path synthetic_model(ModelShape shape = ModelShape::Tiny, int text_ctx = 0);

std::string read_file(const std::filesystem::path& path);
// The lines of a text, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The entries of a folder; none when it does not exist (yet).
std::set<std::filesystem::path> folder_entries(const std::filesystem::path& folder);
// The path of the running test program, to run one of its tests in a child process.
std::string this_program();

// A PATH like `path` on which none of the programs that only a user's desktop has (those marked
// "desktop" in programs.txt, e.g. the sound settings) is found: each folder that holds one is
// replaced by a folder under `mirrors` of links to everything else it holds. With it the test
// alone decides, through stand-ins of its own, whether a child finds such a program.
std::string path_without_desktop_programs(const std::string& path, const std::filesystem::path& mirrors);

}  // namespace qw::test
