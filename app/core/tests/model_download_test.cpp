#include "core/speech/engine_supervisor.h"

#include <gtest/gtest.h>

#include "engine_test_env.h"
#include "local_servers.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

using namespace std::chrono_literals;
using qw::test::RawHttpServer;
namespace fs = std::filesystem;

// The public model repository cannot be reached from here: a raw local server stands in for
// it and streams its bodies piece by piece (never held in memory).
constexpr std::uint64_t MIB = 1'048'576;

// Records every change of download_progress that it sees (a loaded machine can keep it from
// looking, so it may miss some; when they happened is the product's own record).
class ProgressWatcher {
public:
    ProgressWatcher()
        : thread_([this] {
            std::optional<float> last;
            // A last look after finish(): a loaded machine may have kept the watcher from seeing
            // the final value before the download returned.
            for (bool last_look = false; !last_look;) {
                last_look = stop_;
                auto now = qw::test::engine_status_now().download_progress;
                if (now != last) {
                    std::lock_guard lock(mutex_);
                    seen_.push_back({now});
                    last = now;
                }
                std::this_thread::sleep_for(1ms);
            }
        })
    {
    }
    ~ProgressWatcher() { finish(); }

    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    struct Change {
        std::optional<float> value;
    };
    std::vector<Change> changes()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The measured fractions (not 1.0, which marks the completed download).
    std::vector<float> fractions()
    {
        std::vector<float> values;
        for (const auto& change : changes())
            if (change.value && *change.value != 1.0f && *change.value != 0.0f)
                values.push_back(*change.value);
        return values;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Change> seen_;
    std::thread thread_;
};

// Bulk bytes at once, then a few single bytes 300 ms apart, so that at least one progress
// update is taken with the bulk already counted.
bool write_bulk_then_trickle(int socket, std::uint64_t bulk, int trickle)
{
    if (!RawHttpServer::write_zeros(socket, bulk))
        return false;
    for (int i = 0; i < trickle; ++i) {
        std::this_thread::sleep_for(300ms);
        if (!RawHttpServer::write_all(socket, std::string(1, '\0')))
            return false;
    }
    return true;
}

// Whether the watcher's last fraction of `total` covers `bulk` bytes (a float fraction is exact
// to a few dozen bytes of a model's size).
bool counted_bulk(ProgressWatcher& watcher, std::uint64_t bulk, double total)
{
    const auto fractions = watcher.fractions();
    return !fractions.empty() && fractions.back() * total >= static_cast<double>(bulk) - 100.0;
}

class ModelDownload : public testing::Test {
protected:
    void use_repository(const RawHttpServer& server, const std::string& path = "/ggml-large-v3-turbo-q5_0.bin")
    {
        qw::SupervisorSettings settings = qw::supervisor_settings();
        settings.model_url = server.url(path);
        qw::configure_supervisor(settings);
    }
    fs::path partial() const
    {
        fs::path path = qw::model_path();
        path.replace_extension("bin.part");
        return path;
    }
    qw::test::EngineTestEnv env_;
};

TEST_F(ModelDownload, PresentModelIsNotDownloadedAgain)
{
    RawHttpServer repository([](int, std::string&) {});
    use_repository(repository);
    fs::create_directories(qw::model_path().parent_path());
    qw::test::write_file(qw::model_path(), "");
    fs::resize_file(qw::model_path(), qw::MODEL_MIN_BYTES);  // sparse: costs no disk space
    ASSERT_TRUE(qw::model_present());
    auto result = qw::download_model();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(repository.connections(), 0);
    EXPECT_FALSE(qw::test::engine_status_now().download_progress);
}

TEST_F(ModelDownload, SmallerModelIsDownloadedAgainThroughARedirectAndReplaced)
{
    std::vector<std::string> heads;
    std::mutex heads_mutex;
    RawHttpServer repository([&](int socket, std::string& head) {
        {
            std::lock_guard lock(heads_mutex);
            heads.push_back(head);
        }
        if (head.starts_with("GET /start ")) {
            RawHttpServer::write_all(socket, "HTTP/1.1 302 Found\r\nLocation: /files/model.bin\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 524288000\r\n\r\n");
        write_bulk_then_trickle(socket, qw::MODEL_MIN_BYTES - 2, 2);
    });
    use_repository(repository, "/start");
    fs::create_directories(qw::model_path().parent_path());
    qw::test::write_file(qw::model_path(), std::string(1000, 'x'));  // an interrupted copy
    ASSERT_FALSE(qw::model_present());

    ProgressWatcher watcher;
    auto result = qw::download_model();
    watcher.finish();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fs::file_size(qw::model_path()), qw::MODEL_MIN_BYTES);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(qw::test::engine_status_now().download_progress, 1.0f);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[1].starts_with("GET /files/model.bin ")) << heads[1];

