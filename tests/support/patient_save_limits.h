// Clipboard save limits for the tests of what is saved and what comes back.
#pragma once

#include "platform/clipboard.h"
#include "test_support.h"

namespace qw::test {

// The default limits give the clipboard's owner 2 s per answer, after which the save goes on
// without saving, as a paste must (the default has its own tests). On a busy machine, or under a
// sanitizer, the helper that owns the clipboard in a test answers later than that; these limits
// give it all the time a wait in the tests has.
inline platform::ClipboardSaveLimits patient_save_limits()
{
    platform::ClipboardSaveLimits limits;
    limits.targets_timeout = patience;
    limits.data_timeout = patience;
    return limits;
}

}  // namespace qw::test
