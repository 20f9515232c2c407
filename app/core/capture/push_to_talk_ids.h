// The ids of the push-to-talk key table, for readers that only need to know whether an id is
// valid (the settings reader). The table itself, with keys and texts, lives with the key poller.
#pragma once

#include <array>
#include <string_view>

namespace qw {

inline constexpr std::array<std::string_view, 4> PUSH_TO_TALK_KEY_IDS = {
    "control_rechts", "control_links", "shift_rechts", "alt_rechts"};

// Exact, case-sensitive comparison with the table's ids.
constexpr bool is_push_to_talk_key_id(std::string_view id)
{
    for (std::string_view known : PUSH_TO_TALK_KEY_IDS)
        if (known == id)
            return true;
    return false;
}

}  // namespace qw
