// A page window's size, place and input shape. UI thread only.
#pragma once

#include "platform/linux/pages/page_window.h"

namespace qw::platform {

// A window that must not be resized gets its size as both its smallest and its largest.
void fix_size(PageWindow& window, int width, int height);

// Clicks pass through a window that ignores the mouse; once it is realized.
void apply_input_shape(PageWindow& window);

}  // namespace qw::platform
