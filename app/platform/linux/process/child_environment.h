// The environment of the programs this application starts (the engine, a restarted
// application, the sound settings, the handlers of addresses and files): its own, without what
// it set only for the web engine's page processes. Those draw the pages on the processor; every
// other program draws as it would without us.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace qw::platform {

// The variable prepare_page_drawing added to the process environment; nullptr when it added
// none (the user had set it already: then it is theirs and every child keeps it).
[[nodiscard]] const char* page_drawing_variable();

// "NAME=value" entries of the process environment without the page-drawing variable. Made
// before a fork: after it only async-signal-safe calls may run.
[[nodiscard]] std::vector<std::string> child_environment();

// The same as a null-terminated array for exec and g_spawn: pointers into `entries`.
[[nodiscard]] std::vector<char*> environment_pointers(std::vector<std::string>& entries);

// A launch context for GIO's default handlers that leaves the variable out.
[[nodiscard]] GAppLaunchContext* new_child_launch_context();

}  // namespace qw::platform
