// Sealing through a real Secret Service: a private session bus with gnome-keyring, started by
// the test. Scenarios that need another keyring or no bus at all run in a child process (this
// program again, filtered to one helper test), because a process keeps its first bus connection.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/secret_store.h"
#include "session_services.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

Bytes bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool contains(const Bytes& haystack, const Bytes& needle)
{
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Runs one of the helper tests below in a child process with the given options.
void run_helper(const std::string& test, qw::test::Child::Options options)
{
    qw::test::Child child({qw::test::this_program(), "--gtest_filter=SecretStoreHelper." + test}, std::move(options));
    std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value()) << "helper did not finish";
    EXPECT_EQ(*code, 0) << child.stdout_text() << child.stderr_text();
    EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text();
}

// One service for the whole suite: a process keeps its first session bus connection, so every
// test of this process talks to the same keyring.
class SecretStore : public ::testing::Test {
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
    }

    std::optional<std::string> stored_key_entry() const
    {
        qw::test::Child lookup({"secret-tool", "lookup", "purpose", "file-key"}, service_->child_options());
        if (lookup.wait() != 0)
            return std::nullopt;
        return lookup.stdout_text();
    }

    static inline qw::test::SecretService* service_ = nullptr;
    qw::test::TempDir temp_;
};

TEST_F(SecretStore, SealedBytesOpenAgain)
{
    const std::vector<Bytes> cases = {
        {}, {0x00}, bytes_of("sk-ant-api03-abcdefghijklmnopqrstuvwxyz"), Bytes(100000, 0xA5),
        {0xFF, 0xFE, 0x00, 0x80},
    };
    for (const Bytes& plain : cases) {
        auto sealed = qw::platform::protect(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(sealed->size(), plain.size() + 32);
        auto opened = qw::platform::unprotect(*sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
}

TEST_F(SecretStore, SealedBytesHoldNoTraceOfThePlainText)
{
    const std::string key = "sk-ant-api03-geheim-0123456789";
    auto first = qw::platform::protect(bytes_of(key));
    auto second = qw::platform::protect(bytes_of(key));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);  // a fresh nonce every time
    for (std::size_t length = 6; length <= key.size(); ++length)
        EXPECT_FALSE(contains(*first, bytes_of(key.substr(0, length))));
    // Nor does the keyring's own key appear in the sealed bytes.
    std::optional<std::string> user_key = stored_key_entry();
    ASSERT_TRUE(user_key.has_value());
    EXPECT_EQ(user_key->size(), 64u);
    EXPECT_FALSE(contains(*first, bytes_of(user_key->substr(0, 16))));
}

TEST_F(SecretStore, DamagedInputDoesNotOpen)
{
    auto sealed = qw::platform::protect(bytes_of("sk-ant-key"));
    ASSERT_TRUE(sealed);
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"marker only", Bytes(sealed->begin(), sealed->begin() + 4)},
        {"shorter than nonce and tag", Bytes(sealed->begin(), sealed->begin() + 31)},
        {"truncated by one", Bytes(sealed->begin(), sealed->end() - 1)},
        {"one byte appended", [&] { Bytes b = *sealed; b.push_back(0); return b; }()},
        {"plain text", bytes_of("sk-ant-key-in-the-clear-with-some-length")},
    };
    for (std::size_t position = 0; position < sealed->size(); ++position) {
        Bytes flipped = *sealed;
        flipped[position] ^= 0x01;
        cases.emplace_back("bit flipped at " + std::to_string(position), flipped);
    }
    for (const auto& [name, input] : cases) {
        auto opened = qw::platform::unprotect(input);
        EXPECT_FALSE(opened) << name;
        if (!opened)
            EXPECT_FALSE(opened.error().empty()) << name;
    }
}

