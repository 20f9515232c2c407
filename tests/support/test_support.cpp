/*
 * Carries out the helpers that test_support.h declares: temporary folders, saved environment
 * variables, /proc scanning, loopback ports, child processes with output files, waits bounded by
 * patience, and cached synthetic models. A Child checks its program name first, then builds its
 * environment and arguments before fork, and writes its output under a folder named after this
 * process's ID, guarded by output_mutex. When it is destroyed, it is killed and reaped, and
 * remove_output asks the failure hooks whether to keep the files and report them or delete them.
 * patience_ends, patience_ran_out and the hooks share one flag, so once a wait has given up in a
 * failing test, later waits look only once.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <atomic>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <utility>

#include "external_programs.h"

// The process environment, which the Child constructor copies before fork.
extern char** environ;

namespace qw::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three folders come from build-time macros, so they are fixed for the build and never looked
// up at run time.
fs::path bin_dir() { return QW_BIN_DIR; }
fs::path build_dir() { return QW_BUILD_DIR; }
fs::path source_dir() { return QW_SOURCE_DIR; }

// mkdtemp replaces the XXXXXX in place with a unique name and creates the folder; a failure aborts
// the whole program, because no test can run without it.
TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "qw-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::cerr << "mkdtemp failed: " << std::strerror(errno) << "\n";
        std::abort();
    }
    path_ = pattern;
}

// Errors are ignored so the destructor never throws, for example when a test has already removed
// the folder itself.
TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// The value is copied into a string before unsetenv, because unsetenv may invalidate the pointer
// getenv returned; a variable that was not set is saved as nullopt.
ScopedEnvironment::ScopedEnvironment(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
}

// A variable saved as nullopt is unset again rather than set to an empty value.
ScopedEnvironment::~ScopedEnvironment()
{
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// The folders are named after their variables and are not created here; for example, folder /tmp/x
// gives HOME=/tmp/x and XDG_CACHE_HOME=/tmp/x/XDG_CACHE_HOME.
std::map<std::string, std::string> home_environment(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> env = {{"HOME", folder.string()}};
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        env[name] = (folder / name).string();
    return env;
}

// Only entries whose names are all digits are processes, so names such as "self" are skipped; an
// unreadable /proc gives an empty list.
std::vector<pid_t> process_ids()
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The name runs from the first '(' to the last ')' because it may contain parentheses or spaces:
// "42 (a) b) S 1 ..." gives the name "a) b" and the fields S, 1, and so on; a process that is gone
// reads as empty text and gives nullopt.
std::optional<ProcessStat> process_stat(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || open > close)
        return std::nullopt;
    ProcessStat result{stat.substr(open + 1, close - open - 1), {}};
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;)
        result.fields.push_back(field);
    if (result.fields.size() < 2)
        return std::nullopt;
    return result;
}

// First maps each live, non-zombie process to its parent, then walks up from each web process; the
// prefix has 15 characters because the kernel cuts the name in stat to that length.
std::vector<pid_t> web_processes_below(pid_t ancestor)
{
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const pid_t pid : process_ids()) {
        const auto stat = process_stat(pid);
        if (!stat || stat->fields[0] == "Z")
            continue;
        parents[pid] = std::stoi(stat->fields[1]);
        names[pid] = stat->name;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, name] : names) {
        if (!name.starts_with("WebKitWebProces"))
            continue;
        // The walk ends at process 1, or at a parent missing from the map (gone or a zombie), so a
        // process reparented to init is not counted.
        for (pid_t above = parents[pid]; above > 1; above = parents.contains(above) ? parents[above] : 0) {
            if (above == ancestor) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

int free_port()
{
    // Bind port 0 and let the kernel pick. The socket stays bound (never listening) until this
    // test process ends: closed at once, the port could go to another test process's bind or
    // become the source port of some outgoing connection before the program under test binds it,
    // which happens on a busy machine. Address reuse lets that program bind and listen on it
    // (it sets address reuse too); a connection to it before then is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // fd < 0 is tested first so no call gets a bad descriptor; getsockname reads back the port the
    // kernel picked, since addr asked for port 0.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0
        || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::cerr << "free_port failed: " << std::strerror(errno) << "\n";
        std::abort();
    }
    // The port comes back in network byte order; ntohs gives the number a program binds.
    return ntohs(addr.sin_port);
}

// Each attempt opens a new socket, since a socket whose connect failed is not reused; a successful
// connection is closed at once.
bool wait_for_port(int port)
{
    return eventually([port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    });
}

namespace {

// Guards the output folder: one child's end may remove it while another child starts.
std::mutex output_mutex;

// The process ID in the name keeps the output of parallel test programs apart, and it lets a test
// find the folder of a child test program by that child's PID.
fs::path output_dir()
{
    return fs::temp_directory_path() / ("qw-test-output-" + std::to_string(::getpid()));
}

// The atomic counter keeps names unique across threads, for example child-0, then child-1.
std::string next_output_name()
{
    static std::atomic<int> counter{0};
    return "child-" + std::to_string(counter++);
}

// Set once a wait has given up (see patience_ends).
std::atomic<bool> a_wait_gave_up{false};

// set_test_failure_hooks sets both hooks together; every reader holds the mutex while calling
// them.
struct FailureHooks {
    std::mutex mutex;
    std::function<bool()> running_test_failed;               // guarded by mutex
    std::function<void(const std::string&)> add_to_failure;  // guarded by mutex
};

FailureHooks& failure_hooks()
{
    // Never deleted, so a Child destroyed during static destruction still finds the hooks.
    static FailureHooks* hooks = new FailureHooks;  // children may end during exit
    return *hooks;
}

// Throws for a program started by name that is not in the list of external programs.
void require_listed(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv.front().find('/') != std::string::npos)
        return;  // a program of the build, or one given by its path
    // A program marked desktop counts as not listed, so no test starts one by name.
    const ExternalProgram* listed = find_external_program(argv.front());
    if (listed == nullptr || listed->desktop)
        throw std::logic_error("\"" + argv.front() + "\" is not in support/programs/programs.txt (the programs scripts/setup "
                               "installs and checks): add it with its Debian package");
    // setpriv runs the program after "--", and that program is checked the same way: setpriv
    // --pdeathsig KILL -- xeyes throws for xeyes.
    if (argv.front() == "setpriv") {
        const auto separator = std::find(argv.begin(), argv.end(), "--");
        if (separator != argv.end())
            require_listed({separator + 1, argv.end()});
    }
}

// Without an installed hook, no test counts as failed.
bool running_test_failed()
{
    FailureHooks& hooks = failure_hooks();
    std::lock_guard lock(hooks.mutex);
    return hooks.running_test_failed && hooks.running_test_failed();
}

}  // namespace

// patience_ran_out sets the flag and nothing clears it, so this shortcut applies only while a
// running test has failed; then the deadline is now and eventually checks just once.
std::chrono::steady_clock::time_point patience_ends()
{
    const auto now = std::chrono::steady_clock::now();
    if (a_wait_gave_up.load() && running_test_failed())
        return now;
    return now + patience;
}

void patience_ran_out()
{
    a_wait_gave_up.store(true);
}

void set_test_failure_hooks(std::function<bool()> running_test_failed,
                            std::function<void(const std::string&)> add_to_failure)
{
    FailureHooks& hooks = failure_hooks();
    std::lock_guard lock(hooks.mutex);
    hooks.running_test_failed = std::move(running_test_failed);
    hooks.add_to_failure = std::move(add_to_failure);
}

Child::Child(std::vector<std::string> argv, Options options)
{
    // The check comes first, so an unlisted program throws before any file or process exists.
    require_listed(argv);
    const std::string base = next_output_name();
    out_path_ = output_dir() / (base + ".out");
    err_path_ = output_dir() / (base + ".err");
    program_ = argv.empty() ? std::string() : argv.front();

    // Everything the child needs is prepared before fork, so only async-signal-safe calls follow it.
    std::map<std::string, std::string> env;
    // Entries without '=' are dropped; unset_env is applied before env, so a name in both ends
    // with the value from options.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unset_env)
        env.erase(name);
    for (const auto& [k, v] : options.env)
        env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env)
        env_strings.push_back(k + "=" + v);
    // These pointers point into env_strings and argv, which live until the constructor returns;
    // the forked child has its own copy of them for exec.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    int out_fd = -1;
    int err_fd = -1;
    {
        std::lock_guard lock(output_mutex);
        std::error_code ignored;
        // A folder of our process ID that exists before our first child is what a dead process
        // with the same ID kept for its failure; its files would block removing ours.
        static bool leftover_checked = false;
        // std::exchange returns the old value and stores true, so the leftover folder is removed
        // once per process, under the mutex.
        if (!std::exchange(leftover_checked, true))
            fs::remove_all(output_dir(), ignored);
        fs::create_directories(output_dir(), ignored);
        out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    // Without stdin_file the child reads /dev/null, so it never blocks on the test's terminal.
    const int in_fd = ::open(options.stdin_file ? options.stdin_file->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string cwd = options.working_dir.string();

    // The child becomes leader of its own process group; the dup2 copies survive exec while the
    // O_CLOEXEC originals close, and exit codes 126 and 127 mark a failed chdir and a failed exec.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ::close(in_fd);
}

// Only a child not yet reaped is killed; waitpid then reaps it, so no zombie is left behind.
Child::~Child()
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    remove_output();
}

// For a failed test the files stay and the failure names them; otherwise the files go, and
// removing the folder fails quietly while it still holds another child's files.
void Child::remove_output()
{
    FailureHooks& hooks = failure_hooks();
    {
        std::lock_guard lock(hooks.mutex);
        if (hooks.running_test_failed && hooks.running_test_failed()) {
            if (hooks.add_to_failure)
                hooks.add_to_failure("output of " + program_ + " kept in " + out_path_.string() + " and "
                                     + err_path_.filename().string());
            return;
        }
    }
    std::lock_guard lock(output_mutex);
    std::error_code ignored;
    fs::remove(out_path_, ignored);
    fs::remove(err_path_, ignored);
    fs::remove(output_dir(), ignored);  // only once it is empty: other children may still run
}

// WNOHANG makes waitpid return 0 while the child runs; the status is cached because a process can
// be reaped only once. A death by SIGKILL (9) gives 137.
bool Child::running()
{
    if (status_)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// A child that has been reaped is not signalled, since its PID may already belong to another
// process.
void Child::signal(int sig)
{
    if (!status_)
        ::kill(pid_, sig);
}

std::optional<int> Child::wait()
{
    // Short steps: many tests time key presses and clicks by the end of the tool that sent them.
    const auto until = patience_ends();
    // Each step of 5 ms also reaps the child through running().
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) {
            patience_ran_out();
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

// After the grace period SIGKILL follows, then a wait with no limit until the child is reaped.
void Child::stop(std::chrono::milliseconds grace)
{
    signal(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    signal(SIGKILL);  // nothing when it has ended
    while (running())
        std::this_thread::sleep_for(5ms);
}

std::string Child::stdout_text() const { return read_file(out_path_); }
std::string Child::stderr_text() const { return read_file(err_path_); }

// On a time-out the Child destructor kills the command. -1 cannot be an exit code here, because
// codes run from 0 to 255 or are 128 plus a signal.
int run(const std::vector<std::string>& argv, Child::Options options)
{
    Child child(argv, std::move(options));
    const auto code = child.wait();
    if (!code) {
        std::cerr << "command timed out: " << argv.front() << "\n";
        return -1;
    }
    if (*code != 0)
        std::cerr << "command failed (" << *code << "): " << argv.front() << "\n" << child.stderr_text() << "\n";
    return *code;
}

// The static mutex serializes threads of one process; across processes each writes a file named
// with its PID and renames it. For example, Base with text_ctx 64 gives
// test-models/synthetic-base-ctx64.bin.
fs::path synthetic_model(ModelShape shape, int text_ctx)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const char* name = shape == ModelShape::Tiny ? "tiny" : shape == ModelShape::Base ? "base" : "large-v3-turbo";
    const fs::path dir = build_dir() / "test-models";
    const std::string stem = std::string("synthetic-") + name + (text_ctx > 0 ? "-ctx" + std::to_string(text_ctx) : "");
    const fs::path path = dir / (stem + ".bin");
    if (fs::exists(path))
        return path;
    fs::create_directories(dir);
    // Several test programs may ask at once: each writes its own file, the rename is atomic.
    const fs::path mine = dir / (stem + "." + std::to_string(::getpid()) + ".bin");
    std::vector<std::string> argv{(bin_dir() / "make-synthetic-model").string(), "--shape", name, "--out", mine.string()};
    if (text_ctx > 0)
        argv.insert(argv.end(), {"--text-ctx", std::to_string(text_ctx)});
    const int code = run(argv);
    if (code != 0) {
        std::cerr << "make-synthetic-model failed\n";
        std::abort();
    }
    // The rename means the final name only ever appears with a complete file.
    fs::rename(mine, path);
    return path;
}

// A file that cannot be opened gives empty text.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// "a\n\nb\n" gives "a", "" and "b": a final line feed adds no empty line, and empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The file is truncated first; write errors are not reported.
void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// With an error_code, a missing folder makes the iteration yield nothing instead of throwing.
std::set<fs::path> folder_entries(const fs::path& folder)
{
    std::set<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        found.insert(entry.path());
    return found;
}

// The /proc/self/exe link gives the absolute path of the running executable.
std::string this_program()
{
    return fs::read_symlink("/proc/self/exe").string();
}

// For example, "/a:/b", where /b holds a desktop program, gives "/a:<mirrors>/0" with links to the
// other entries of /b; mirrors are numbered in order, and an unreadable folder is kept as it is.
std::string path_without_desktop_programs(const std::string& path, const fs::path& mirrors)
{
    const auto desktop_program = [](const std::string& name) {
        const ExternalProgram* listed = find_external_program(name);
        return listed != nullptr && listed->desktop;
    };
    std::string result;
    std::size_t mirrored = 0;
    for (std::size_t begin = 0; begin <= path.size();) {
        const std::size_t end = std::min(path.find(':', begin), path.size());
        fs::path dir = path.substr(begin, end - begin);
        begin = end + 1;
        std::error_code error;
        std::vector<fs::path> entries;
        bool holds_one = false;
        for (const auto& entry : fs::directory_iterator(dir, error)) {
            holds_one = holds_one || desktop_program(entry.path().filename().string());
            entries.push_back(entry.path());
        }
        if (holds_one) {
            const fs::path mirror = mirrors / std::to_string(mirrored++);
            fs::create_directories(mirror);
            for (const fs::path& entry : entries)
                if (!desktop_program(entry.filename().string()))
                    fs::create_symlink(entry, mirror / entry.filename());
            dir = mirror;
        }
        result += (result.empty() ? "" : ":") + dir.string();
    }
    return result;
}

}  // namespace qw::test
