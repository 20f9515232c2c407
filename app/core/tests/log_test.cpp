// The log file on real files in a private data folder (APPDATA points into a temp folder).
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/data/log.h"
#include "core/data/settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qw::test::read_file;
using qw::test::write_file;

namespace {

const std::regex STAMPED_LINE(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");

class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("APPDATA", temp_.path().c_str(), 1);
        folder_ = temp_.path() / "Quenlo Whisper";
    }

    fs::path log() const { return folder_ / "quenlo-whisper.log"; }
    fs::path rotated() const { return folder_ / "quenlo-whisper.log.alt"; }

    std::vector<std::string> lines_of(const fs::path& path) const
    {
        std::vector<std::string> lines;
        std::istringstream stream(read_file(path));
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

    void fill(const fs::path& path, std::size_t bytes, char with = 'x')
    {
        fs::create_directories(path.parent_path());
        write_file(path, std::string(bytes, with));
    }

    qw::test::TempDir temp_;
    fs::path folder_;
};

TEST_F(LogFile, FirstLineCreatesFolderAndFile)
{
    EXPECT_EQ(qw::log_path(), log());
    fs::remove_all(folder_);
    qw::log_line("Start");
    std::string text = read_file(log());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] Start\n)")))
        << text;
    EXPECT_FALSE(fs::exists(rotated()));
}

TEST_F(LogFile, MessagesAreWrittenByteForByte)
{
    qw::log_line("zwei\nZeilen");
    qw::log_line("Umlaute äöü \"roh\" \\n \t");
    qw::log_line("");
    std::vector<std::string> lines = lines_of(log());
    ASSERT_EQ(lines.size(), 4u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, STAMPED_LINE));
    EXPECT_EQ(match[1], "zwei");
    EXPECT_EQ(lines[1], "Zeilen");  // only the first physical line carries the stamp
    ASSERT_TRUE(std::regex_match(lines[2], match, STAMPED_LINE));
    EXPECT_EQ(match[1], "Umlaute äöü \"roh\" \\n \t");
    ASSERT_TRUE(std::regex_match(lines[3], match, STAMPED_LINE));
    EXPECT_EQ(match[1], "");
    EXPECT_EQ(read_file(log()).find('\r'), std::string::npos);
}

TEST_F(LogFile, RotatesOnlyAboveTheThreshold)
{
    fill(log(), qw::LOG_ROTATE_BYTES);  // exactly 2,000,000 bytes: not yet
    qw::log_line("eins");
    EXPECT_FALSE(fs::exists(rotated()));
    std::uintmax_t grown = fs::file_size(log());
    EXPECT_GT(grown, qw::LOG_ROTATE_BYTES);

    fill(rotated(), 10, 'o');  // an older rotated file is replaced
    qw::log_line("zwei");
    EXPECT_EQ(fs::file_size(rotated()), grown);
    EXPECT_EQ(read_file(rotated()).substr(0, 5), "xxxxx");
    std::vector<std::string> lines = lines_of(log());
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, STAMPED_LINE));
    EXPECT_EQ(match[1], "zwei");
}

TEST_F(LogFile, FileOneByteOverThresholdIsRotatedBeforeTheLine)
{
    fill(log(), qw::LOG_ROTATE_BYTES + 1);
    qw::log_line("neu");
    EXPECT_EQ(fs::file_size(rotated()), qw::LOG_ROTATE_BYTES + 1);
    EXPECT_EQ(lines_of(log()).size(), 1u);
}

TEST_F(LogFile, UnwritableLogIsIgnored)
{
    fs::create_directories(log());  // a folder where the file should be: it cannot be opened
    qw::log_line("verloren");
    EXPECT_TRUE(fs::is_directory(log()));
    fs::remove(log());
    qw::log_line("wieder da");
    EXPECT_EQ(lines_of(log()).size(), 1u);
}

TEST_F(LogFile, ConcurrentLinesNeverMix)
{
    constexpr int THREADS = 8;
    constexpr int LINES = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                qw::log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " "
                             + std::string(200 + (i % 50), static_cast<char>('a' + t)));
        });
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::string> seen;
    for (const std::string& line : lines_of(log())) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, STAMPED_LINE)) << line.substr(0, 80);
        std::istringstream words(match[1].str());
        std::string thread_word, line_word, filler;
        int t = -1, i = -1;
        words >> thread_word >> t >> line_word >> i >> filler;
        ASSERT_TRUE(t >= 0 && t < THREADS && i >= 0 && i < LINES) << line.substr(0, 80);
        EXPECT_EQ(filler, std::string(200 + (i % 50), static_cast<char>('a' + t)));
        seen.insert(std::to_string(t) + ":" + std::to_string(i));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
}

TEST_F(LogFile, ConcurrentWritersRotateOnceAndLoseNothing)
{
    // Many threads find the oversized file at the same moment; the full rotated file must survive
    // and every new line must land in one of the two files.
    fill(log(), qw::LOG_ROTATE_BYTES + 1);
    constexpr int THREADS = 8;
    constexpr int LINES = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                qw::log_line("t" + std::to_string(t) + " i" + std::to_string(i));
        });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(fs::file_size(rotated()), qw::LOG_ROTATE_BYTES + 1);
    std::size_t stamped = 0;
    for (const std::string& line : lines_of(log()))
        stamped += std::regex_match(line, STAMPED_LINE);
    EXPECT_EQ(stamped, static_cast<std::size_t>(THREADS * LINES));
}

TEST(FormatNow, FixedPatternsGiveLocalTime)
{
    ::setenv("TZ", "XYZ-05:30", 1);  // a fixed offset without daylight saving
    ::tzset();
    std::time_t before = std::time(nullptr);
    std::string stamp = qw::format_now("%Y-%m-%d %H:%M:%S");
    std::string hour_minute = qw::format_now("%H:%M");
    std::string date = qw::format_now("%Y-%m-%d");
    std::time_t after = std::time(nullptr);

    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << stamp;
    ASSERT_TRUE(std::regex_match(hour_minute, std::regex(R"(\d{2}:\d{2})"))) << hour_minute;
    ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << date;

    // The stamp is UTC + 5:30 at a moment between the two readings.
    bool matches_one = false;
    for (std::time_t moment = before; moment <= after; ++moment) {
        std::time_t shifted = moment + 5 * 3600 + 30 * 60;
        std::tm utc {};
        ::gmtime_r(&shifted, &utc);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &utc);
        matches_one |= stamp == expected;
    }
    EXPECT_TRUE(matches_one) << stamp;
}

}  // namespace
