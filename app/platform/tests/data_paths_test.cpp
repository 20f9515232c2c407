// Where the data folder, the autostart entry and the documents folder are, from the environment.
// GLib reads the user's special folders once per process, so each documents case runs in a child
// process (this program again) with its own environment.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/data_paths.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs with exactly the variables given (besides PATH) and restores the environment afterwards.
class CleanEnvironment : public ::testing::Test {
protected:
    // The four variables that the cases below set or unset.
    qw::test::ScopedEnvironment environment_{"APPDATA", "XDG_CONFIG_HOME", "HOME", "TMPDIR"};
    qw::test::TempDir temp_;
};

// The account's home as the password database has it.
fs::path account_home()
{
    // The entry of the effective user, so it matches the account whose files the process would
    // create.
    const passwd* user = ::getpwuid(::geteuid());
    // An empty path means the password database has no entry or no home for this account, which
    // the data folder test turns into a failure.
    return user != nullptr && user->pw_dir != nullptr ? fs::path(user->pw_dir) : fs::path();
}

TEST_F(CleanEnvironment, DataFolderTakesTheFirstUsableSource)
{
    const fs::path root = temp_.path();
    ASSERT_FALSE(account_home().empty()) << "this account has no home in the password database";
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    // TMPDIR points into the test's own folder, so a lookup that fell back to the temporary folder
    // would give a path under root/tmp and match no expected value.
    fs::create_directories(root / "tmp");
    struct Case {
        const char* name;
        std::optional<std::string> appdata, xdg_config, home;
        fs::path expected;
    };
    // The cases run in order of precedence: APPDATA, then an absolute XDG_CONFIG_HOME, then an
    // absolute HOME plus .config, then the password database's home. APPDATA that is empty or not
    // UTF-8 counts as unset, so XDG_CONFIG_HOME decides there.
    const std::vector<Case> cases = {
        {"APPDATA wins", root / "roaming", root / "xdg", root / "home", root / "roaming" / "Quenlo Whisper"},
        {"empty APPDATA is unset", "", root / "xdg", root / "home", root / "xdg" / "Quenlo Whisper"},
        {"APPDATA not UTF-8", "/x\xC3(", root / "xdg", root / "home", root / "xdg" / "Quenlo Whisper"},
        {"XDG config home", std::nullopt, root / "xdg", root / "home", root / "xdg" / "Quenlo Whisper"},
        {"relative XDG config home ignored", std::nullopt, "rel", root / "home",
         root / "home" / ".config" / "Quenlo Whisper"},
        {"HOME/.config", std::nullopt, std::nullopt, root / "home", root / "home" / ".config" / "Quenlo Whisper"},
        // Never the shared temporary folder, where another user could make the folder first.
        {"without HOME the account's home", std::nullopt, std::nullopt, std::nullopt,
         account_home() / ".config" / "Quenlo Whisper"},
        {"relative HOME ignored", std::nullopt, std::nullopt, "rel", account_home() / ".config" / "Quenlo Whisper"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Sets a present value, even an empty one, and unsets a missing one. Every case assigns
        // all three variables, so no case inherits a value from the one before.
        auto put = [](const char* name, const std::optional<std::string>& value) {
            value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
        };
        put("APPDATA", test.appdata);
        put("XDG_CONFIG_HOME", test.xdg_config);
        put("HOME", test.home);
        EXPECT_EQ(qw::platform::data_folder(), test.expected);
    }
    // The first case resolved to root/roaming, so its absence shows that data_folder() only
    // computes the path.
    EXPECT_FALSE(fs::exists(root / "roaming"));  // a lookup creates nothing
}

TEST_F(CleanEnvironment, AutostartEntryLivesInTheConfigFolder)
{
    ::setenv("APPDATA", "/somewhere", 1);  // the data folder does not move the entry
    ::setenv("HOME", "/home/nutzer", 1);
    // APPDATA is set, yet the entry follows HOME/.config, as the data folder would not.
    EXPECT_EQ(qw::platform::autostart_entry_path(), fs::path("/home/nutzer/.config/autostart/quenlo-whisper.desktop"));
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(qw::platform::autostart_entry_path(), fs::path("/cfg/autostart/quenlo-whisper.desktop"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // With neither variable set, the entry falls back to the account's home from the password
    // database.
    EXPECT_EQ(qw::platform::autostart_entry_path(), account_home() / ".config/autostart/quenlo-whisper.desktop");
}

// Writes user-dirs.dirs only when one is given, then runs this program again, filtered to the
// helper, with HOME, XDG_CONFIG_HOME and the expected path in its environment.
void run_documents_case(const std::string& home, const std::optional<std::string>& user_dirs, const std::string& expected)
{
    qw::test::TempDir temp;
    fs::path config = temp / "config";
    fs::create_directories(config);
    if (user_dirs)
        qw::test::write_file(config / "user-dirs.dirs", *user_dirs);
    qw::test::Child::Options options;
    options.env = {{"HOME", home}, {"XDG_CONFIG_HOME", config.string()}, {"QW_EXPECT_DOCUMENTS", expected}};
    qw::test::Child child({qw::test::this_program(), "--gtest_filter=DocumentsHelper.*"}, options);
    std::optional<int> code = child.wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << child.stdout_text();
    // A skipped helper also exits with 0, so this line is what shows that the helper really ran
    // and passed.
    EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text();
}

TEST(DocumentsDir, ConfiguredUserFolderComesFirst)
{
    // The child expands $HOME with its own HOME, so the result is /home/nutzer/Dokumente.
    run_documents_case("/home/nutzer", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/nutzer/Dokumente");
}

TEST(DocumentsDir, HomeDocumentsWithoutConfiguredFolder)
{
    run_documents_case("/home/nutzer", std::nullopt, "/home/nutzer/Documents");
    // A file that names no documents folder falls back to HOME/Documents, just as a missing file
    // does.
    run_documents_case("/home/nutzer", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "/home/nutzer/Documents");
}

TEST(DocumentsHelper, ReportsTheDocumentsFolder)
{
    const char* expected = std::getenv("QW_EXPECT_DOCUMENTS");
    // In the parent's run the variable is absent, so the helper skips instead of checking the
    // runner's own folders.
    if (expected == nullptr)
        GTEST_SKIP() << "runs only as a child of the tests above";
    EXPECT_EQ(qw::platform::documents_dir(), fs::path(expected));
}

}  // namespace
