// Cues really played: a private PulseAudio server with a null sink as default output, whose
// monitor is recorded with parec while play_cue runs in this process.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/sound_cues.h"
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

// Splits [begin, end) where the waveform jumps. A starved sound server rewinds its sink and the
// monitor then repeats part of what it had delivered: the tone goes on with its phase moved and
// no silence between. A single tone obeys x[n] = c·x[n-1] - x[n-2] with c = 2·cos(ω); c is fitted
// over the stretch, and a sample far off that prediction starts a new piece. The resampling on
// the way to the monitor leaves up to a third of the tone's size off the prediction; the jumps
// seen left half of it to the whole. The quiet end of a tone is too near the rounding to judge.
std::vector<std::pair<std::size_t, std::size_t>> split_at_jumps(const std::vector<std::int16_t>& samples,
                                                                 std::size_t begin, std::size_t end)
{
    if (end - begin < 8)
        return {{begin, end}};
    double across = 0.0, along = 0.0;
    for (std::size_t i = begin + 2; i < end; ++i) {
        across += double(samples[i - 1]) * (double(samples[i]) + double(samples[i - 2]));
        along += double(samples[i - 1]) * double(samples[i - 1]);
    }
    const double c = along > 0.0 ? across / along : 0.0;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = begin;
    for (std::size_t i = begin + 2; i < end; ++i) {
        const double predicted = c * samples[i - 1] - samples[i - 2];
        int level = 0;  // the tone's size around here, so the decaying tail is judged by its own size
        for (std::size_t j = i - std::min<std::size_t>(i - begin, 8); j < std::min(end, i + 8); ++j)
            level = std::max(level, std::abs(int(samples[j])));
        if (level >= 4 * SILENCE_LEVEL && std::abs(samples[i] - predicted) > 0.4 * level && i - start >= 2) {
            pieces.emplace_back(start, i);
            start = i;
        }
    }
    pieces.emplace_back(start, end);
    return pieces;
}

// The strongest frequency (1 Hz steps, 100 to 4000 Hz) between two sample positions. A sound
// server starved under load inserts gaps of silence or repeats a stretch, which shifts the rest of
// a tone: the powers of the pieces between gaps and jumps are added, so the peak stays put (one
// spectrum over pieces out of step would move it).
double dominant_frequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end)
{
    constexpr std::size_t GAP = RATE / 1000;  // 1 ms below the silence level: far longer than a zero crossing
    end = std::min(end, samples.size());
    std::vector<std::pair<std::size_t, std::size_t>> stretches;
    for (std::size_t i = begin; i < end;) {
        while (i < end && std::abs(samples[i]) < SILENCE_LEVEL)
            ++i;
        if (i == end)
            break;
        const std::size_t start = i;
        std::size_t last_loud = i;
        for (; i < end && i - last_loud < GAP; ++i) {
            if (std::abs(samples[i]) >= SILENCE_LEVEL)
                last_loud = i;
        }
        for (const auto& piece : split_at_jumps(samples, start, last_loud + 1))
            stretches.push_back(piece);
    }
    double best_power = 0.0, best_frequency = 0.0;
    for (int frequency = 100; frequency <= 4000; ++frequency) {
        double step = 2.0 * M_PI * frequency / RATE;
        double power = 0.0;
        for (const auto& [from, to] : stretches) {
            double re = 0.0, im = 0.0;
            for (std::size_t i = from; i < to; ++i) {
                re += samples[i] * std::cos(step * double(i));
                im += samples[i] * std::sin(step * double(i));
            }
            power += re * re + im * im;
        }
        if (power > best_power) {
            best_power = power;
            best_frequency = frequency;
        }
    }
    return best_frequency;
}

// Power of one frequency between two sample positions, per sample.
double power_at(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end, double frequency)
{
    end = std::min(end, samples.size());
    double step = 2.0 * M_PI * frequency / RATE, re = 0.0, im = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        re += samples[i] * std::cos(step * double(i));
        im += samples[i] * std::sin(step * double(i));
    }
    return end > begin ? (re * re + im * im) / double(end - begin) : 0.0;
}

