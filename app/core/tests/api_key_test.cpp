// The API-key file through a real Secret Service (private session bus + gnome-keyring started
// here) in a private data folder. Scenarios with another keyring or without a bus run in a
// child process (this program again), because a process keeps its first bus connection.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/data/api_key.h"
#include "platform/secret_store.h"
#include "session_services.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string key_of(qw::AppState& state)
{
    std::lock_guard lock(state.api_key_mutex);
    return state.api_key;
}

void run_helper(const std::string& test, qw::test::Child::Options options)
{
    qw::test::Child child({qw::test::this_program(), "--gtest_filter=ApiKeyHelper." + test}, std::move(options));
    std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value()) << "helper did not finish";
    EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text();
}

TEST(TrimUnicodeWhitespace, RemovesWhiteSpaceAtBothEndsOnly)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sk-ant-1", "sk-ant-1"},
        {"  sk-ant-1 \n", "sk-ant-1"},
        {"\t\r\nsk-ant-1\r\n", "sk-ant-1"},
        {"\u00A0sk-ant-1\u3000", "sk-ant-1"},           // no-break space, ideographic space
        {"\u2028\u2003sk ant\u0085\u205F", "sk ant"},   // inner blanks stay
        {"\u200Bsk\u200B", "\u200Bsk\u200B"},           // zero-width space is no White_Space
        {"   ", ""},
        {"\u00A0\n\u3000", ""},
        {"", ""},
        {"\xFF key \xFF", "\xFF key \xFF"},             // broken UTF-8 stops the trimming
    };
    for (const auto& [entered, expected] : cases)
        EXPECT_EQ(qw::trim_unicode_whitespace(entered), expected) << "'" << entered << "'";
}

class ApiKeyFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new qw::test::SecretService(); }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(service_->ok()) << service_->error();
        ::unsetenv("DISPLAY");
        qw::test::export_environment(service_->env());
        ::setenv("APPDATA", temp_.path().c_str(), 1);
    }

    fs::path key_file() const { return temp_.path() / "Quenlo Whisper" / "claude-key.dat"; }
    std::string log_text() const { return qw::test::read_file(temp_.path() / "Quenlo Whisper" / "quenlo-whisper.log"); }

    std::vector<std::string> not_stored_lines() const
    {
        std::vector<std::string> found;
        for (const std::string& line : qw::test::split_lines(log_text()))
            if (line.find("API-Key nicht dauerhaft gespeichert") != std::string::npos)
                found.push_back(line);
        return found;
    }

    static inline qw::test::SecretService* service_ = nullptr;
    qw::test::TempDir temp_;
    qw::AppState state_;
};

TEST_F(ApiKeyFile, SavedKeyIsTrimmedStoredAndLoaded)
{
    EXPECT_EQ(qw::claude_key_path(), key_file());
    EXPECT_EQ(qw::load_api_key(), "");  // no file yet

    qw::save_api_key(state_, "  sk-ant-api03-Zeichen\u00e4\u00df \r\n");
    EXPECT_EQ(key_of(state_), "sk-ant-api03-Zeichen\u00e4\u00df");
    ASSERT_TRUE(fs::exists(key_file()));
    EXPECT_EQ(qw::load_api_key(), "sk-ant-api03-Zeichen\u00e4\u00df");

    qw::save_api_key(state_, "sk-ant-second");  // replaces the whole content
    EXPECT_EQ(qw::load_api_key(), "sk-ant-second");
}

TEST_F(ApiKeyFile, FileHoldsNoTraceOfTheKey)
{
    const std::string key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz-0123456789";
    qw::save_api_key(state_, key);
    std::string content = qw::test::read_file(key_file());
    ASSERT_FALSE(content.empty());
    for (std::size_t start = 0; start + 6 <= key.size(); start += 3)
        EXPECT_EQ(content.find(key.substr(start, 6)), std::string::npos) << key.substr(start, 6);
}

TEST_F(ApiKeyFile, BlankEntryRemovesTheFileAndTheKey)
{
    qw::save_api_key(state_, "sk-ant-key");
    ASSERT_TRUE(fs::exists(key_file()));
    qw::save_api_key(state_, " \t\u00a0\n");
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_EQ(key_of(state_), "");
    EXPECT_EQ(qw::load_api_key(), "");
    qw::save_api_key(state_, "");  // no file to delete: nothing happens
    EXPECT_EQ(key_of(state_), "");
}

TEST_F(ApiKeyFile, UnreadableFilesGiveNoKey)
{
    qw::save_api_key(state_, "sk-ant-key");
    std::string sealed = qw::test::read_file(key_file());
    std::string flipped = sealed;
    flipped[flipped.size() / 2] ^= 0x40;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"plain text", "sk-ant-key"},
        {"damaged", flipped},
        {"cut short", sealed.substr(0, sealed.size() - 3)},
    };
    for (const auto& [name, content] : cases) {
        qw::test::write_file(key_file(), content);
        EXPECT_EQ(qw::load_api_key(), "") << name;
        EXPECT_EQ(qw::test::read_file(key_file()), content) << name << ": the file stays untouched";
    }
}

