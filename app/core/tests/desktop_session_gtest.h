// The private desktop of desktop_session.h in a test program: a failed set-up fails the test
// that asked for it, and the servers are stopped after the last test.
#pragma once

#include <gtest/gtest.h>

#include "desktop_session.h"

namespace qw::e2e {

// The session, or null after reporting why it could not be set up. The worker steps are taken
// by the call that sets the session up (unset: the real ones).
inline DesktopSession* session_for_test(std::optional<WorkerServices> services = std::nullopt)
{
    DesktopSession& session = DesktopSession::get(std::move(services));
    if (!session.error.empty()) {
        ADD_FAILURE() << session.error;
        return nullptr;
    }
    return &session;
}

struct EndSessionAfterLastTest : ::testing::Environment {
    void TearDown() override { DesktopSession::end(); }
};
inline ::testing::Environment* const end_session_after_last_test =
    ::testing::AddGlobalTestEnvironment(new EndSessionAfterLastTest);

}  // namespace qw::e2e
