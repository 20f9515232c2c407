// A test program whose environment could not be set up (a desktop that did not start) fails
// each of its tests. GoogleTest alone would only skip them, and ctest counts a skipped test as no
// failure. The failing set-up runs in a child process (this program again).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct EnvironmentFailingOnRequest : ::testing::Environment {
    void SetUp() override
    {
        if (std::getenv("QW_FAIL_ENVIRONMENT") != nullptr)
            FAIL() << "set-up failing on purpose";
    }
};
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new EnvironmentFailingOnRequest);

TEST(FailedEnvironmentHelper, PassesWhenItRuns)
{
    if (std::getenv("QW_FAIL_ENVIRONMENT") == nullptr)
        GTEST_SKIP() << "runs only as a child of the test below";
}

TEST(FailedEnvironment, FailsTheTestsGoogleTestWouldSkip)
{
    qw::test::Child::Options options;
    options.env["QW_FAIL_ENVIRONMENT"] = "1";
    qw::test::Child helper({qw::test::this_program(),
                            "--gtest_filter=FailedEnvironmentHelper.PassesWhenItRuns"},
                           options);
    ASSERT_EQ(helper.wait(), 1) << helper.stdout_text();
    const std::string report = helper.stdout_text();
    EXPECT_NE(report.find("set-up failing on purpose"), std::string::npos) << report;
    EXPECT_NE(report.find("[  FAILED  ] FailedEnvironmentHelper.PassesWhenItRuns"), std::string::npos) << report;
    EXPECT_EQ(report.find("[  SKIPPED ]"), std::string::npos) << "ctest would count it as skipped\n" << report;
}

}  // namespace
