// One instance per user: a later start reaches the running instance through its socket, also
// while other connections to it are open and silent, and its lock and socket are never placed
// where another user can reach them. Both claims of a case run in this process: the lock is
// taken per open file, so the second open of the lock file finds it taken just as another
// process would. The running instance delivers later starts on the real UI thread.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop_environment.h"
#include "platform/ui_thread.h"
#include "test_support.h"

namespace qw::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A helper (InstanceHelper below) runs its own UI thread on the display of the test that started it.
const auto* environment =
    std::getenv("QW_INSTANCE_HELPER") != nullptr ? nullptr : ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// A fresh identifier per claim pair: the running instances of earlier cases stay in this process.
std::string fresh_identifier()
{
    static std::atomic<int> count{0};
    return "de.test.einzel" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

// The later starts the running instance was told of.
class Arrivals {
public:
    std::function<void(SecondStart)> callback()
    {
        return [this](SecondStart start) {
            {
                std::lock_guard lock(mutex_);
                starts_.push_back(std::move(start));
            }
            changed_.notify_all();
        };
    }
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, test::patience_ends(), [&] { return starts_.size() >= count; }))
            return true;
        test::patience_ran_out();
        return false;
    }
    std::vector<SecondStart> all()
    {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SecondStart> starts_;  // guarded by mutex_
};

// Runs a claim on a thread of its own so that a claim that never returns fails the test
// instead of hanging it.
std::future<std::expected<InstanceRole, std::string>> start_claim(SingleInstanceOptions options)
{
    auto result = std::make_shared<std::promise<std::expected<InstanceRole, std::string>>>();
    auto future = result->get_future();
    std::thread([result, options = std::move(options)]() mutable {
        result->set_value(claim_single_instance(std::move(options)));
    }).detach();
    return future;
}

// Whether the claim has returned, once it did or patience ended.
bool returned(const std::future<std::expected<InstanceRole, std::string>>& claim)
{
    return test::eventually([&] { return claim.wait_for(0s) == std::future_status::ready; });
}

// The claim's result; nullopt when it did not return.
std::optional<std::expected<InstanceRole, std::string>> claim(SingleInstanceOptions options)
{
    auto future = start_claim(std::move(options));
    if (!returned(future))
        return std::nullopt;
    return future.get();
}

// A start with these arguments, which the running instance of `identifier` takes.
void expect_handed_over(const std::string& identifier, std::vector<std::string> args)
{
    SingleInstanceOptions start;
    start.identifier = identifier;
    start.args = std::move(args);
    const auto role = claim(std::move(start));
    ASSERT_TRUE(role.has_value()) << "the start did not end";
    ASSERT_TRUE(role->has_value()) << role->error();
    EXPECT_EQ(**role, InstanceRole::HandedOver);
}

