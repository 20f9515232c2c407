// Checks of a clipboard save against its own record: the limits it used, where it waited to and
// why it stopped, as its clock saw it. A test that lets the owner answer on a busy machine cannot
// know whether the answers came in time, but the record says so, and what must follow from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "clipboard_probe.h"
#include "platform/clipboard.h"

namespace qw::test {

// The limits the paste ships with, written out: the owner gets 2 s for its list of targets and
// 2 s for each target; a target is kept from 1 byte to one byte less than 256 MiB.
inline platform::ClipboardSaveLimits shipped_save_limits()
{
    platform::ClipboardSaveLimits limits;
    limits.min_bytes = 1;
    limits.max_bytes = 268'435'455;
    limits.targets_timeout = std::chrono::milliseconds(2000);
    limits.data_timeout = std::chrono::milliseconds(2000);
    return limits;
}

// The save used these limits: each wait's deadline lies exactly its limit after the wait began,
// every wait before the last was answered, and a save that gave up did so at its last wait,
// once that wait's deadline had passed.
inline ::testing::AssertionResult waited_as_limited(const platform::ClipboardSaveRecord& record,
                                                    const platform::ClipboardSaveLimits& limits)
{
    const auto& used = record.limits;
    if (used.min_bytes != limits.min_bytes || used.max_bytes != limits.max_bytes ||
        used.targets_timeout != limits.targets_timeout || used.data_timeout != limits.data_timeout)
        return ::testing::AssertionFailure()
               << "the save used " << used.targets_timeout.count() << " ms / " << used.data_timeout.count() << " ms / "
               << used.min_bytes << ".." << used.max_bytes << " bytes instead of " << limits.targets_timeout.count()
               << " ms / " << limits.data_timeout.count() << " ms / " << limits.min_bytes << ".." << limits.max_bytes;
    if (record.waits.empty() || !record.waits.front().target.empty())
        return ::testing::AssertionFailure() << "the save did not begin by waiting for the list of targets";
    for (std::size_t i = 0; i < record.waits.size(); ++i) {
        const platform::ClipboardWait& wait = record.waits[i];
        const auto limit = i == 0 ? limits.targets_timeout : limits.data_timeout;
        if (wait.deadline - wait.waited_from != limit)
            return ::testing::AssertionFailure()
                   << "the wait for '" << wait.target << "' had a deadline "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(wait.deadline - wait.waited_from).count()
                   << " ms after it began, not " << limit.count() << " ms";
        const bool last = i + 1 == record.waits.size();
        if (!wait.answered && !last)
            return ::testing::AssertionFailure() << "the save went on after the wait for '" << wait.target << "' gave up";
        if (!wait.answered && wait.ended < wait.deadline)
            return ::testing::AssertionFailure() << "the wait for '" << wait.target << "' gave up before its deadline";
    }
    if (record.gave_up == record.waits.back().answered)
        return ::testing::AssertionFailure() << "the save says it " << (record.gave_up ? "gave up" : "got every answer")
                                             << " but its last wait " << (record.gave_up ? "was" : "was not")
                                             << " answered";
    return ::testing::AssertionSuccess();
}

// The record of the save that began at or after `since`, or a failure when no save has.
inline std::optional<platform::ClipboardSaveRecord> save_since(std::chrono::steady_clock::time_point since)
{
    auto record = platform::last_clipboard_save();
    if (!record || record->waits.empty() || record->waits.front().waited_from < since)
        return std::nullopt;
    return record;
}

// After a paste whose save left this record, the clipboard holds what was saved: every offered
// target the owner answered in time comes back as offered, the others do not; with none, the
// pasted text stays.
inline ::testing::AssertionResult holds_what_was_saved(
    const platform::ClipboardSaveRecord& record, const ClipboardTargets& offered, const std::string& pasted,
    const std::function<std::optional<std::string>(const std::string&)>& read)
{
    const auto answered = [&](const std::string& target) {
        return std::any_of(record.waits.begin(), record.waits.end(),
                           [&](const platform::ClipboardWait& wait) { return wait.answered && wait.target == target; });
    };
    const bool any = std::any_of(offered.begin(), offered.end(), [&](const auto& target) { return answered(target.first); });
    if (!any) {
        if (read("UTF8_STRING") != pasted)
            return ::testing::AssertionFailure() << "nothing was saved, yet the pasted text is not on the clipboard";
        return ::testing::AssertionSuccess();
    }
    for (const auto& [target, bytes] : offered) {
        const auto now = read(target);
        if (answered(target) && now != bytes)
            return ::testing::AssertionFailure() << "'" << target << "' was saved but did not come back";
        if (!answered(target) && now.has_value())
            return ::testing::AssertionFailure() << "'" << target << "' was not saved but is on the clipboard";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qw::test