    // Measured fractions rise towards 1; the completed download is marked with 1.0.
    std::vector<float> values;
    for (const auto& change : watcher.changes())
        if (change.value)
            values.push_back(*change.value);
    ASSERT_GE(values.size(), 2u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(values.back(), 1.0f);
}

TEST_F(ModelDownload, DownloadOneByteTooShortIsDeleted)
{
    RawHttpServer repository([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 524287999\r\n\r\n");
        RawHttpServer::write_zeros(socket, 524'287'999);
    });
    use_repository(repository);
    auto result = qw::download_model();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download unvollständig (499 MB)");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(qw::model_path()));
}

TEST_F(ModelDownload, WithoutLengthProgressUsesTheFallbackTotalAndReceivedBytesDecide)
{
    const std::uint64_t bulk = qw::MODEL_MIN_BYTES - 2;
    ProgressWatcher watcher;
    std::atomic<std::uint64_t> trickled{0};
    RawHttpServer repository([&](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        if (!RawHttpServer::write_zeros(socket, bulk))
            return;
        // Two single bytes end it at exactly the smallest model; more only while the progress has
        // not counted the bulk (a loaded machine can take its end and the bytes in one read).
        for (int i = 0; i < 2 || (i < 200 && !counted_bulk(watcher, bulk, qw::MODEL_SIZE_FALLBACK)); ++i) {
            std::this_thread::sleep_for(300ms);
            if (!RawHttpServer::write_all(socket, std::string(1, '\0')))
                return;
            ++trickled;
        }
    });
    use_repository(repository);
    auto result = qw::download_model();
    watcher.finish();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fs::file_size(qw::model_path()), bulk + trickled);
    auto fractions = watcher.fractions();
    ASSERT_FALSE(fractions.empty());
    const float against_fallback = static_cast<float>(qw::MODEL_MIN_BYTES - 1) / static_cast<float>(qw::MODEL_SIZE_FALLBACK);
    EXPECT_NEAR(fractions.back(), against_fallback, 1e-5);
    EXPECT_EQ(qw::test::engine_status_now().download_progress, 1.0f);
}

struct LengthCase {
    const char* name;
    std::string header;
    double expected_total;
    std::string error_start;
    bool partial_stays;
};

void PrintTo(const LengthCase& c, std::ostream* out)
{
    *out << c.name;
}

class AnnouncedLength : public ModelDownload, public testing::WithParamInterface<LengthCase> {};