// Length of the sound in 2 ms blocks that hold a sample above the silence level; gaps a starved
// server inserts do not count.
double loud_seconds(const std::vector<std::int16_t>& samples, const Burst& burst)
{
    constexpr std::size_t BLOCK = RATE / 500;
    std::size_t loud_blocks = 0;
    for (std::size_t block = burst.begin; block < burst.end; block += BLOCK) {
        bool loud = false;
        for (std::size_t i = block; i < std::min(block + BLOCK, burst.end); ++i)
            loud |= std::abs(samples[i]) >= SILENCE_LEVEL;
        loud_blocks += loud;
    }
    return double(loud_blocks * BLOCK) / RATE;
}

class CuePlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<qw::test::PulseServer>();
        ASSERT_TRUE(server_->ok()) << server_->error();
        ASSERT_TRUE(server_->add_default_null_sink("cues"));
        qw::test::export_environment(server_->env());

        // Silence keeps the sink running, so its monitor delivers without pause from the start;
        // an idle sink only wakes up with the first sound and swallows its beginning.
        silence_ = std::make_unique<qw::test::Child>(
            std::vector<std::string> {"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                                      "--channels=1", "/dev/zero"},
            server_->child_options());
        recorder_ = std::make_unique<qw::test::Child>(
            std::vector<std::string> {"parec", "--device=cues.monitor", "--format=s16le", "--rate=16000",
                                      "--channels=1", "--latency-msec=10", "--raw"},
            server_->child_options());
        (void)qw::test::eventually([&] { return recorded_so_far() >= RATE / 4 || !recorder_->running(); });
        ASSERT_GE(recorded_so_far(), std::size_t(RATE / 4)) << "the monitor delivers nothing";
    }

    void TearDown() override
    {
        recorder_.reset();
        silence_.reset();
        server_.reset();
    }

    // Waits for the next burst of sound after what was recorded so far.
    std::optional<std::pair<std::vector<std::int16_t>, Burst>> record_next(std::size_t from)
    {
        std::optional<std::pair<std::vector<std::int16_t>, Burst>> found;
        (void)qw::test::eventually([&] {
            std::vector<std::int16_t> samples = samples_of(recorder_->stdout_text());
            if (auto burst = find_burst(samples, from))
                found = std::make_pair(std::move(samples), *burst);
            return found.has_value() || !recorder_->running();
        });
        return found;
    }

    std::size_t recorded_so_far() const { return recorder_->stdout_text().size() / 2; }

    // Waits until the recording holds sound after `from`; where it starts. Looks every
    // millisecond: the caller acts while the sound still plays.
    std::optional<std::size_t> sound_after(std::size_t from)
    {
        const auto until = qw::test::patience_ends();
        while (std::chrono::steady_clock::now() < until && recorder_->running()) {
            const std::vector<std::int16_t> samples = samples_of(recorder_->stdout_text());
            for (std::size_t i = from; i < samples.size(); ++i) {
                if (std::abs(samples[i]) >= SILENCE_LEVEL)
                    return i;
            }
            from = std::max(from, samples.size());
            std::this_thread::sleep_for(1ms);
        }
        qw::test::patience_ran_out();
        return std::nullopt;
    }

    // Waits for the first burst after `from` that ends in this frequency (its last 40 ms hold
    // it more strongly than any other cue tone): the burst of the cue played last.
    std::optional<std::pair<std::vector<std::int16_t>, Burst>> record_until_tone(std::size_t from, double frequency)
    {
        std::optional<std::pair<std::vector<std::int16_t>, Burst>> found;
        (void)qw::test::eventually([&] {
            std::vector<std::int16_t> samples = samples_of(recorder_->stdout_text());
            for (auto burst = find_burst(samples, from); burst; burst = find_burst(samples, burst->end)) {
                const std::size_t tail = burst->end - std::min<std::size_t>(burst->end - burst->begin, RATE / 25);
                const double power = power_at(samples, tail, burst->end, frequency);
                bool strongest = true;
                for (double other : {784.0, 1318.5, 1568.0, 1975.5}) {
                    if (other != frequency && power_at(samples, tail, burst->end, other) >= power)
                        strongest = false;
                }
                if (strongest) {
                    found = std::make_pair(std::move(samples), *burst);
                    return true;
                }
            }
            return !recorder_->running();
        });
        return found;
    }

    std::unique_ptr<qw::test::PulseServer> server_;
    std::unique_ptr<qw::test::Child> silence_;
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
        double seconds = loud_seconds(samples, burst);
        EXPECT_GT(seconds, cue.seconds * 0.6);
        EXPECT_LT(seconds, cue.seconds + 0.03);

        if (cue.frequencies.size() == 1) {
            EXPECT_NEAR(dominant_frequency(samples, burst.begin, burst.end), cue.frequencies[0], 10.0);
        } else {
            // 120 ms then 220 ms: the first tone leads, the second holds the end.
            std::size_t middle = burst.begin + (burst.end - burst.begin) / 4;
            EXPECT_NEAR(dominant_frequency(samples, burst.begin, middle), cue.frequencies[0], 10.0);
            EXPECT_NEAR(dominant_frequency(samples, middle + RATE / 20, burst.end), cue.frequencies[1], 10.0);
        }
    }
}

