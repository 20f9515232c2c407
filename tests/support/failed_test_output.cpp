// Linked into every GoogleTest program of the project: tells the support code whether the
// running test has failed, so a child's output is kept exactly where a failure may need it.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A failure while setting up the program's environment (a desktop that did not start) makes
// GoogleTest skip every test, and ctest counts a skipped test as no failure. Each test of such a
// run fails instead (its result then lists it as failed, not skipped).
class FailTestsOfAFailedEnvironment : public ::testing::EmptyTestEventListener {
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& unit_test) override
    {
        environment_failed_ = unit_test.ad_hoc_test_result().Failed();
    }
    void OnTestStart(const ::testing::TestInfo&) override
    {
        if (environment_failed_)
            ADD_FAILURE() << "the test program's environment was not set up (see the failure above the first test)";
    }
    bool environment_failed_ = false;
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailTestsOfAFailedEnvironment);
    qw::test::set_test_failure_hooks(
        [] {
            const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
            return test != nullptr && test->result()->Failed();
        },
        // The test has failed already; this only adds where to look.
        [](const std::string& note) { ADD_FAILURE() << note; });
    return true;
}();

}  // namespace