TEST_F(SecretStore, KeyringWithoutTheKeyOpensNothingAndCreatesNothing)
{
    auto sealed = qw::platform::protect(bytes_of("sk-ant-key"));
    ASSERT_TRUE(sealed);
    qw::test::Child clear({"secret-tool", "clear", "purpose", "file-key"}, service_->child_options());
    ASSERT_EQ(clear.wait(), 0) << clear.stderr_text();
    ASSERT_FALSE(stored_key_entry().has_value());

    EXPECT_FALSE(qw::platform::unprotect(*sealed));
    EXPECT_FALSE(stored_key_entry().has_value());  // opening never creates a key

    auto fresh = qw::platform::protect(bytes_of("sk-ant-new"));  // sealing creates a new one
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(stored_key_entry().has_value());
    EXPECT_TRUE(qw::platform::unprotect(*fresh));
    EXPECT_FALSE(qw::platform::unprotect(*sealed));
}

TEST_F(SecretStore, AnotherProcessOfTheSameUserOpensTheBytes)
{
    fs::path file = temp_ / "sealed.bin";
    auto options = service_->child_options();
    options.env["QW_SEAL_INTO"] = file.string();
    options.env["QW_SEAL_TEXT"] = "sk-ant-from-another-process";
    run_helper("SealTextIntoFile", options);
    auto opened = qw::platform::unprotect(bytes_of(qw::test::read_file(file)));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, bytes_of("sk-ant-from-another-process"));
}

TEST_F(SecretStore, BytesSealedWithAnotherKeyringDoNotOpen)
{
    ASSERT_TRUE(qw::platform::protect(bytes_of("own key")));  // this keyring has a key of its own
    qw::test::SecretService other;
    ASSERT_TRUE(other.ok()) << other.error();
    fs::path file = temp_ / "foreign.bin";
    auto options = other.child_options();
    options.env["QW_SEAL_INTO"] = file.string();
    options.env["QW_SEAL_TEXT"] = "sk-ant-of-another-user";
    run_helper("SealTextIntoFile", options);

    Bytes foreign = bytes_of(qw::test::read_file(file));
    ASSERT_FALSE(foreign.empty());
    EXPECT_FALSE(qw::platform::unprotect(foreign));
}

TEST_F(SecretStore, NoBusGivesAnErrorAndNoCrash)
{
    qw::test::Child::Options options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp_ / "no-bus-here").string();
    options.env["QW_EXPECT_NO_BUS"] = "1";
    run_helper("FailsWithoutBus", options);
}

TEST_F(SecretStore, LostServiceGivesAnErrorAndNoCrash)
{
    qw::test::Child::Options options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    options.env["QW_LOSE_SERVICE"] = "1";
    run_helper("LosesItsService", options);
}

// --- helpers run in a child process -----------------------------------------------------------

TEST(SecretStoreHelper, SealTextIntoFile)
{
    const char* into = std::getenv("QW_SEAL_INTO");
    const char* text = std::getenv("QW_SEAL_TEXT");
    if (into == nullptr || text == nullptr)
        GTEST_SKIP() << "runs only as a child of the tests above";
    auto sealed = qw::platform::protect(bytes_of(text));
    ASSERT_TRUE(sealed) << sealed.error();
    qw::test::write_file(into, std::string(sealed->begin(), sealed->end()));
}

TEST(SecretStoreHelper, FailsWithoutBus)
{
    if (std::getenv("QW_EXPECT_NO_BUS") == nullptr)
        GTEST_SKIP() << "runs only as a child of the tests above";
    auto sealed = qw::platform::protect(bytes_of("sk-ant-key"));
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().find("Schlüsselbund"), std::string::npos) << sealed.error();
    EXPECT_FALSE(qw::platform::unprotect(Bytes(40, 0)));
}

TEST(SecretStoreHelper, LosesItsService)
{
    if (std::getenv("QW_LOSE_SERVICE") == nullptr)
        GTEST_SKIP() << "runs only as a child of the tests above";
    qw::test::SecretService service;
    ASSERT_TRUE(service.ok()) << service.error();
    qw::test::export_environment(service.env());
    auto sealed = qw::platform::protect(bytes_of("sk-ant-key"));
    ASSERT_TRUE(sealed) << sealed.error();

    service.stop();  // the bus goes away under the open connection: errors, not an ended process
    EXPECT_FALSE(qw::platform::protect(bytes_of("sk-ant-key")));
    EXPECT_FALSE(qw::platform::unprotect(*sealed));
}

}  // namespace
