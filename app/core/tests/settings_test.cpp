// The settings file on real files in a private data folder (APPDATA points into a temp folder).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/data/log.h"
#include "core/data/private_files.h"
#include "core/data/settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qw::Cfg;
using qw::Eintrag;
using qw::test::read_file;
using qw::test::write_file;

namespace qw {
// gtest finds this overload by argument-dependent lookup because it sits in Cfg's namespace, so a
// failed EXPECT_EQ on two records prints the four scalar fields and only the count of verlauf
// entries; two records that differ only inside their entries therefore print alike.
void PrintTo(const Cfg& settings, std::ostream* out)
{
    *out << "{" << settings.taste << ", " << settings.sprache << ", " << settings.korrektur << ", "
         << settings.einfuegen << ", " << settings.verlauf.size() << " entries}";
}
}  // namespace qw

namespace {

// Each test gets its own APPDATA inside a fresh temporary folder, so the settings file and its
// set-aside copy never meet those of another test or of the user.
class SettingsFile : public ::testing::Test {
protected:
    // The overwrite flag 1 replaces any APPDATA inherited from the test runner; it has to come
    // before load_settings so that the load resolves the data folder inside temp_.
    void SetUp() override
    {
        ::setenv("APPDATA", temp_.path().c_str(), 1);
        // Every path check below is built from folder_, so it must match the folder name the
        // application appends to APPDATA.
        folder_ = temp_.path() / "Quenlo Whisper";
        // load_settings remembers whether its last read failed, and the next save then sets the
        // file aside (see UnreadableFileIsKeptAsideBeforeTheFirstSave); a read that finds no file
        // leaves no such memory behind from an earlier test.
        qw::load_settings();  // no file yet: starts every test from a clean read
    }

    fs::path settings_path() const { return folder_ / "einstellungen.json"; }
    // The name under which save_settings keeps an unreadable file before it first overwrites it.
    fs::path defect_path() const { return folder_ / "einstellungen.json.defekt"; }
    void write_settings(const std::string& text)
    {
        // create_directories does nothing when the folder exists, so the loops below can call
        // write_settings once per case.
        fs::create_directories(folder_);
        write_file(settings_path(), text);
    }

