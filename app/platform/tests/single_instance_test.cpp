// One instance per user: a later start reaches the running instance through its socket, also
// while other connections to it are open and silent, and no folder of another user stops the
// start. Both claims of a case run in this process: the lock is taken per open file, so the
// second open of the lock file finds it taken just as another process would. The running
// instance delivers later starts on the real UI thread.
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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
#include <mutex>
#include <thread>

#include "desktop_environment.h"
#include "test_support.h"

namespace qw::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const auto* environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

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

    test::ScopedEnvironment saved_{"XDG_RUNTIME_DIR", "HOME", "XDG_CACHE_HOME", "TMPDIR"};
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
// while it still ends) or one that is not listening yet. It is played by this test: a second
// open of the lock file, locked, and a socket of its own.
enum class Holder {
    ClosesWithoutAnswer,  // reads the start and closes, as one that stopped taking starts
    NeverAccepts,         // its listen queue holds the start until the process is gone
    NotListening,         // no socket at all, and the lock stays taken
};

struct HolderCase {
    const char* name;
    Holder holder;
};

void PrintTo(const HolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class InstanceThatTakesNoStart : public SingleInstance, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(InstanceThatTakesNoStart, LaterStartIsNotHandedOverAndClaimsTheInstanceOnceTheLockIsFree)
{
    const std::string identifier = fresh_identifier();
    const fs::path lock_path = runtime_.path() / (identifier + ".lock");
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = -1;
    if (GetParam().holder != Holder::NotListening) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const fs::path socket_path = runtime_.path() / (identifier + ".sock");
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 16), 0);
    }

    SingleInstanceOptions later;
    later.identifier = identifier;
    later.args = {"--neu"};
    if (GetParam().holder == Holder::NotListening)
        later.claim_deadline = 1s;  // the lock never comes free here
    auto claimed = start_claim(later);

    if (GetParam().holder == Holder::NotListening) {
        ASSERT_TRUE(returned(claimed));
        const auto role = claimed.get();
        EXPECT_FALSE(role.has_value()) << "handed over to nobody";
        ::close(lock);
        return;
    }
    // The start knocks; it gets no acknowledgement, and then the instance ends.
    pollfd knock{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&knock, 1, static_cast<int>(test::patience.count())), 1);
    if (GetParam().holder == Holder::ClosesWithoutAnswer) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        char received[64];
        (void)::recv(peer, received, sizeof received, 0);
        ::close(peer);
    }
    ::close(listener);
    ::close(lock);

    ASSERT_TRUE(returned(claimed)) << "the later start did not come up";
    const auto role = claimed.get();
    ASSERT_TRUE(role.has_value()) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);
}

INSTANTIATE_TEST_SUITE_P(Holders, InstanceThatTakesNoStart,
                         ::testing::Values(HolderCase{"ClosesWithoutAnswer", Holder::ClosesWithoutAnswer},
                                           HolderCase{"NeverAccepts", Holder::NeverAccepts},
                                           HolderCase{"NotListening", Holder::NotListening}),
                         [](const auto& info) { return std::string(info.param.name); });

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
        ::testing::ExitedWithCode(0), "nimmt den Start nicht an");
}

// Where the lock and socket go when the session has no runtime folder: never where another user
// can take the name first, and reachable also when the folder's path is long.
struct FolderCase {
    const char* name;
    // Sets the environment up inside `root` for a start with this identifier.
    std::function<void(const fs::path& root, const std::string& identifier)> prepare;
};

void PrintTo(const FolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class PrivateFolder : public SingleInstance, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(PrivateFolder, StartClaimsAndALaterStartHandsOver)
{
    test::TempDir root;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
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

    SingleInstanceOptions second;
    second.identifier = identifier;
    second.args = {"--noch-einmal"};
    const auto role = claim(std::move(second));
    ASSERT_TRUE(role.has_value());
    ASSERT_TRUE(role->has_value()) << role->error();
    EXPECT_EQ(**role, InstanceRole::HandedOver);
    ASSERT_TRUE(arrivals.wait_for(1));
    EXPECT_EQ(arrivals.all().front().args, std::vector<std::string>{"--noch-einmal"});
}

// Another user (uid 65534) made the entry of the name that a start of ours would take in the
// shared temporary folder.
void foreign_entry_in_temp(const fs::path& root, const std::string& identifier, bool folder)
{
    const fs::path temp = root / "tmp";
    fs::create_directories(temp);
    const fs::path taken = temp / (identifier + "-" + std::to_string(::geteuid()));
    if (folder)
        fs::create_directory(taken);
    else
        test::write_file(taken, "fremd");
    ::chmod(taken.c_str(), 0700);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    WithoutRuntimeFolder, PrivateFolder,
    ::testing::Values(
        FolderCase{"TempFolderOfAnotherUser",
                   [](const fs::path& root, const std::string& identifier) { foreign_entry_in_temp(root, identifier, true); }},
        FolderCase{"TempFileOfAnotherUser",
                   [](const fs::path& root, const std::string& identifier) { foreign_entry_in_temp(root, identifier, false); }},
        FolderCase{"RuntimeFolderOfAnotherUser",
                   [](const fs::path& root, const std::string&) {
                       const fs::path runtime = root / "runtime";
                       fs::create_directories(runtime);
                       ::chmod(runtime.c_str(), 0700);
                       ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
                       ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                       ::setenv("HOME", (root / "home").c_str(), 1);
                   }},
        FolderCase{"HomeWithALongPath",
                   [](const fs::path& root, const std::string&) {
                       // The socket's path is longer than a socket address holds.
                       fs::path home = root;
                       for (int i = 0; i < 4; ++i)
                           home /= std::string(40, static_cast<char>('a' + i));
                       fs::create_directories(home);
                       ::setenv("HOME", home.c_str(), 1);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qw::platform
