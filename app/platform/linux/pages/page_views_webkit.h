// The web views of the pages: where their pages come from, the web process they share and what
// a page may do in them. UI thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace qw::platform {

// A new view for a page, talking to the backend through the content manager, in the web process
// the pages share. Pages in it load only the embedded pages and open no windows.
WebKitWebView* new_page_view(WebKitUserContentManager* content);

}  // namespace qw::platform