TEST_P(AnnouncedLength, FeedsTheProgressTotal)
{
    const LengthCase& c = GetParam();
    const std::uint64_t bulk = 10 * MIB;
    ProgressWatcher watcher;
    // Single bytes follow the bulk, 300 ms apart, until the progress has counted all of the bulk:
    // it moves at most every 250 ms, and a loaded machine can take the bulk's end and the first
    // bytes in one read. A progress over the wrong total never counts it exactly.
    const auto bulk_counted = [&] { return counted_bulk(watcher, bulk, c.expected_total); };
    std::atomic<int> trickled{0};
    RawHttpServer repository([&](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\n" + c.header + "\r\n");
        if (!RawHttpServer::write_zeros(socket, bulk))
            return;
        for (int i = 0; i < 2 || (i < 200 && !bulk_counted()); ++i) {
            std::this_thread::sleep_for(300ms);
            if (!RawHttpServer::write_all(socket, std::string(1, '\0')))
                return;
            ++trickled;
        }
    });
    use_repository(repository);
    auto result = qw::download_model();
    watcher.finish();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_EQ(fs::exists(partial()), c.partial_stays);
    auto fractions = watcher.fractions();
    ASSERT_FALSE(fractions.empty());
    const double received = static_cast<double>(bulk + trickled);
    EXPECT_NEAR(fractions.back(), received / c.expected_total, 2e-6) << "total differs";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AnnouncedLength,
    testing::Values(
        // The body ends before the announced length: a read error, the partial file stays.
        LengthCase{"PlusSign", "Content-Length: +600000000\r\n", 600'000'000.0, "Verbindung zu http://127.0.0.1:", true},
        LengthCase{"Plain", "Content-Length: 600000000\r\n", 600'000'000.0, "Verbindung zu http://127.0.0.1:", true},
        // Not a number: the fallback total, and the body is read to the connection's end.
        LengthCase{"Exponent", "Content-Length: 6e8\r\n", static_cast<double>(qw::MODEL_SIZE_FALLBACK), "Download unvollständig (10 MB)", false},
        LengthCase{"Negative", "Content-Length: -5\r\n", static_cast<double>(qw::MODEL_SIZE_FALLBACK), "Download unvollständig (10 MB)", false},
        LengthCase{"Overflow", "Content-Length: 99999999999999999999999\r\n", static_cast<double>(qw::MODEL_SIZE_FALLBACK), "Download unvollständig (10 MB)", false},
        LengthCase{"Missing", "Connection: close\r\n", static_cast<double>(qw::MODEL_SIZE_FALLBACK), "Download unvollständig (10 MB)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContentLength, ParsesOnlyUnsignedDecimalNumbers)
{
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"+600000000", 600'000'000},
        {"573571072", 573'571'072},
        {"18446744073709551615", 18'446'744'073'709'551'615ULL},
        {"18446744073709551616", std::nullopt},
        {"6e8", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qw::parse_content_length(c.text), c.value) << "\"" << c.text << "\"";
}

// The interval is the download's own: it records when it measured each fraction it stored, and
// the stores are what it recorded (how late the watcher saw them says nothing about the interval).
TEST_F(ModelDownload, ProgressIsUpdatedAtMostEvery250Milliseconds)
{
    RawHttpServer repository([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 40960\r\n\r\n");
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(50ms);
            if (!RawHttpServer::write_all(socket, std::string(1024, 'm')))
                return;
        }
    });
    use_repository(repository);
    ProgressWatcher watcher;
    auto result = qw::download_model();
    watcher.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Download unvollständig (0 MB)");

    const qw::DownloadProgressRecord record = qw::last_download_progress();
    ASSERT_GE(record.updates.size(), 4u) << "a 2 s download gives several updates";
    auto previous = record.measured_from;
    for (std::size_t i = 0; i < record.updates.size(); ++i) {
        const auto interval = record.updates[i].at - previous;
        EXPECT_GT(interval, qw::PROGRESS_INTERVAL) << "update " << i;
        previous = record.updates[i].at;
    }
    // Every value stored was one of the recorded updates, in their order.
    std::vector<float> recorded;
    for (const auto& update : record.updates)
        recorded.push_back(update.fraction);
    const std::vector<float> seen = watcher.fractions();
    ASSERT_FALSE(seen.empty());
    auto next = recorded.begin();
    for (float value : seen) {
        next = std::find(next, recorded.end(), value);
        ASSERT_NE(next, recorded.end()) << "stored " << value << " without a recorded update";
    }
}

TEST_F(ModelDownload, ErrorStatusFailsWithTheClientTextAndWritesNoFile)
{
    RawHttpServer repository([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    });
    use_repository(repository);
    auto result = qw::download_model();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HTTP-Status 404 von " + repository.url("/ggml-large-v3-turbo-q5_0.bin"));
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(ModelDownload, UnwritableDownloadFileGivesTheSystemText)
{
    RawHttpServer repository([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    });
    use_repository(repository);
    fs::create_directories(partial());  // a folder where the download file should go
    auto result = qw::download_model();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory");
}

TEST_F(ModelDownload, ModelFolderThatCannotBeCreatedGivesTheSystemText)
{
    RawHttpServer repository([](int, std::string&) {});
    use_repository(repository);
    fs::create_directories(qw::model_path().parent_path().parent_path());
    qw::test::write_file(qw::model_path().parent_path(), "a file where the folder belongs");
    auto result = qw::download_model();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(result.error().find("Download"), std::string::npos) << result.error();
    EXPECT_EQ(repository.connections(), 0);
}

TEST(ModelAddress, DefaultIsHttpsUnlessTheVariableSaysOtherwise)
{
    qw::test::EngineTestEnv env;
    ::unsetenv(qw::MODEL_URL_VARIABLE);
    EXPECT_TRUE(qw::model_url().starts_with("https://"));
    EXPECT_TRUE(qw::model_url().ends_with("/ggml-large-v3-turbo-q5_0.bin"));
    ::setenv(qw::MODEL_URL_VARIABLE, "http://mirror.local/m.bin", 1);
    EXPECT_EQ(qw::model_url(), "http://mirror.local/m.bin");
    ::unsetenv(qw::MODEL_URL_VARIABLE);
}

}  // namespace