// A connection to the socket that never sends anything.
int silent_connection(const fs::path& socket_path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end has closed the connection (nothing is ever sent on these).
bool closed_by_peer(int fd)
{
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(runtime_.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override
    {
        for (int fd : silent_)
            ::close(fd);
    }

    test::ScopedEnvironment saved_{"XDG_RUNTIME_DIR", "HOME", "XDG_CACHE_HOME"};
    test::TempDir runtime_;
    std::vector<int> silent_;
};

TEST_F(SingleInstance, LaterStartIsServedWhileSilentConnectionsStayOpen)
{
    Arrivals arrivals;
    SingleInstanceOptions first;
    first.identifier = fresh_identifier();
    first.on_second_start = arrivals.callback();
    // Longer than the test: a silent connection is only ever closed by its own deadline.
    first.peer_read_timeout = 30min;
    const std::string identifier = first.identifier;
    ASSERT_EQ(claim_single_instance(std::move(first)), InstanceRole::Primary);

    // More silent peers than the listen queue holds, one of them stopping inside the length.
    const fs::path socket_path = runtime_.path() / (identifier + ".sock");
    for (int i = 0; i < 40; ++i) {
        const int fd = silent_connection(socket_path);
        ASSERT_GE(fd, 0) << "connection " << i;
        silent_.push_back(fd);
    }
    const char half_length[2] = {5, 0};
    ASSERT_EQ(::send(silent_.back(), half_length, sizeof half_length, MSG_NOSIGNAL), 2);

    SingleInstanceOptions second;
    second.identifier = identifier;
    second.args = {"--zweiter", "Start"};
    second.handover_reply_timeout = 30min;  // returns once the running instance has accepted
    const auto role = claim(std::move(second));
    ASSERT_TRUE(role.has_value()) << "the later start was not served";
    EXPECT_EQ(*role, InstanceRole::HandedOver);
    ASSERT_TRUE(arrivals.wait_for(1));
    EXPECT_EQ(arrivals.all().front().args, (std::vector<std::string>{"--zweiter", "Start"}));
    for (std::size_t i = 0; i < silent_.size(); ++i)
        EXPECT_FALSE(closed_by_peer(silent_[i])) << "silent connection " << i << " was served before the later start";
}

// An instance that holds the lock but takes no later start: one that is ending (a restart starts
// while it still ends) or one that is not listening yet. The first three are played by this test:
// a second open of the lock file, locked, and a socket of its own. The last two are real instances
// in a child process (InstanceHelper below) whose UI thread is busy when the start comes and
// which then end, as the application does after its quit.
enum class Holder {
    ClosesWithoutAnswer,       // reads the start and closes, as one that stopped taking starts
    NeverAccepts,              // its listen queue holds the start until the process is gone
    NotListening,              // no socket at all, and the lock stays taken
    QueueFull,                 // hangs: its listen queue is full of earlier starts, none taken
    LoopEndsWithTheStartQueued,  // its UI loop ends before it got to the start
    BeganToEndBeforeTheStartRan, // quits (stops taking starts, asks its loop to end) first
};

struct HolderCase {
    const char* name;
    Holder holder;
};

void PrintTo(const HolderCase& c, std::ostream* out)
{
    *out << c.name;
}

bool is_real_instance(Holder holder)
{
    return holder == Holder::LoopEndsWithTheStartQueued || holder == Holder::BeganToEndBeforeTheStartRan;
}

// Runs a helper test of this program in a child process that sees the same runtime folder.
std::unique_ptr<test::Child> start_helper(const std::string& test, std::map<std::string, std::string> env)
{
    test::Child::Options options;
    options.env = std::move(env);
    return std::make_unique<test::Child>(std::vector<std::string>{test::this_program(), "--gtest_filter=InstanceHelper." + test},
                                         options);
}

class InstanceThatTakesNoStart : public SingleInstance, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(InstanceThatTakesNoStart, LaterStartIsNotHandedOverAndClaimsTheInstanceOnceTheLockIsFree)
{
    const Holder holder = GetParam().holder;
    const std::string identifier = fresh_identifier();
    const fs::path end_signal = runtime_.path() / (identifier + ".ende");
    std::unique_ptr<test::Child> instance;
    int lock = -1;
    int listener = -1;
    if (is_real_instance(holder)) {
        instance = start_helper("EndsWhileALaterStartWaits",
                                {{"QW_INSTANCE_HELPER", identifier},
                                 {"QW_INSTANCE_ENDING", holder == Holder::LoopEndsWithTheStartQueued ? "loop" : "quit"},
                                 {"QW_INSTANCE_END_SIGNAL", end_signal.string()}});
        ASSERT_TRUE(test::eventually([&] { return instance->stdout_text().find("bereit\n") != std::string::npos; }))
            << instance->stdout_text() << instance->stderr_text();
    } else {
        const fs::path lock_path = runtime_.path() / (identifier + ".lock");
        lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    std::vector<int> queued;
    if (holder == Holder::ClosesWithoutAnswer || holder == Holder::NeverAccepts || holder == Holder::QueueFull) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const fs::path socket_path = runtime_.path() / (identifier + ".sock");
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
        // Earlier starts that it never took fill its queue: one more connection would wait.
        while (holder == Holder::QueueFull) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ASSERT_GE(fd, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
                ::close(fd);
                break;
            }
            queued.push_back(fd);
        }
    }

    Arrivals arrivals;
    SingleInstanceOptions later;
    later.identifier = identifier;
    later.args = {"--neu"};
    later.on_second_start = arrivals.callback();
    if (holder == Holder::NotListening || holder == Holder::QueueFull)
        later.claim_deadline = 1s;  // the lock never comes free here
    auto claimed = start_claim(later);

    auto claim_returned = [&] { return claimed.wait_for(0s) == std::future_status::ready; };
    switch (holder) {
    case Holder::NotListening: {
        ASSERT_TRUE(returned(claimed));
        const auto role = claimed.get();
        EXPECT_FALSE(role.has_value()) << "handed over to nobody";
        ::close(lock);
        // With the lock free, the next start claims the instance.
        claimed = start_claim(later);
        break;
    }
    case Holder::QueueFull: {
        ASSERT_TRUE(returned(claimed)) << "the start waits for the hung instance for good";
        const auto role = claimed.get();
        ASSERT_FALSE(role.has_value()) << "handed over to an instance that took nothing";
        // It gave up at its deadline, as its own clock measured the wait.
        const std::string& error = role.error();
        EXPECT_TRUE(error.starts_with("Die laufende Instanz antwortet nicht")) << error;
        const auto waited = error.find('(');
        int seconds = -1;
        int tenths = -1;
        ASSERT_NE(waited, std::string::npos) << error;
        ASSERT_EQ(std::sscanf(error.c_str() + waited, "(%d,%d s gewartet)", &seconds, &tenths), 2) << error;
        EXPECT_GE(seconds * 10 + tenths, 10) << error;
        for (int fd : queued)
            ::close(fd);
        ::close(listener);
        ::close(lock);
        // With the instance gone, the next start claims the instance.
        claimed = start_claim(later);
        break;
    }
    case Holder::ClosesWithoutAnswer:
    case Holder::NeverAccepts: {
        // The start knocks; it gets no acknowledgement, and then the instance ends.
        pollfd knock{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&knock, 1, static_cast<int>(test::patience.count())), 1);
        if (holder == Holder::ClosesWithoutAnswer) {
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(peer, 0);
            char received[64];
            (void)::recv(peer, received, sizeof received, 0);
            ::close(peer);
        }
        ::close(listener);
        ::close(lock);
        break;
    }
    case Holder::LoopEndsWithTheStartQueued:
    case Holder::BeganToEndBeforeTheStartRan: {
        // The start waits in the busy instance's queue: it has not run, so it is not handed over.
        EXPECT_TRUE(test::never_within(1s, claim_returned)) << "handed over before the instance ran it";
        test::write_file(end_signal, "");
        const auto exited = instance->wait();
        ASSERT_TRUE(exited.has_value()) << "the instance did not end";
        EXPECT_EQ(*exited, 0) << instance->stdout_text() << instance->stderr_text();
        EXPECT_EQ(instance->stdout_text().find("Start lief"), std::string::npos) << "the ending instance ran the start";
        break;
    }
    }

    ASSERT_TRUE(returned(claimed)) << "the later start did not come up";
    const auto role = claimed.get();
    ASSERT_TRUE(role.has_value()) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);

    // The start that came up is the instance now: the next start is handed over to it.
    expect_handed_over(identifier, {"--danach"});
    ASSERT_TRUE(arrivals.wait_for(1));
    EXPECT_EQ(arrivals.all().front().args, std::vector<std::string>{"--danach"});
}