TEST_F(CuePlayback, NewCueReplacesThePlayingOne)
{
    const std::size_t from = recorded_so_far();
    qw::play_cue("");  // 120 ms of 1318.5 Hz, then 220 ms of 1975.5 Hz
    // "Pop" comes in once the first cue sounds, within its first tone.
    const auto first_sound = sound_after(from);
    ASSERT_TRUE(first_sound.has_value()) << "the first cue never sounded";
    const std::size_t replaced_at = recorded_so_far();
    qw::play_cue("Pop");
    // From the first cue's start to the end of "Pop": opening the device for "Pop" may leave a
    // gap after what was heard of the first cue.
    auto recorded = record_until_tone(replaced_at, 784.0);
    ASSERT_TRUE(recorded.has_value()) << "\"Pop\" never sounded";
    const auto& [samples, pop_burst] = *recorded;
    const Burst whole {*first_sound, pop_burst.end};
    // The fallback is cut off within its first tone: its second tone (1975.5 Hz) never sounds,
    // and "Pop" (784 Hz) plays in full. Queued one after the other, both tones would be there.
    double second_tone = power_at(samples, whole.begin, whole.end, 1975.5);
    double pop = power_at(samples, whole.begin, whole.end, 784.0);
    EXPECT_GT(pop, 100 * second_tone);
    EXPECT_GT(loud_seconds(samples, pop_burst), 0.05);
}

// A sound server that accepts every connection and then never answers. It notes when each
// client connected and when the client gave up and hung up, on the steady clock.
class StalledServer {
public:
    struct Connection {
        std::chrono::steady_clock::time_point connected;
        std::optional<std::chrono::steady_clock::time_point> hung_up;
    };

    explicit StalledServer(const fs::path& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        watcher_ = std::thread([this] { watch(); });
    }
    ~StalledServer()
    {
        stop_ = true;
        watcher_.join();
        for (const pollfd& client : clients_)
            ::close(client.fd);
        ::close(fd_);
    }

    std::vector<Connection> connections() const
    {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    // Takes each connection, reads and drops what the client sends, and notes when it hangs up.
    void watch()
    {
        while (!stop_) {
            std::vector<pollfd> watched {{fd_, POLLIN, 0}};
            watched.insert(watched.end(), clients_.begin(), clients_.end());
            if (::poll(watched.data(), watched.size(), 20) <= 0)
                continue;
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents == 0 || clients_[i - 1].fd < 0)
                    continue;
                char dropped[4096];
                const ssize_t got = ::read(watched[i].fd, dropped, sizeof dropped);
                if (got > 0 || (got < 0 && errno == EAGAIN))
                    continue;
                ::close(clients_[i - 1].fd);
                clients_[i - 1].fd = -1;  // poll skips it from now on
                std::lock_guard lock(mutex_);
                connections_[i - 1].hung_up = now;
            }
            if (watched[0].revents & POLLIN) {
                for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    clients_.push_back({client, POLLIN | POLLRDHUP, 0});
                    std::lock_guard lock(mutex_);
                    connections_.push_back({now, std::nullopt});
                }
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_ {false};
    std::vector<pollfd> clients_;  // the watcher's own; one per entry of connections_
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;  // guarded by mutex_
    std::thread watcher_;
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
        return std::chrono::steady_clock::now();
    });
    const auto returned = [&] { return played.wait_for(0s) == std::future_status::ready; };
    const auto gave_up = [&] {
        const auto connections = stalled.connections();
        return std::any_of(connections.begin(), connections.end(), [](const auto& c) { return c.hung_up.has_value(); });
    };
    // What the caller did, not how long it took: the calls return while the server still holds
    // every attempt to reach it. Had the caller opened the sound itself, it would still be in
    // its first call when that call's attempt gave up.
    (void)qw::test::eventually([&] { return returned() || gave_up(); });
    if (!returned()) {
        ADD_FAILURE() << (gave_up() ? "play_cue blocked its caller until its attempt to reach the server gave up"
                                    : "play_cue blocked its caller");
        std::_Exit(3);  // the blocked call would not return for a long time
    }
    const auto calls_returned = played.get();
    ASSERT_TRUE(qw::test::eventually([&] { return !stalled.connections().empty(); }))
        << "the cue never tried to reach the server";
    for (const auto& connection : stalled.connections())
        EXPECT_FALSE(connection.hung_up && *connection.hung_up <= calls_returned)
            << "an attempt to reach the server ended before the calls returned";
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