    qw::test::TempDir temp_;
    fs::path folder_;
};

// Brace-initialises Cfg in member order taste, sprache, korrektur, einfuegen, verlauf; verlauf
// defaults to empty.
Cfg cfg(std::string taste, std::string sprache, bool korrektur, bool einfuegen, std::vector<Eintrag> verlauf = {})
{
    return Cfg {std::move(taste), std::move(sprache), korrektur, einfuegen, std::move(verlauf)};
}

// What load_settings returns for a missing or unreadable file, and what each member absent from a
// readable file falls back to: {"taste":"alt_rechts"} gives alt_rechts with sprache "de" and both
// flags true.
const Cfg DEFAULTS = cfg("control_rechts", "de", true, true);

struct ReadCase {
    // Passed to SCOPED_TRACE, so a failure inside the shared loop names its case.
    const char* name;
    std::string text;
    Cfg expected;
};

// Files that read successfully, and what load_settings makes of them.
const std::vector<ReadCase> READABLE = {
    {"only taste", R"({"taste":"alt_rechts"})", cfg("alt_rechts", "de", true, true)},
    {"unknown taste corrected, sprache kept", R"({"taste":"hyper","sprache":"en"})",
     cfg("control_rechts", "en", true, true)},
    {"taste compared case-sensitively", R"({"taste":"Control_Rechts"})", DEFAULTS},
    {"any two letters as language", R"({"sprache":"xq"})", cfg("control_rechts", "xq", true, true)},
    {"members in any order", R"({"verlauf":[],"einfuegen":false,"korrektur":false,"sprache":"fr","taste":"shift_rechts"})",
     cfg("shift_rechts", "fr", false, false)},
    {"unknown keys with nested values skipped",
     R"({"x":{"a":[1,{"b":null}],"a":2},"taste":"control_links","y":[[[]]],"sprache":"it","z":-1.5e-3,)"
     R"("korrektur":false,"w":"\u00e4","einfuegen":false,"v":true,"verlauf":[]})",
     cfg("control_links", "it", false, false)},
    {"whitespace around the value", " \t\r\n{\"korrektur\" : false}\n\t ", cfg("control_rechts", "de", false, true)},
    {"empty object", "{}", DEFAULTS},
    {"empty array", "[]", DEFAULTS},
    {"array form, two elements", R"(["shift_rechts","en"])", cfg("shift_rechts", "en", true, true)},
    {"array form, all five",
     R"(["alt_rechts","es",false,true,[{"text":"a","zeit":"10:00","datum":"2024-01-02"}]])",
     cfg("alt_rechts", "es", false, true, {{"a", "10:00", "2024-01-02"}})},
    {"history entry as array with one text", R"({"verlauf":[["Hallo"]]})",
     cfg("control_rechts", "de", true, true, {{"Hallo", "", ""}})},
    {"history entry as array with two texts", R"({"verlauf":[["Hallo","09:15"]]})",
     cfg("control_rechts", "de", true, true, {{"Hallo", "09:15", ""}})},
    {"history entry object, missing zeit and datum, extra key", R"({"verlauf":[{"x":[1],"text":"t"}]})",
     cfg("control_rechts", "de", true, true, {{"t", "", ""}})},
    {"history keeps file order",
     R"({"verlauf":[{"datum":"d1","text":"neu","zeit":"z1"},["alt","z2","d2"]]})",
     cfg("control_rechts", "de", true, true, {{"neu", "z1", "d1"}, {"alt", "z2", "d2"}})},
    {"escapes and non-ASCII in texts", R"({"sprache":"d\u00e9","verlauf":[["\"Zitat\"\n\u2013 ß"]]})",
     cfg("control_rechts", "dé", true, true, {{"\"Zitat\"\n– ß", "", ""}})},
    {"more than the history cap is still read", [] {
         // Builds {"verlauf":[["e"],["e"],…]} with 600 entries; the comma goes before every entry
         // but the first, so the array stays valid. The expected record holds all 600, so reading
         // keeps more entries than the history cap.
         std::string text = R"({"verlauf":[)";
         for (int i = 0; i < 600; ++i)
             text += std::string(i ? "," : "") + R"(["e"])";
         return text + "]}";
     }(),
     cfg("control_rechts", "de", true, true, std::vector<Eintrag>(600, Eintrag {"e", "", ""}))},
};

// Files that cannot be read: each gives the defaults.
const std::vector<std::pair<const char*, std::string>> UNREADABLE = {
    {"empty file", ""},
    {"only whitespace", " \n\t"},
    {"byte-order mark", "\xEF\xBB\xBF{\"taste\":\"alt_rechts\"}"},
    {"string at top level", R"("taste")"},
    {"number at top level", "42"},
    {"true at top level", "true"},
    {"null at top level", "null"},
    {"not valid UTF-8", "{\"sprache\":\"\xC3\x28\"}"},
    {"invalid UTF-8 outside strings", "{\"sprache\":\"en\"}\xFF"},
    {"truncated", R"({"taste":"alt_rechts")"},
    {"trailing text", R"({"taste":"alt_rechts"} x)"},
    {"second value after the first", R"({"taste":"alt_rechts"}{})"},
    {"repeated key", R"({"korrektur":false,"korrektur":true})"},
    {"repeated key even with equal values", R"({"sprache":"de","sprache":"de"})"},
    {"taste as number", R"({"taste":1})"},
    {"sprache null", R"({"sprache":null})"},
    {"korrektur as string", R"({"korrektur":"true"})"},
    {"einfuegen as number", R"({"einfuegen":1})"},
    {"verlauf null", R"({"verlauf":null})"},
    {"verlauf as object", R"({"verlauf":{"text":"a"}})"},
    {"history entry without text", R"({"taste":"alt_rechts","verlauf":[{"zeit":"10:00"}]})"},
    {"history entry with number as zeit", R"({"verlauf":[{"text":"a","zeit":5}]})"},
    {"history entry with null text", R"({"verlauf":[{"text":null}]})"},
    {"history entry repeated key", R"({"verlauf":[{"text":"a","text":"b"}]})"},
    {"history entry as empty array", R"({"verlauf":[[]]})"},
    {"history entry with four elements", R"({"verlauf":[["a","b","c","d"]]})"},
    {"history entry as string", R"({"verlauf":["a"]})"},
    {"bad entry after good ones", R"({"sprache":"en","verlauf":[["a"],["b"],[1]]})"},
    {"array form with six elements", R"(["alt_rechts","en",true,true,[],1])"},
    {"array form with wrong type", R"(["alt_rechts",false])"},
    {"comment", "{/* c */}"},
    {"trailing comma", R"({"taste":"alt_rechts",})"},
    {"single quotes", "{'taste':'alt_rechts'}"},
    {"lone surrogate escape", R"({"sprache":"\ud800"})"},
};