INSTANTIATE_TEST_SUITE_P(Holders, InstanceThatTakesNoStart,
                         ::testing::Values(HolderCase{"ClosesWithoutAnswer", Holder::ClosesWithoutAnswer},
                                           HolderCase{"NeverAccepts", Holder::NeverAccepts},
                                           HolderCase{"NotListening", Holder::NotListening},
                                           HolderCase{"QueueFull", Holder::QueueFull},
                                           HolderCase{"LoopEndsWithTheStartQueued", Holder::LoopEndsWithTheStartQueued},
                                           HolderCase{"BeganToEndBeforeTheStartRan", Holder::BeganToEndBeforeTheStartRan}),
                         [](const auto& info) { return std::string(info.param.name); });

// The running instance's process has no descriptor left when a start connects: the connection
// cannot be accepted and the listener stays readable. The instance must not spin on it: the
// processor time of the instance's process while the connection waits is held against the same
// process idle for a window of the same length. Once descriptors are free again a start is taken.
TEST_F(SingleInstance, InstanceOutOfDescriptorsDoesNotSpinAndTakesTheNextStart)
{
    const std::string identifier = fresh_identifier();
    const fs::path end_signal = runtime_.path() / (identifier + ".ende");
    auto instance = start_helper("RunsOutOfDescriptors",
                                 {{"QW_INSTANCE_HELPER", identifier}, {"QW_INSTANCE_END_SIGNAL", end_signal.string()}});
    ASSERT_TRUE(test::eventually([&] {
        return instance->stdout_text().find("bereit\n") != std::string::npos || !instance->running();
    }));
    const std::string measured = instance->stdout_text();
    ASSERT_NE(measured.find("bereit\n"), std::string::npos) << measured << instance->stderr_text();
    long idle_ms = -1;
    long waiting_ms = -1;
    long window_ms = -1;
    const auto figures = measured.find("Prozessorzeit ");
    ASSERT_NE(figures, std::string::npos) << measured;
    ASSERT_EQ(std::sscanf(measured.c_str() + figures, "Prozessorzeit ruhend %ld ms, mit wartender Verbindung %ld ms, Fenster %ld ms",
                          &idle_ms, &waiting_ms, &window_ms),
              3)
        << measured;
    // A spinning thread takes most of a processor for the window (1.7 s of 2 s were seen); a
    // slow machine only lowers what it can take. A tenth of the window is far above idle.
    EXPECT_LT(waiting_ms - idle_ms, window_ms / 10) << measured;

    expect_handed_over(identifier, {"--danach"});
    test::write_file(end_signal, "");
    const auto exited = instance->wait();
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(*exited, 0) << instance->stdout_text() << instance->stderr_text();
    EXPECT_NE(instance->stdout_text().find("Start lief: --danach"), std::string::npos) << instance->stdout_text();
}