// The cue images as the player was given them, and what they held then.
struct HandedOver {
    const std::uint8_t* data;
    std::vector<std::uint8_t> copy;
};
std::vector<HandedOver> handed_over;

// Runs after the exit handlers that come from the cue code (it is registered before the images
// exist): the player is still playing and must still find its sound where it was.
void check_images_after_exit()
{
    std::this_thread::sleep_for(200ms);  // the player goes on reading meanwhile
    for (const HandedOver& image : handed_over) {
        if (std::memcmp(image.data, image.copy.data(), image.copy.size()) != 0) {
            std::fputs("a cue image was freed while the player could still read it\n", stderr);
            std::_Exit(3);
        }
    }
}

TEST(CuePlaybackHelper, QuitsWhileACuePlays)
{
    if (std::getenv("QW_QUIT_WHILE_PLAYING") == nullptr)
        GTEST_SKIP() << "runs only as a child of the test below";
    std::atexit(check_images_after_exit);
    for (const char* name : {"Tink", "Pop", ""}) {
        const std::vector<std::uint8_t>& image = qw::cue_image(name);
        handed_over.push_back({image.data(), image});
    }
    qw::play_cue("");  // 340 ms
    std::this_thread::sleep_for(50ms);
    std::exit(0);  // the application's quit: exit handlers run while the cue still plays
}

void run_helper(const std::string& test, qw::test::Child::Options options)
{
    qw::test::Child child({qw::test::this_program(), "--gtest_filter=CuePlaybackHelper." + test}, std::move(options));
    std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value()) << "helper did not finish";
    EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text();
}

TEST_F(CuePlayback, QuittingWhileACuePlaysLeavesItsSoundInPlace)
{
    qw::test::Child::Options options = server_->child_options();
    options.env["QW_QUIT_WHILE_PLAYING"] = "1";
    options.env["MALLOC_PERTURB_"] = "165";  // freed memory is overwritten at once
    qw::test::Child child({qw::test::this_program(), "--gtest_filter=CuePlaybackHelper.QuitsWhileACuePlays"}, options);
    std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value()) << "helper did not finish";
    EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
}

TEST(CuePlaybackFailure, HangingServerNeverBlocksTheCaller)
{
    qw::test::TempDir temp;
    qw::test::Child::Options options;
    options.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    options.env["QW_STALLED_SERVER"] = (temp / "stalled").string();
    // The sound client writes its cookie into the home once it reaches a server.
    options.env["HOME"] = temp.path().string();
    options.env["XDG_RUNTIME_DIR"] = temp.path().string();
    run_helper("ReturnsAtOnceWhileTheServerHangs", options);
}

TEST(CuePlaybackFailure, MissingServerLeavesTheCueSilent)
{
    qw::test::TempDir temp;
    qw::test::Child::Options options;
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    options.env["PULSE_SERVER"] = "unix:" + (temp / "nobody-listens").string();
    options.env["HOME"] = temp.path().string();
    options.env["XDG_RUNTIME_DIR"] = temp.path().string();
    options.env["QW_NO_SOUND_SERVER"] = "1";
    run_helper("StaysSilentWithoutServer", options);
}

}  // namespace