// All cases run against one file in one fixture; each write replaces the previous case's text
// before the load.
TEST_F(SettingsFile, ReadableFilesGiveTheirValues)
{
    for (const ReadCase& test : READABLE) {
        SCOPED_TRACE(test.name);
        write_settings(test.text);
        EXPECT_EQ(qw::load_settings(), test.expected);
    }
}

TEST_F(SettingsFile, UnreadableFilesGiveDefaultsAndStayUntouched)
{
    // Three checks per case: defaults come back, the file's bytes are unchanged (a failed read
    // neither repairs nor rewrites it), and no set-aside copy exists yet, since the copy is made
    // only by the next save.
    for (const auto& [name, text] : UNREADABLE) {
        SCOPED_TRACE(name);
        write_settings(text);
        EXPECT_EQ(qw::load_settings(), DEFAULTS);
        EXPECT_EQ(read_file(settings_path()), text);
        EXPECT_FALSE(fs::exists(defect_path()));
    }
}

TEST_F(SettingsFile, ParserReportsWhatWasWrong)
{
    // parse_settings returns a value that is false on failure and carries an error() text; only
    // the offending member name "text" is required in it, not the exact wording.
    auto parsed = qw::parse_settings(R"({"verlauf":[{"zeit":"10:00"}]})");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("text"), std::string::npos) << parsed.error();
}

TEST_F(SettingsFile, DeeplyNestedSkippedValueIsReadWithoutRecursion)
{
    // 200000 opening and closing brackets as the value of an unknown key; a parser that skipped
    // nested values by recursing once per level would run out of stack here, and the sprache that
    // follows must still be read.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    write_settings("{\"tief\":" + deep + ",\"sprache\":\"en\"}");
    EXPECT_EQ(qw::load_settings().sprache, "en");
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing)
{
    // The load of a missing file creates the data folder, but leaves the settings file itself
    // uncreated.
    EXPECT_EQ(qw::load_settings(), DEFAULTS);
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_TRUE(fs::is_directory(folder_));
}

