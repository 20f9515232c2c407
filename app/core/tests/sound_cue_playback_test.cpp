// Cues really played: a private PulseAudio server with a null sink as default output, whose
// monitor is recorded with parec while play_cue runs in this process.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sound_cues.h"
#include "session_services.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int RATE = 16000;
constexpr int SILENCE_LEVEL = 60;  // recorded samples below this count as silence

std::vector<std::int16_t> samples_of(const std::string& raw)
{
    std::vector<std::int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

struct Burst {
    std::size_t begin;
    std::size_t end;  // one past the last loud sample
};

// The first stretch of sound after `from` that is followed by at least 300 ms of silence.
std::optional<Burst> find_burst(const std::vector<std::int16_t>& samples, std::size_t from)
{
    std::size_t begin = from;
    while (begin < samples.size() && std::abs(samples[begin]) < SILENCE_LEVEL)
        ++begin;
    if (begin == samples.size())
        return std::nullopt;
    std::size_t last_loud = begin;
    for (std::size_t i = begin; i < samples.size(); ++i) {
        if (std::abs(samples[i]) >= SILENCE_LEVEL)
            last_loud = i;
        else if (i - last_loud > RATE * 3 / 10)
            return Burst {begin, last_loud + 1};
    }
    return std::nullopt;
}

// Frequency from the zero crossings between two sample positions.
double crossing_frequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end)
{
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) / 2.0 / (double(last - first) / RATE);
}

std::string self_path()
{
    return fs::read_symlink("/proc/self/exe").string();
}

class CuePlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<qw::test::PulseServer>();
        ASSERT_TRUE(server_->ok()) << server_->error();
        ASSERT_TRUE(server_->add_default_null_sink("cues"));
        qw::test::export_environment(server_->env());

        recorder_ = std::make_unique<qw::test::Child>(
            std::vector<std::string> {"parec", "--device=cues.monitor", "--format=s16le", "--rate=16000",
                                      "--channels=1", "--latency-msec=10", "--raw"},
            server_->child_options());
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            auto outputs = server_->pactl({"list", "short", "source-outputs"});
            if (outputs && !outputs->empty())
                break;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(100ms);
    }

    void TearDown() override
    {
        recorder_.reset();
        server_.reset();
    }

    // Waits (with a deadline) for the next burst of sound after what was recorded so far.
    std::optional<std::pair<std::vector<std::int16_t>, Burst>> record_next(std::size_t from)
    {
        auto until = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < until && recorder_->running()) {
            std::vector<std::int16_t> samples = samples_of(recorder_->stdout_text());
            if (auto burst = find_burst(samples, from))
                return std::make_pair(std::move(samples), *burst);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::size_t recorded_so_far() const { return recorder_->stdout_text().size() / 2; }

    std::unique_ptr<qw::test::PulseServer> server_;
    std::unique_ptr<qw::test::Child> recorder_;
};

struct PlayedCue {
    const char* name;
    std::vector<double> frequencies;  // one per tone
    double seconds;                   // length of the whole cue
};

TEST_F(CuePlayback, EachCueSoundsWithItsTones)
{
    const std::vector<PlayedCue> cases = {
        {"Tink", {1568.0}, 0.07},
        {"Pop", {784.0}, 0.08},
        {"", {1318.5, 1975.5}, 0.34},
        {"tink", {1318.5, 1975.5}, 0.34},
    };
    for (const PlayedCue& cue : cases) {
        SCOPED_TRACE(std::string("cue '") + cue.name + "'");
        std::size_t from = recorded_so_far();
        qw::play_cue(cue.name);
        auto recorded = record_next(from);
        ASSERT_TRUE(recorded.has_value()) << "no sound reached the sink";
        const auto& [samples, burst] = *recorded;

        // The quiet tail of the quadratic decay falls below the silence level a little early.
        double seconds = double(burst.end - burst.begin) / RATE;
        EXPECT_GT(seconds, cue.seconds * 0.6);
        EXPECT_LT(seconds, cue.seconds + 0.03);

        if (cue.frequencies.size() == 1) {
            std::size_t length = std::size_t(cue.seconds * RATE);
            EXPECT_NEAR(crossing_frequency(samples, burst.begin, burst.begin + length * 7 / 10),
                        cue.frequencies[0], 25.0);
        } else {
            // 120 ms then 220 ms; measured inside each tone, away from the joint.
            EXPECT_NEAR(crossing_frequency(samples, burst.begin, burst.begin + RATE * 8 / 100),
                        cue.frequencies[0], 25.0);
            EXPECT_NEAR(crossing_frequency(samples, burst.begin + RATE * 14 / 100, burst.begin + RATE * 28 / 100),
                        cue.frequencies[1], 25.0);
        }
    }
}

