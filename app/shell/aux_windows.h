// The two dialog windows, "apikey" and "ueber": created on first use, hidden on close, shown
// again as they were left. UI thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/page_windows.h"

namespace qw {

// Shows the window (un-minimised and focused) or creates it.
void open_aux_window(std::string_view label, std::string_view page, double width, double height);

// A close request hides the window instead of closing it.
void on_aux_window_event(const std::string& label, platform::WindowEvent& event);

}  // namespace qw