// The instance begins to end (quitting, restarting): a start after that is not taken, so it does
// not end believing another instance runs. Here the ending instance's process lives on, so the
// start gives up at its deadline. In a process of its own: no instance of this program takes a
// start after it.
TEST_F(SingleInstance, InstanceThatBeganToEndTakesNoLaterStart)
{
    const std::string identifier = fresh_identifier();
    EXPECT_EXIT(
        {
            SingleInstanceOptions first;
            first.identifier = identifier;
            first.on_second_start = [](SecondStart) {};
            if (claim_single_instance(std::move(first)) != InstanceRole::Primary)
                ::_exit(2);
            stop_taking_later_starts();
            SingleInstanceOptions after;
            after.identifier = identifier;
            after.claim_deadline = 2s;
            const auto role = claim_single_instance(std::move(after));
            std::fprintf(stderr, "%s\n", role ? "handed over to an instance that is ending" : role.error().c_str());
            ::_exit(role ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "antwortet nicht");
}

// Where the lock and socket go when the session has no runtime folder of this user: into a
// folder of the user's own cache that only this user can enter, found through what the session
// says (XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME), and reachable also when its path is long.
struct FolderCase {
    const char* name;
    // Sets the environment up inside `root` for a start with this identifier.
    std::function<void(const fs::path& root, const std::string& identifier)> prepare;
    // Where the lock and socket must then be.
    std::function<fs::path(const fs::path& root, const std::string& identifier)> folder;
};

void PrintTo(const FolderCase& c, std::ostream* out)
{
    *out << c.name;
}

bool is_socket_file(const fs::path& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The owner and the access bits of an entry itself (a link is not followed).
std::pair<uid_t, mode_t> owner_and_mode(const fs::path& path)
{
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0)
        return {static_cast<uid_t>(-1), 0};
    return {info.st_uid, info.st_mode & 07777};
}

// What another user (uid 65534) left: the entry and the lock and socket names of ours in it.
void foreign_leftovers(const fs::path& folder, const std::string& identifier)
{
    fs::create_directories(folder);
    for (const char* suffix : {".lock", ".sock"}) {
        test::write_file(folder / (identifier + suffix), "fremd");
        ASSERT_EQ(::chown((folder / (identifier + suffix)).c_str(), 65534, 65534), 0);
    }
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
}

void expect_foreign_leftovers_untouched(const fs::path& folder, const std::string& identifier)
{
    for (const char* suffix : {".lock", ".sock"}) {
        const fs::path left = folder / (identifier + suffix);
        EXPECT_EQ(owner_and_mode(left).first, 65534u) << left;
        EXPECT_EQ(test::read_file(left), "fremd") << left;
    }
    EXPECT_EQ(test::folder_entries(folder).size(), 2u) << folder;
}

// A home folder so deep that the socket's path in its cache is longer than an address holds.
fs::path long_home(const fs::path& root)
{
    fs::path home = root;
    for (int i = 0; i < 4; ++i)
        home /= std::string(40, static_cast<char>('a' + i));
    return home;
}

class PrivateFolder : public SingleInstance, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(PrivateFolder, StartClaimsInItAndALaterStartHandsOver)
{
    test::TempDir root;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", (root.path() / "home").c_str(), 1);
    const std::string identifier = fresh_identifier();
    GetParam().prepare(root.path(), identifier);
    ASSERT_FALSE(HasFatalFailure());

    Arrivals arrivals;
    SingleInstanceOptions first;
    first.identifier = identifier;
    first.on_second_start = arrivals.callback();
    const auto claimed = claim_single_instance(std::move(first));
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    ASSERT_EQ(*claimed, InstanceRole::Primary);

    // The lock and the socket are in a folder of this user that nobody else can enter.
    const fs::path folder = GetParam().folder(root.path(), identifier);
    EXPECT_TRUE(fs::is_regular_file(folder / (identifier + ".lock"))) << folder;
    EXPECT_TRUE(is_socket_file(folder / (identifier + ".sock"))) << folder;
    const auto [owner, mode] = owner_and_mode(folder);
    EXPECT_EQ(owner, ::geteuid()) << folder;
    EXPECT_EQ(mode & 077, 0u) << folder << " is open to others: " << std::oct << mode;

    SingleInstanceOptions second;
    second.identifier = identifier;
    second.args = {"--noch-einmal"};
    const auto role = claim(std::move(second));
    ASSERT_TRUE(role.has_value());
    ASSERT_TRUE(role->has_value()) << role->error();
    EXPECT_EQ(**role, InstanceRole::HandedOver);
    ASSERT_TRUE(arrivals.wait_for(1));
    EXPECT_EQ(arrivals.all().front().args, std::vector<std::string>{"--noch-einmal"});
    if (fs::exists(root.path() / "runtime"))
        expect_foreign_leftovers_untouched(root.path() / "runtime", identifier);
}

fs::path home_cache(const fs::path& root, const std::string& identifier)
{
    return root / "home" / ".cache" / identifier;
}

INSTANTIATE_TEST_SUITE_P(
    WithoutRuntimeFolder, PrivateFolder,
    ::testing::Values(
        FolderCase{"NoRuntimeFolder", [](const fs::path&, const std::string&) {}, home_cache},
        FolderCase{"CacheFolderOfTheSession",
                   [](const fs::path& root, const std::string&) {
                       ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
                   },
                   [](const fs::path& root, const std::string& identifier) { return root / "cache" / identifier; }},
        // A session variable handed on from another user (e.g. after su), with that user's
        // lock and socket of the same names in it.
        FolderCase{"RuntimeFolderOfAnotherUser",
                   [](const fs::path& root, const std::string& identifier) {
                       foreign_leftovers(root / "runtime", identifier);
                       ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
                   },
                   home_cache},
        FolderCase{"RuntimeFolderThatIsGone",
                   [](const fs::path& root, const std::string&) {
                       ::setenv("XDG_RUNTIME_DIR", (root / "abgemeldet").c_str(), 1);
                   },
                   home_cache},
        // An earlier start made the folder while the user's file mask let others in.
        FolderCase{"OwnFolderOpenToOthers",
                   [](const fs::path& root, const std::string& identifier) {
                       fs::create_directories(home_cache(root, identifier));
                       ::chmod(home_cache(root, identifier).c_str(), 0777);
                   },
                   home_cache},
        FolderCase{"HomeWithALongPath",
                   [](const fs::path& root, const std::string&) {
                       // The socket's path is longer than a socket address holds.
                       ::setenv("HOME", long_home(root).c_str(), 1);
                   },
                   [](const fs::path& root, const std::string& identifier) {
                       return long_home(root) / ".cache" / identifier;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The cache folder lies where others may create entries too (XDG_CACHE_HOME set to a shared
// folder), and another user took the name of ours there first: the start does not use what that
// user controls and says which folder is in the way.
struct TakenCase {
    const char* name;
    // Makes the entry of the name, as another user, inside the shared folder.
    std::function<void(const fs::path& taken, const fs::path& root)> take;
};

void PrintTo(const TakenCase& c, std::ostream* out)
{
    *out << c.name;
}

class FolderTakenByAnotherUser : public SingleInstance, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(FolderTakenByAnotherUser, StartRefusesItAndNamesIt)
{
    test::TempDir root;
    const fs::path shared = root / "geteilt";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", shared.c_str(), 1);
    ::setenv("HOME", (root.path() / "home").c_str(), 1);
    const std::string identifier = fresh_identifier();
    const fs::path taken = shared / identifier;
    GetParam().take(taken, root.path());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(::lchown(taken.c_str(), 65534, 65534), 0);

    SingleInstanceOptions first;
    first.identifier = identifier;
    first.on_second_start = [](SecondStart) {};
    const auto claimed = claim_single_instance(std::move(first));
    ASSERT_FALSE(claimed.has_value()) << "claimed in a folder of another user";
    EXPECT_NE(claimed.error().find(taken.string()), std::string::npos) << claimed.error();
    // Nothing of ours was placed where the other user's entry leads.
    EXPECT_TRUE(test::folder_entries(root / "eigen").empty());
    if (!fs::is_symlink(taken) && fs::is_directory(taken))
        EXPECT_TRUE(test::folder_entries(taken).empty());
    EXPECT_EQ(owner_and_mode(taken).first, 65534u);
}

INSTANTIATE_TEST_SUITE_P(
    SharedCacheFolder, FolderTakenByAnotherUser,
    ::testing::Values(TakenCase{"Folder",
                                [](const fs::path& taken, const fs::path& root) {
                                    fs::create_directories(root / "eigen");
                                    fs::create_directory(taken);
                                    ::chmod(taken.c_str(), 0777);
                                }},
                      TakenCase{"File",
                                [](const fs::path& taken, const fs::path& root) {
                                    fs::create_directories(root / "eigen");
                                    test::write_file(taken, "fremd");
                                }},
                      // The link leads to a folder of ours, which the other user can point elsewhere
                      // at any time.
                      TakenCase{"LinkToAFolderOfOurs",
                                [](const fs::path& taken, const fs::path& root) {
                                    fs::create_directories(root / "eigen");
                                    ::chmod((root / "eigen").c_str(), 0700);
                                    fs::create_directory_symlink(root / "eigen", taken);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// The running instances of the tests above that live in a child process. Each runs only when
// started by its test; on its own it is skipped. It ends the process itself (as the application
// does), so that no thread of the instance runs on while the process tears down.
void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void end_helper()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool failed = test != nullptr && test->result()->Failed();
    std::fflush(nullptr);
    ::_exit(failed ? 1 : 0);
}

// Claims the instance for the identifier the test gave; every later start it runs says so.
bool claim_as_helper(const char* identifier)
{
    SingleInstanceOptions options;
    options.identifier = identifier;
    options.on_second_start = [](SecondStart start) {
        std::string args;
        for (const std::string& arg : start.args)
            args += " " + arg;
        say("Start lief:" + args);
    };
    return claim_single_instance(std::move(options)) == InstanceRole::Primary;
}

TEST(InstanceHelper, EndsWhileALaterStartWaits)
{
    const char* identifier = std::getenv("QW_INSTANCE_HELPER");
    if (identifier == nullptr)
        GTEST_SKIP() << "runs only as a child of InstanceThatTakesNoStart";
    const std::string ending = std::getenv("QW_INSTANCE_ENDING");
    const fs::path end_signal = std::getenv("QW_INSTANCE_END_SIGNAL");
    ASSERT_TRUE(start_ui_thread().has_value());
    ASSERT_TRUE(claim_as_helper(identifier));
    // The UI thread is busy until the test says the application ends; a later start that comes
    // meanwhile waits behind this.
    ASSERT_TRUE(post_to_ui_thread([&] {
        say("bereit");
        (void)test::eventually([&] { return fs::exists(end_signal); });
        if (ending == "quit") {
            // What the application's quit does, on the UI thread like the tray menu's.
            stop_taking_later_starts();
            (void)request_exit(0);
        } else {
            gtk_main_quit();
        }
    }));
    (void)test::eventually([&] { return fs::exists(end_signal); });
    EXPECT_TRUE(stop_ui_thread(test::patience));
    end_helper();
}

// Every descriptor below a lowered limit in use, then a connection waits at the socket.
TEST(InstanceHelper, RunsOutOfDescriptors)
{
    const char* identifier = std::getenv("QW_INSTANCE_HELPER");
    if (identifier == nullptr)
        GTEST_SKIP() << "runs only as a child of SingleInstance.InstanceOutOfDescriptorsDoesNotSpinAndTakesTheNextStart";
    ASSERT_TRUE(start_ui_thread().has_value());
    ASSERT_TRUE(claim_as_helper(identifier));

    // The connection's own descriptor is made while there are some.
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(connection, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const fs::path socket_path = fs::path(std::getenv("XDG_RUNTIME_DIR")) / (std::string(identifier) + ".sock");
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    int highest = 0;
    for (const fs::path& entry : test::folder_entries("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.filename().c_str()));
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    const int exhausted = errno;

    constexpr auto WINDOW = 2s;
    auto processor_time = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    auto before = processor_time();
    std::this_thread::sleep_for(WINDOW);
    const auto idle = processor_time() - before;
    const int connected = ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int connect_error = errno;
    before = processor_time();
    std::this_thread::sleep_for(WINDOW);
    const auto waiting = processor_time() - before;

    for (int fd : filler)
        ::close(fd);
    ::close(connection);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(exhausted, EMFILE);
    EXPECT_EQ(connected, 0) << std::strerror(connect_error);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    say("Prozessorzeit ruhend " + std::to_string(duration_cast<milliseconds>(idle).count()) +
        " ms, mit wartender Verbindung " + std::to_string(duration_cast<milliseconds>(waiting).count()) + " ms, Fenster " +
        std::to_string(duration_cast<milliseconds>(WINDOW).count()) + " ms");
    say("bereit");
    // The test's next start comes through now; the test says when it has its answer.
    const fs::path end_signal = std::getenv("QW_INSTANCE_END_SIGNAL");
    EXPECT_TRUE(test::eventually([&] { return fs::exists(end_signal); }));
    end_helper();
}

}  // namespace
}  // namespace qw::platform
