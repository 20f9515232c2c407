// Opening a file or folder with the desktop's default handler. Callable from any thread.
#pragma once

#include <filesystem>

namespace qw::platform {

// Hands the path to the default handler for its type and returns without waiting for it.
// A missing handler, a missing path or a failed launch is ignored without a log line.
void open_path(const std::filesystem::path& path);

}  // namespace qw::platform
