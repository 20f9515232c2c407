// The claim on the temporary folder: the files of engines whose lock nobody holds any more go, the
// files of engines that hold their lock stay, and so does everything no engine named. Engines are
// played by lock files this test holds or lets go (a lock is taken per opened file, so one
// process can hold one against another open of the same file); the engine program itself is
// killed during a conversion in the life-cycle tests.
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_harness.h"
#include "conversion/temporary_folder.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

TEST(TemporaryFolder, EngineFileNamesAreTheUploadAndItsConversion) {
    const struct {
        std::string name;
        bool engines;
    } cases[] = {
        {"whisper-server-123-20240611-093000-0.wav", true},
        {"whisper-server-123-20240611-093000-1000000000.wav", true},
        {"whisper-server-123-20240611-093000-42.wav_temp.wav", true},
        {"whisper-server-1234-20240611-093000-42.wav", false},  // another process
        {"whisper-server-12-20240611-093000-42.wav", false},
        {"whisper-server-20240611-093000-42.wav", false},  // no process
        {"whisper-server-123-20240611-093000-42.wav.part", false},
        {"whisper-server-123-20240611-093000-.wav", false},
        {"whisper-server-123-2024061-093000-42.wav", false},
        {"whisper-server-123-20240611-09300a-42.wav", false},
        {"whisper-server-123.lock", false},
        {"whisper-server-123-notes.txt", false},
        {"secret.wav", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_engine_file_name(c.name, "123"), c.engines) << c.name;
    }
    EXPECT_FALSE(is_engine_file_name("whisper-server--20240611-093000-42.wav", ""));

    const struct {
        std::string name;
        bool engines;
    } folders[] = {
        {"whisper-server-123-aZ09xy", true},
        {"whisper-server-123-aZ09x", false},
        {"whisper-server-123-aZ09xyz", false},
        {"whisper-server-123-aZ.9xy", false},
        {"whisper-server-1234-aZ09xy", false},  // another process
        {"whisper-server-123-20240611-093000-42.wav", false},
    };
    for (const auto& c : folders) {
        EXPECT_EQ(is_engine_folder_name(c.name, "123"), c.engines) << c.name;
    }
}

// A lock file of the process `pid` that this test holds, as a running engine does.
class HeldLock {
public:
    HeldLock(const fs::path& folder, const std::string& pid)
        : fd_(::open((folder / ("whisper-server-" + pid + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

TEST(TemporaryFolder, ClaimRemovesOnlyTheFilesOfEnginesThatEnded) {
    TempDir tmp;
    const std::vector<std::string> dead = {"whisper-server-111.lock", "whisper-server-111-20240611-093000-5.wav",
                                           "whisper-server-111-20240611-093000-5.wav_temp.wav",
                                           "whisper-server-111-20240611-093100-6.wav"};
    const std::vector<std::string> alive = {"whisper-server-222.lock", "whisper-server-222-20240611-093000-7.wav",
                                            "whisper-server-222-20240611-093000-7.wav_temp.wav"};
    const std::vector<std::string> foreign = {
        "notes.txt",
        "whisper-server-20240611-093000-8.wav",       // named as engines named their files before
        "whisper-server-333-20240611-093000-9.wav",   // an engine with no lock file: not known to have ended
        "whisper-server-111-20240611-093000-5.flac",  // not a name the engine gives
        "whisper-server-111.lock.old",
    };
    for (const auto& names : {dead, alive, foreign}) {
        for (const std::string& name : names) {
            write_file(tmp / name, "x");
        }
    }
    fs::create_directories(tmp / "whisper-server-111-20240611-093000-10.wav");  // a folder, not the engine's
    // Private folders: the ended engine's goes with its files; the running engine's stays, and so
    // does a folder named like one that others may enter (not made by an engine).
    const auto private_folder = [&](const std::string& name, fs::perms perms, const std::vector<std::string>& files) {
        fs::create_directories(tmp / name);
        for (const std::string& file : files) {
            write_file(tmp / name / file, "x");
        }
        fs::permissions(tmp / name, perms);
    };
    private_folder("whisper-server-111-a1B2c3", fs::perms::owner_all,
                   {"whisper-server-111-20240611-093200-11.wav", "whisper-server-111-20240611-093200-11.wav_temp.wav"});
    private_folder("whisper-server-222-d4E5f6", fs::perms::owner_all, {"whisper-server-222-20240611-093200-12.wav"});
    private_folder("whisper-server-111-g7H8i9", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                   {"whisper-server-111-20240611-093200-13.wav"});
    const HeldLock running(tmp.path(), "222");

    auto claim = claim_temporary_folder(tmp.path().string());
    ASSERT_TRUE(claim) << claim.error();

    std::vector<std::string> expected = alive;
    expected.insert(expected.end(), foreign.begin(), foreign.end());
    expected.push_back("whisper-server-111-20240611-093000-10.wav");
    expected.push_back("whisper-server-222-d4E5f6");
    expected.push_back("whisper-server-111-g7H8i9");
    expected.push_back(temporary_file_prefix() + ".lock");
    std::sort(expected.begin(), expected.end());
    // This claim's own private folder: made now, closed to others, empty.
    std::vector<std::string> names = folder_names(tmp.path());
    const std::string pid = std::to_string(::getpid());
    const auto own = std::find_if(names.begin(), names.end(),
                                  [&](const std::string& name) { return is_engine_folder_name(name, pid); });
    ASSERT_NE(own, names.end());
    const std::string own_folder = *own;
    names.erase(own);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(fs::status(tmp / own_folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(folder_names(tmp / own_folder), std::vector<std::string>{});
    EXPECT_EQ(folder_names(tmp / "whisper-server-222-d4E5f6"),
              std::vector<std::string>{"whisper-server-222-20240611-093200-12.wav"});
    EXPECT_EQ(folder_names(tmp / "whisper-server-111-g7H8i9"),
              std::vector<std::string>{"whisper-server-111-20240611-093200-13.wav"});

    // Released, its lock file goes; until then it keeps this engine's files from the next claim.
    auto second = claim_temporary_folder(tmp.path().string());
    ASSERT_FALSE(second) << "two claims of one process";
    claim = std::unexpected(std::string("released"));
    EXPECT_FALSE(fs::exists(tmp / (temporary_file_prefix() + ".lock")));
    EXPECT_FALSE(fs::exists(tmp / own_folder));
}

TEST(TemporaryFolder, AFolderThatCannotBeReadIsNoClaim) {
    TempDir tmp;
    const auto claim = claim_temporary_folder((tmp / "missing").string());
    ASSERT_FALSE(claim);
    EXPECT_FALSE(claim.error().empty());
}

}  // namespace