TEST_F(ApiKeyFile, ProtectedTextThatIsNotUtf8GivesNoKey)
{
    std::vector<std::uint8_t> plain = {'s', 'k', 0xC3, 0x28};
    auto sealed = qw::platform::protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    fs::create_directories(key_file().parent_path());
    qw::test::write_file(key_file(), std::string(sealed->begin(), sealed->end()));
    EXPECT_EQ(qw::load_api_key(), "");
}

TEST_F(ApiKeyFile, FileOfAnotherKeyringGivesNoKeyAndIsReplacedOnSave)
{
    qw::save_api_key(state_, "sk-ant-own");  // this keyring has a key of its own
    qw::test::SecretService other;
    ASSERT_TRUE(other.ok()) << other.error();
    qw::test::TempDir other_data;
    auto options = other.child_options();
    options.env["APPDATA"] = other_data.path().string();
    options.env["QW_SAVE_KEY"] = "sk-ant-of-another-user";
    run_helper("SavesKey", options);

    fs::copy_file(other_data.path() / "Quenlo Whisper" / "claude-key.dat", key_file(),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(qw::load_api_key(), "");

    qw::save_api_key(state_, "sk-ant-new");
    EXPECT_EQ(qw::load_api_key(), "sk-ant-new");
}

TEST_F(ApiKeyFile, NoBusGivesNoKeyButTheEnteredKeyStillWorks)
{
    qw::save_api_key(state_, "sk-ant-stored-earlier");
    auto options = service_->child_options();
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp_.path() / "no-bus-here").string();
    options.env["APPDATA"] = temp_.path().string();
    options.env["QW_NO_BUS"] = "1";
    run_helper("WorksWithoutBus", options);
    // The child could not seal its key, so the stored one is still the earlier key.
    EXPECT_EQ(qw::load_api_key(), "sk-ant-stored-earlier");
    // It said so once, with the reason and without the key.
    const std::vector<std::string> lines = not_stored_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_NE(lines[0].find("API-Key nicht dauerhaft gespeichert: Kein Schlüsselbund erreichbar: "), std::string::npos)
        << lines[0];
    EXPECT_EQ(log_text().find("sk-ant"), std::string::npos) << log_text();
}

TEST_F(ApiKeyFile, AKeyThatCannotBeWrittenIsUsedAndTheFailureLogged)
{
    fs::create_directories(key_file());  // the file's place is taken by a folder
    qw::save_api_key(state_, "sk-ant-unwritable");
    EXPECT_EQ(key_of(state_), "sk-ant-unwritable");
    const std::vector<std::string> lines = not_stored_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_TRUE(lines[0].ends_with("] API-Key nicht dauerhaft gespeichert: Is a directory")) << lines[0];
    EXPECT_EQ(log_text().find("sk-ant"), std::string::npos) << log_text();

    // A key that is stored says nothing.
    fs::remove(key_file());
    qw::save_api_key(state_, "sk-ant-writable");
    EXPECT_EQ(not_stored_lines().size(), 1u) << log_text();
}

TEST_F(ApiKeyFile, ConcurrentSavesLeaveFileAndMemoryAgreeing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([this, t] { qw::save_api_key(state_, "sk-ant-thread-" + std::to_string(t)); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(qw::load_api_key(), key_of(state_));
}

TEST_F(ApiKeyFile, SaveWithoutStateArgumentUpdatesThePublishedRecord)
{
    qw::AppState& published = qw::publish_app_state(std::make_unique<qw::AppState>());
    qw::save_api_key(" sk-ant-published ");
    EXPECT_EQ(key_of(published), "sk-ant-published");
    EXPECT_EQ(qw::load_api_key(), "sk-ant-published");
}

// --- helpers run in a child process -----------------------------------------------------------

TEST(ApiKeyHelper, SavesKey)
{
    const char* key = std::getenv("QW_SAVE_KEY");
    if (key == nullptr)
        GTEST_SKIP() << "runs only as a child of the tests above";
    qw::AppState state;
    qw::save_api_key(state, key);
    EXPECT_EQ(qw::load_api_key(), key);
}

TEST(ApiKeyHelper, WorksWithoutBus)
{
    if (std::getenv("QW_NO_BUS") == nullptr)
        GTEST_SKIP() << "runs only as a child of the tests above";
    std::string before = qw::test::read_file(qw::claude_key_path());
    EXPECT_EQ(qw::load_api_key(), "");
    qw::AppState state;
    qw::save_api_key(state, "sk-ant-entered-now");
    EXPECT_EQ(key_of(state), "sk-ant-entered-now");  // used until the application ends
    EXPECT_EQ(qw::test::read_file(qw::claude_key_path()), before);  // the file keeps what it held
}

}  // namespace
