// The one JSON object the panel page draws itself from: status card, switches, key and
// language choice, meeting card, history and version. Built from AppState on every refresh.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.h"

namespace qw {

// What the state is made of, copied out of AppState under the locks.
struct PanelInputs {
    Cfg settings;
    EngineStatus engine;
    MeetingState meeting = MeetingState::Aus;
    std::chrono::seconds meeting_elapsed{0};  // of a running meeting
    bool recording = false;
    bool busy = false;
    bool microphone_error = false;
    bool has_api_key = false;
    std::string today;      // "%Y-%m-%d"
    std::string yesterday;  // the local date 86,400 s ago
};

// The fourteen keys of the panel state (objects keep their keys in byte order).
[[nodiscard]] nlohmann::json panel_state_from(const PanelInputs& inputs);

// Gathers the inputs from the record and builds the state. Lock order: the settings lock alone
// first; then the engine-status lock held to the end, taking the meeting-state lock, the
// recorders' capture locks and the API-key lock briefly one at a time inside it.
[[nodiscard]] nlohmann::json build_panel_state(AppState& state);

// Compact text of a state: the same state always gives the same text.
[[nodiscard]] std::string panel_state_text(const nlohmann::json& state);

// "Heute", "Gestern", "07.03." or "" for a history entry's date.
[[nodiscard]] std::string day_label(std::string_view datum, std::string_view today, std::string_view yesterday);

}  // namespace qw