TEST_F(CuePlayback, NewCueReplacesThePlayingOne)
{
    std::size_t from = recorded_so_far();
    qw::play_cue("");     // 340 ms
    std::this_thread::sleep_for(20ms);
    qw::play_cue("Pop");  // comes in while the first still plays
    auto recorded = record_next(from);
    ASSERT_TRUE(recorded.has_value());
    const auto& [samples, burst] = *recorded;
    // Both cues in a row would sound for 420 ms; the replaced one is cut short.
    EXPECT_LT(double(burst.end - burst.begin) / RATE, 0.34);
}

// A sound server that accepts the connection and then never answers.
class StalledServer {
public:
    explicit StalledServer(const fs::path& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
    }
    ~StalledServer() { ::close(fd_); }

private:
    int fd_ = -1;
};

TEST(CuePlaybackHelper, ReturnsAtOnceWhileTheServerHangs)
{
    if (std::getenv("QW_STALLED_SERVER") == nullptr)
        GTEST_SKIP() << "runs only as a child of the test below";
    StalledServer stalled(std::getenv("QW_STALLED_SERVER"));
    ::setenv("PULSE_SERVER", (std::string("unix:") + std::getenv("QW_STALLED_SERVER")).c_str(), 1);
    auto played = std::async(std::launch::async, [] {
        for (int i = 0; i < 5; ++i)
            qw::play_cue(i % 2 ? "Tink" : "Pop");
    });
    EXPECT_EQ(played.wait_for(5s), std::future_status::ready) << "play_cue blocked its caller";
    if (played.wait_for(0s) != std::future_status::ready)
        std::_Exit(3);  // the blocked call would never return
}

TEST(CuePlaybackHelper, StaysSilentWithoutServer)
{
    if (std::getenv("QW_NO_SOUND_SERVER") == nullptr)
        GTEST_SKIP() << "runs only as a child of the test below";
    for (const char* name : {"Tink", "Pop", "x", "Tink"}) {
        qw::play_cue(name);
        std::this_thread::sleep_for(100ms);
    }
    SUCCEED();
}

void run_helper(const std::string& test, qw::test::Child::Options options)
{
    qw::test::Child child({self_path(), "--gtest_filter=CuePlaybackHelper." + test}, std::move(options));
    std::optional<int> code = child.wait(60s);
    ASSERT_TRUE(code.has_value()) << "helper did not finish";
    EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text();
}

TEST(CuePlaybackFailure, HangingServerNeverBlocksTheCaller)
{
    qw::test::TempDir temp;
    qw::test::Child::Options options;
    options.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    options.env["QW_STALLED_SERVER"] = (temp / "stalled").string();
    options.env["XDG_RUNTIME_DIR"] = temp.path().string();
    run_helper("ReturnsAtOnceWhileTheServerHangs", options);
}

TEST(CuePlaybackFailure, MissingServerLeavesTheCueSilent)
{
    qw::test::TempDir temp;
    qw::test::Child::Options options;
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    options.env["PULSE_SERVER"] = "unix:" + (temp / "nobody-listens").string();
    options.env["XDG_RUNTIME_DIR"] = temp.path().string();
    options.env["QW_NO_SOUND_SERVER"] = "1";
    run_helper("StaysSilentWithoutServer", options);
}

}  // namespace