TEST_F(SettingsFile, SaveWritesTheExactLayout)
{
    // The text holds a quote, a newline, a tab, a backslash and non-ASCII letters. The expected
    // layout shows that only the first four are escaped, that non-ASCII stays raw UTF-8, and that
    // two-space indentation is used with no newline after the closing brace.
    qw::save_settings(cfg("alt_rechts", "en", false, true,
                          {{"Grüße \"dich\"\n\tTab\\", "09:05", "2024-03-01"}, {"zweiter", "", ""}}));
    EXPECT_EQ(read_file(settings_path()),
              "{\n"
              "  \"taste\": \"alt_rechts\",\n"
              "  \"sprache\": \"en\",\n"
              "  \"korrektur\": false,\n"
              "  \"einfuegen\": true,\n"
              "  \"verlauf\": [\n"
              "    {\n"
              "      \"text\": \"Grüße \\\"dich\\\"\\n\\tTab\\\\\",\n"
              "      \"zeit\": \"09:05\",\n"
              "      \"datum\": \"2024-03-01\"\n"
              "    },\n"
              "    {\n"
              "      \"text\": \"zweiter\",\n"
              "      \"zeit\": \"\",\n"
              "      \"datum\": \"\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // save_settings writes einstellungen.json.tmp and then moves it over the settings file; after
    // a successful move nothing of the temporary name is left.
    EXPECT_FALSE(fs::exists(folder_ / "einstellungen.json.tmp"));
}

TEST_F(SettingsFile, SaveWritesEmptyHistoryOnOneLine)
{
    qw::save_settings(DEFAULTS);
    // An empty verlauf is written as [] on the key's own line rather than as an opened and closed
    // block.
    EXPECT_EQ(read_file(settings_path()),
              "{\n  \"taste\": \"control_rechts\",\n  \"sprache\": \"de\",\n  \"korrektur\": true,\n"
              "  \"einfuegen\": true,\n  \"verlauf\": []\n}");
}

TEST_F(SettingsFile, SavedRecordReadsBackUnchanged)
{
    // \x01 and \x1f must be escaped on writing to survive the round trip; the all-empty entry
    // checks that empty strings are written and read back rather than dropped.
    Cfg original = cfg("shift_rechts", "pt", false, false,
                       {{"„Anführungszeichen“ € \x01\x1f \u00a0", "23:59", "2023-12-31"}, {"", "", ""}});
    qw::save_settings(original);
    EXPECT_EQ(qw::load_settings(), original);
}

TEST_F(SettingsFile, BrokenUtf8InAStoredTextIsRepairedNotDropped)
{
    // The stored text holds a byte that is not valid UTF-8; the file is still readable afterwards,
    // and the entry comes back with that byte replaced by the three-byte sequence the test
    // expects, not removed or rejected.
    qw::save_settings(cfg("control_rechts", "de", true, true, {{"ab\xFF" "cd", "", ""}}));
    Cfg loaded = qw::load_settings();
    ASSERT_EQ(loaded.verlauf.size(), 1u);
    EXPECT_EQ(loaded.verlauf[0].text, "ab\xEF\xBF\xBD" "cd");
}

TEST_F(SettingsFile, UnreadableFileIsKeptAsideBeforeTheFirstSave)
{
    // Cut off inside the verlauf array, so the read fails. An older set-aside copy already exists,
    // and the first save replaces it with these damaged bytes.
    const std::string damaged = R"({"taste":"alt_rechts","verlauf":[["wichtig"],)";
    write_settings(damaged);
    write_file(defect_path(), "older damaged file");
    ASSERT_EQ(qw::load_settings(), DEFAULTS);

    qw::save_settings(cfg("alt_rechts", "de", true, true));
    EXPECT_EQ(read_file(defect_path()), damaged);
    // The saved settings read back, so the save wrote a new file next to the copy instead of
    // keeping the damaged one.
    EXPECT_EQ(qw::load_settings().taste, "alt_rechts");

    // Later saves replace the new file only; the kept copy stays as it is.
    qw::save_settings(cfg("shift_rechts", "de", true, true));
    // The load just before this save read a good file, so this save sets nothing aside and the
    // copy keeps the damaged text.
    EXPECT_EQ(read_file(defect_path()), damaged);
    EXPECT_EQ(qw::load_settings().taste, "shift_rechts");
}

TEST_F(SettingsFile, NoCopyIsKeptOfReadableOrMissingFiles)
{
    // A missing file and a file whose only flaw is an unknown taste (corrected to the default)
    // both count as read, so the following save keeps no copy.
    qw::load_settings();  // no file
    qw::save_settings(DEFAULTS);
    EXPECT_FALSE(fs::exists(defect_path()));

    write_settings(R"({"taste":"hyper"})");  // readable, only corrected
    qw::load_settings();
    qw::save_settings(DEFAULTS);
    EXPECT_FALSE(fs::exists(defect_path()));
}

TEST_F(SettingsFile, FailedWriteKeepsThePreviousFile)
{
    qw::save_settings(cfg("alt_rechts", "de", true, true));
    const std::string before = read_file(settings_path());
    // A directory under the temporary file's name makes the open fail; the save must then stop
    // before touching the settings file, which stays byte for byte as before.
    fs::create_directories(folder_ / "einstellungen.json.tmp");  // the temporary file cannot be opened
    qw::save_settings(cfg("shift_rechts", "en", true, true));
    EXPECT_EQ(read_file(settings_path()), before);
}

TEST_F(SettingsFile, FailedMoveLeavesTheTemporaryFileAndTheOldSettings)
{
    // A folder holding an entry cannot be replaced by a rename, so the move fails after the write
    // succeeded; the folder stays, and the temporary file keeps the new settings.
    fs::create_directories(settings_path() / "blocker");  // a non-empty folder cannot be replaced
    qw::save_settings(cfg("shift_rechts", "en", true, true));
    EXPECT_TRUE(fs::is_directory(settings_path()));
    EXPECT_NE(read_file(folder_ / "einstellungen.json.tmp").find("shift_rechts"), std::string::npos);
}

TEST(HistoryReader, ReadsEntriesOrRejectsTheList)
{
    // Whitespace around the list is allowed; an object entry missing datum gets an empty one, and
    // an array entry maps in order to text, zeit, datum.
    auto entries = qw::read_history_list(R"( [{"text":"a","zeit":"1"},["b","2","3"]] )");
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(*entries, (std::vector<Eintrag> {{"a", "1", ""}, {"b", "2", "3"}}));
    // Each of these rejects the whole list: not an array, an empty entry, a number entry, an entry
    // without text, a second value after the list, and a leading byte-order mark.
    for (const char* bad : {"null", "{}", "[[]]", "[1]", "[{\"zeit\":\"x\"}]", "[] []", "\xEF\xBB\xBF[]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(qw::read_history_list(bad));
    }
}

// The data folder and the autostart entry come from the environment.
class Environment : public ::testing::Test {
protected:
    // The four variables these tests set or unset are named to ScopedEnvironment; temp_ gives
    // every test its own folder for them.
    qw::test::ScopedEnvironment environment_{"APPDATA", "XDG_CONFIG_HOME", "HOME", "TMPDIR"};
    qw::test::TempDir temp_;
};

// Without APPDATA, XDG_CONFIG_HOME and HOME the account's own home is used (the lookup is tested
// with the platform's paths: creating it here would touch the real home).
TEST_F(Environment, DataFolderFallsBackFromAppdataToConfig)
{
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);

    ::setenv("APPDATA", (temp_.path() / "roaming").c_str(), 1);
    // APPDATA is taken first when it is set and absolute.
    EXPECT_EQ(qw::data_dir(), temp_.path() / "roaming" / "Quenlo Whisper");

    ::setenv("APPDATA", "/nicht\xFFutf8", 1);  // not valid UTF-8: not used
    // An APPDATA that is not valid UTF-8 is passed over, and the lookup lands in HOME/.config.
    EXPECT_EQ(qw::data_dir(), temp_.path() / "home" / ".config" / "Quenlo Whisper");

    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "xdg").c_str(), 1);
    // With APPDATA gone, an absolute XDG_CONFIG_HOME is used directly, without a .config part.
    EXPECT_EQ(qw::data_dir(), temp_.path() / "xdg" / "Quenlo Whisper");

    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // relative values are ignored
    // A relative XDG_CONFIG_HOME is passed over just like a missing one, so HOME/.config is used
    // again.
    EXPECT_EQ(qw::data_dir(), temp_.path() / "home" / ".config" / "Quenlo Whisper");
}

