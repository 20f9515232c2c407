// The meeting recorder's life cycle: "aus" -> "laeuft" -> "schreibt" -> "aus".
#pragma once

#include <string_view>

namespace qw {

enum class MeetingState { Aus, Laeuft, Schreibt };

// The fixed texts the panel and the log use.
constexpr std::string_view meeting_state_text(MeetingState state)
{
    switch (state) {
    case MeetingState::Aus: return "aus";
    case MeetingState::Laeuft: return "laeuft";
    case MeetingState::Schreibt: return "schreibt";
    }
    return "aus";
}

}  // namespace qw
