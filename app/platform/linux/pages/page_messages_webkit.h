// The messages between a page and the backend: the page's command calls and the scripts the
// backend runs in the page. UI thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/linux/pages/page_window.h"

namespace qw::platform {

// A content manager of the window's own, whose page calls the command handler as this window,
// with the page-side command function and then the window's initialisation script injected
// before the page's own scripts. The window outlives the manager's use. A new reference.
WebKitUserContentManager* new_page_messages(PageWindow& window, const std::string& init_script);

}  // namespace qw::platform