TEST_F(Environment, DataFolderIsCreatedPrivateAndRecreatedAfterDeletion)
{
    ::setenv("APPDATA", (temp_.path() / "a" / "b").c_str(), 1);
    // data_dir creates both missing levels a and b; only the last folder's mode is checked.
    fs::path folder = qw::data_dir();
    ASSERT_TRUE(fs::is_directory(folder));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // 0700 regardless of the process umask: the owner may read, write and enter, nobody else may.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The whole chain under a is removed; the next call creates it again and returns the same
    // path.
    fs::remove_all(temp_.path() / "a");
    EXPECT_EQ(qw::data_dir(), folder);
    EXPECT_TRUE(fs::is_directory(folder));
}

// The mode in octal as ls shows it ("600"); "none" when the entry is missing.
std::string mode_of(const fs::path& path)
{
    struct stat info {};
    // lstat, so a link reports its own mode rather than its target's.
    if (::lstat(path.c_str(), &info) != 0)
        return "none";
    char text[8];
    // The 07777 mask keeps the setuid, setgid and sticky bits; %o prints without a leading zero,
    // so 0600 becomes "600", and eight bytes fit the longest result "7777" with its terminator.
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// The umask of this process for one case; the old one comes back at the end.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// What the application writes into its data folder, and the file that must be its owner's only.
struct PrivateFileCase {
    const char* name;
    // Receives the case's data folder; the data_dir side of the application is reached only
    // through the calls made inside.
    std::function<void(const fs::path& folder)> write;
    const char* file;
};

const std::vector<PrivateFileCase> PRIVATE_FILES = {
    {"settings", [](const fs::path&) { qw::save_settings(DEFAULTS); }, "einstellungen.json"},
    {"temporary settings file left by a failed move",
     [](const fs::path& folder) {
         // The folder in the settings file's place makes the move fail, so the temporary file
         // stays behind to be checked.
         fs::create_directories(folder / "einstellungen.json" / "blocker");
         qw::save_settings(DEFAULTS);
     },
     "einstellungen.json.tmp"},
    {"log", [](const fs::path&) { qw::log_line("Zeile"); }, "quenlo-whisper.log"},
    {"rotated log",
     [](const fs::path& folder) {
         // The first line creates the log; then LOG_ROTATE_BYTES + 1 bytes appended behind its
         // back push it past the limit, so the next log_line moves it to the .alt name. An ASSERT
         // inside this lambda returns only from the lambda, which is why the caller checks
         // HasFatalFailure.
         qw::log_line("erste Zeile");
         std::FILE* log = std::fopen((folder / "quenlo-whisper.log").c_str(), "ab");
         ASSERT_NE(log, nullptr);
         const std::string filler(qw::LOG_ROTATE_BYTES + 1, 'x');
         std::fwrite(filler.data(), 1, filler.size(), log);
         std::fclose(log);
         qw::log_line("nach dem Wechsel");
     },
     "quenlo-whisper.log.alt"},
};

TEST_F(Environment, DataFolderAndTheApplicationsFilesAreTheOwnersOnlyWhateverTheUmask)
{
    // 0: every right the program asks for; 0277: one that would take the owner's own rights too.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        // to_string prints the mask in decimal: 022 shows as "18" and 0277 as "191".
        SCOPED_TRACE("umask " + std::to_string(mask));
        for (const PrivateFileCase& test : PRIVATE_FILES) {
            SCOPED_TRACE(test.name);
            // A fresh TempDir per case, so files from one case never count for the next.
            qw::test::TempDir appdata;
            ::setenv("APPDATA", appdata.path().c_str(), 1);
            const fs::path folder = appdata.path() / "Quenlo Whisper";
            {
                // The umask applies only inside this block; the checks afterwards run under the
                // process's own mask again.
                ScopedUmask umask(mask);
                // Creates the data folder before the case writes into it.
                qw::load_settings();
                test.write(folder);
            }
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(mode_of(folder), "700");
            ASSERT_TRUE(fs::exists(folder / test.file));
            for (const fs::path& entry : qw::test::folder_entries(folder)) {
                // symlink_status, so a link in the folder is judged as a link and not by the file
                // it points to.
                if (fs::is_regular_file(fs::symlink_status(entry)))
                    EXPECT_EQ(mode_of(entry), "600") << entry.filename();
            }
            // Nothing else changed: the application reads back what it wrote.
            qw::log_line("danach");
            // A log line carries "] " before its message, which the search relies on.
            EXPECT_NE(read_file(folder / "quenlo-whisper.log").find("] danach\n"), std::string::npos);
        }
    }
    // A normal save and load afterwards, in the test's own folder (each case's is gone).
    ::setenv("APPDATA", temp_.path().c_str(), 1);
    qw::save_settings(cfg("alt_rechts", "de", true, true));
    EXPECT_EQ(qw::load_settings().taste, "alt_rechts");
}

