// When a page window has lost the focus: its handler hears FocusLost only for a loss the user
// would call one. A focus-out counts when it belongs to the window's current showing, that
// showing has had the focus, and a moment later the window has not got it back: the toolkit
// does not call it active, or, when a list of its page was open, the X server's focus is
// outside it once the list has closed. UI thread only.
#pragma once

#include "platform/linux/pages/page_window.h"

namespace qw::platform {

// Follows the window's focus and its page's option lists; once its widgets exist.
void watch_focus(PageWindow& window);

// Starts a new showing of the window; a loss reported later for an earlier one is no loss. Call
// before the window is shown.
void begin_showing(PageWindow& window);

}  // namespace qw::platform
