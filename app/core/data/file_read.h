// Reading a whole small file (settings, key file). Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qw {

// The file's bytes, or the errno of the failed open or read (ENOENT: the file does not exist).
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace qw