TEST_F(Environment, EarlierVersionsFolderAndFilesAreClosedToOthersAtStart)
{
    ::setenv("APPDATA", temp_.path().c_str(), 1);
    const fs::path folder = temp_.path() / "Quenlo Whisper";
    fs::create_directories(folder / "modell");
    const fs::path outside = temp_.path() / "woanders.txt";
    write_file(outside, "fremd");
    // As an earlier version left them under the usual umask, and a file the user made read-only.
    struct Left {
        const char* name;
        mode_t mode;
        const char* tightened;
    };
    const std::vector<Left> files = {
        {"einstellungen.json", 0644, "600"},     {"einstellungen.json.tmp", 0644, "600"},
        {"einstellungen.json.defekt", 0664, "600"}, {"quenlo-whisper.log", 0644, "600"},
        {"quenlo-whisper.log.alt", 0644, "600"}, {"claude-key.dat", 0640, "600"},
        {"schreibgeschuetzt.txt", 0444, "400"},
    };
    for (const auto& [name, mode, tightened] : files) {
        // Only the settings file gets readable JSON, so the later load can prove that the same
        // file is still read.
        write_file(folder / name, name == std::string("einstellungen.json") ? R"({"taste":"alt_rechts"})" : "alt");
        ::chmod((folder / name).c_str(), mode);
    }
    ::chmod(outside.c_str(), 0644);
    // A link to a file outside the folder, whose 0644 must survive the tightening.
    fs::create_symlink(outside, folder / "verweis");
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "modell").c_str(), 0755);

    // Runs on a folder that already exists with loose modes; a failure carries its reason in
    // error().
    const auto secured = qw::secure_data_folder();
    ASSERT_TRUE(secured) << secured.error();

    EXPECT_EQ(mode_of(folder), "700");
    for (const auto& [name, mode, tightened] : files)
        EXPECT_EQ(mode_of(folder / name), tightened) << name;
    EXPECT_EQ(mode_of(outside), "644") << "a link is not followed";
    EXPECT_EQ(mode_of(folder / "modell"), "755") << "the model's folder is left alone";

    // The files are the same files: a normal start reads and writes them.
    EXPECT_EQ(qw::load_settings().taste, "alt_rechts");
    qw::save_settings(cfg("shift_rechts", "de", true, true));
    EXPECT_EQ(qw::load_settings().taste, "shift_rechts");
    qw::log_line("weiter");
    // The log still starts with its old contents: the new line was appended, not written over the
    // file.
    EXPECT_EQ(read_file(folder / "quenlo-whisper.log").substr(0, 3), "alt");
    EXPECT_EQ(mode_of(folder / "einstellungen.json"), "600");
}

