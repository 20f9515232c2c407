// A child's output files under the temporary folder: gone with the child after a passing test,
// kept (and named in the failure) after a failing one. The failing case runs in a child
// process (this program again), so its failure stays there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path output_folder_of(pid_t pid)
{
    return fs::temp_directory_path() / ("qw-test-output-" + std::to_string(pid));
}

TEST(ChildOutput, IsRemovedWithTheChildOfAPassingTest)
{
    {
        qw::test::Child first({"sh", "-c", "echo out; echo err >&2"});
        qw::test::Child second({"sh", "-c", "echo second"});
        ASSERT_EQ(first.wait(), 0);
        ASSERT_EQ(second.wait(), 0);
        EXPECT_EQ(first.stdout_text(), "out\n");
        EXPECT_EQ(first.stderr_text(), "err\n");
        EXPECT_TRUE(fs::exists(output_folder_of(::getpid())));
    }
    EXPECT_FALSE(fs::exists(output_folder_of(::getpid())));

    // A command run to its end leaves nothing either.
    EXPECT_EQ(qw::test::run({"true"}), 0);
    EXPECT_FALSE(fs::exists(output_folder_of(::getpid())));
}

TEST(ChildOutputHelper, FailsWithAChildRunning)
{
    if (std::getenv("QW_FAIL_WITH_CHILD") == nullptr)
        GTEST_SKIP() << "runs only as a child of the test below";
    qw::test::Child child({"sh", "-c", "echo what the failure needs"});
    ASSERT_EQ(child.wait(), 0);
    ADD_FAILURE() << "failing on purpose";
}

TEST(ChildOutput, IsKeptForAFailingTestAndTheFailureSaysWhere)
{
    qw::test::Child::Options options;
    options.env["QW_FAIL_WITH_CHILD"] = "1";
    qw::test::Child helper({qw::test::this_program(),
                            "--gtest_filter=ChildOutputHelper.FailsWithAChildRunning"},
                           options);
    ASSERT_EQ(helper.wait(), 1) << helper.stdout_text();
    const std::string report = helper.stdout_text();
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(report, kept, std::regex("output of sh kept in (\\S+\\.out) and (\\S+\\.err)")))
        << report;
    const fs::path out = kept[1].str();
    const fs::path folder = out.parent_path();
    EXPECT_EQ(folder, output_folder_of(helper.pid()));
    EXPECT_EQ(qw::test::read_file(out), "what the failure needs\n");
    EXPECT_TRUE(fs::exists(folder / kept[2].str()));
    std::error_code ignored;
    fs::remove_all(folder, ignored);  // what this test made the helper keep
}

// Programs started by name come from the list scripts/setup installs and checks; one outside it
// would pass only on a machine that happens to have it.
TEST(ChildPrograms, OnlyListedProgramsStartByName)
{
    const struct {
        std::vector<std::string> argv;
        bool starts;
    } cases[] = {
        {{"true"}, true},
        {{"/bin/true"}, true},
        {{"setpriv", "--pdeathsig", "KILL", "--", "true"}, true},
        {{"qw-not-a-listed-program"}, false},
        {{"xeyes"}, false},
        {{"pavucontrol"}, false},  // only ever started when the user's desktop has it
        {{"setpriv", "--pdeathsig", "KILL", "--", "xeyes"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        if (c.starts) {
            qw::test::Child child(c.argv);
            EXPECT_EQ(child.wait(), 0) << child.stderr_text();
        } else {
            EXPECT_THROW(qw::test::Child child(c.argv), std::logic_error);
        }
    }
}

}  // namespace
