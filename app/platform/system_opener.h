// Opening addresses with the desktop's default handlers. Any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qw::platform {

// Opens a web, mail or telephone address (schemes http, https, mailto, tel) with its default
// handler. Any other address is refused. True when a handler was started.
bool open_url(std::string_view url);

// Opens the desktop's sound settings (where the microphone is chosen and allowed), with the
// first settings program of the desktops we know that is installed and starts. When none does,
// the error names every program tried and why it did not open.
[[nodiscard]] std::expected<void, std::string> open_sound_settings();

}  // namespace qw::platform