// What another user (uid 65534) made where this user's data folder goes, or placed in it: the
// start is refused before anything is written, the application's writes do not reach those files,
// and nothing of theirs changes. Once it is gone a normal start runs.
struct ForeignCase {
    const char* name;
    // Prepares the data folder `folder`; returns the other user's entries that must stay as they are.
    std::function<std::vector<fs::path>(const fs::path& folder, const fs::path& elsewhere)> prepare;
    // Compared with ends_with, because the text before it contains the folder path.
    const char* refusal;  // what the start says (the part after the path)
};

// A file of the other user, writable by everybody, as the attack left them.
fs::path foreign_file(const fs::path& path)
{
    // The chown result is discarded: when the process cannot give files away the file keeps its
    // current owner, and only the 0666 mode remains.
    write_file(path, "fremd");
    ::chmod(path.c_str(), 0666);
    (void)::chown(path.c_str(), 65534, 65534);
    return path;
}

const std::vector<ForeignCase> FOREIGN_CASES = {
    {"a folder of another user, open to all, with their files",
     [](const fs::path& folder, const fs::path&) {
         // The other user's folder is open to everybody and holds their own files under the
         // application's file names.
         fs::create_directories(folder);
         std::vector<fs::path> theirs;
         for (const char* name : {"quenlo-whisper.log", "einstellungen.json", "claude-key.dat"})
             theirs.push_back(foreign_file(folder / name));
         ::chmod(folder.c_str(), 0777);
         (void)::chown(folder.c_str(), 65534, 65534);
         // The folder itself is among the entries whose owner, mode and content must not change.
         theirs.push_back(folder);
         return theirs;
     },
     " gehört einem anderen Benutzer"},
    {"a file of another user in this user's folder",
     [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         return std::vector<fs::path>{foreign_file(folder / "quenlo-whisper.log")};
     },
     " gehört einem anderen Benutzer"},
    {"the data folder a link to another user's folder",
     [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         const fs::path log = foreign_file(elsewhere / "quenlo-whisper.log");
         ::chmod(elsewhere.c_str(), 0777);
         (void)::chown(elsewhere.c_str(), 65534, 65534);
         fs::create_directories(folder.parent_path());
         // The data folder's path is a link to the other user's folder, so any write there would
         // land in their files.
         fs::create_directory_symlink(elsewhere, folder);
         return std::vector<fs::path>{log, elsewhere};
     },
     " gehört einem anderen Benutzer"},
};

