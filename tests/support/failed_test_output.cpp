// Linked into every GoogleTest program of the project: tells the support code whether the
// running test has failed, so a child's output is kept exactly where a failure may need it.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const bool installed = [] {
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