TEST_F(Environment, DataFolderOfAnotherUserIsRefusedAndLeftAlone)
{
    for (const ForeignCase& test : FOREIGN_CASES) {
        SCOPED_TRACE(test.name);
        qw::test::TempDir appdata;
        ::setenv("APPDATA", appdata.path().c_str(), 1);
        const fs::path folder = appdata.path() / "Quenlo Whisper";
        // prepare returns the entries to watch; an empty list would make the comparison below
        // prove nothing.
        const std::vector<fs::path> theirs = test.prepare(folder, appdata.path() / "fremd");
        ASSERT_FALSE(theirs.empty());
        struct Was {
            uid_t owner;
            std::string mode;
            std::string content;
        };
        auto now = [](const fs::path& path) {
            // lstat, so for the link case the recorded owner and mode are those of the link
            // itself.
            struct stat info {};
            (void)::lstat(path.c_str(), &info);
            // Only regular files have content to compare; folders and links record an empty
            // string.
            return Was{info.st_uid, mode_of(path), fs::is_regular_file(path) ? read_file(path) : ""};
        };
        std::vector<Was> before;
        for (const fs::path& path : theirs)
            before.push_back(now(path));

        const auto secured = qw::secure_data_folder();
        // The refusal must be reported before anything is written.
        ASSERT_FALSE(secured) << "the start went on";
        EXPECT_TRUE(secured.error().ends_with(test.refusal)) << secured.error();
        EXPECT_NE(secured.error().find(folder.string()), std::string::npos) << secured.error();
        // A line logged anyway does not go into their files.
        qw::log_line("geheim");
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            const Was after = now(theirs[i]);
            EXPECT_EQ(after.owner, before[i].owner) << theirs[i];
            EXPECT_EQ(after.mode, before[i].mode) << theirs[i];
            EXPECT_EQ(after.content, before[i].content) << theirs[i];
        }

        // Without what the other user left, the start goes on and the files are this user's.
        std::error_code ignored;
        // The error_code overloads do not throw when nothing is there; remove_all on a link
        // removes the link, not its target.
        fs::remove_all(folder, ignored);
        fs::remove(folder, ignored);
        // With the other user's entries gone, the same call now succeeds and a full save, load and
        // log cycle follows.
        const auto normal = qw::secure_data_folder();
        ASSERT_TRUE(normal) << normal.error();
        qw::save_settings(cfg("alt_rechts", "de", true, true));
        EXPECT_EQ(qw::load_settings().taste, "alt_rechts");
        qw::log_line("weiter");
        EXPECT_NE(read_file(folder / "quenlo-whisper.log").find("] weiter\n"), std::string::npos);
        EXPECT_EQ(mode_of(folder), "700");
    }
}

// The application's files are opened only as this user's own files: a link in their place (left
// by an earlier mistake, or by a tool) does not lead the writes elsewhere.
TEST_F(Environment, LinkInPlaceOfAFileIsNotWrittenThrough)
{
    ::setenv("APPDATA", temp_.path().c_str(), 1);
    // data_dir creates the folder, so the links can be placed in it.
    const fs::path folder = qw::data_dir();
    const fs::path target = temp_.path() / "ziel.txt";
    write_file(target, "unberührt");
    // Both the log and the temporary settings file are replaced by links to one outside file.
    fs::create_symlink(target, folder / "quenlo-whisper.log");
    fs::create_symlink(target, folder / "einstellungen.json.tmp");
    qw::log_line("geheim");
    qw::save_settings(cfg("alt_rechts", "de", true, true));
    // Neither the log line nor the save reached the target through the links.
    EXPECT_EQ(read_file(target), "unberührt");
    // The link under the log's name is still there: the log was not written by replacing it.
    EXPECT_TRUE(fs::is_symlink(folder / "quenlo-whisper.log"));
}

TEST_F(Environment, AutostartFollowsTheDesktopEntry)
{
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
    // Without XDG_CONFIG_HOME, the autostart entry is looked up under HOME/.config/autostart.
    fs::path entry = temp_.path() / "home" / ".config" / "autostart" / "quenlo-whisper.desktop";
    EXPECT_FALSE(qw::autostart_enabled());

    fs::create_directories(entry.parent_path());
    // An entry that starts another copy of the program still counts.
    write_file(entry, "[Desktop Entry]\nType=Application\nExec=\"/elsewhere/quenlo-whisper\" --autostart\n");
    EXPECT_TRUE(qw::autostart_enabled());

    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "xdg").c_str(), 1);
    // Setting XDG_CONFIG_HOME moves the lookup to its autostart folder, where nothing exists yet,
    // although the entry under HOME is still present.
    EXPECT_FALSE(qw::autostart_enabled());
    // A folder carrying the entry's file name is not counted as an entry.
    fs::create_directories(temp_.path() / "xdg" / "autostart" / "quenlo-whisper.desktop");  // a folder is no entry
    EXPECT_FALSE(qw::autostart_enabled());
}

}  // namespace
