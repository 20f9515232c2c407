// The data folder and the application's files in it hold what the user dictated (history, log)
// and the protected key: only their owner may read or write them. Modes are set explicitly, so
// they hold whatever the umask is. Safe from any thread.
#pragma once

#include <filesystem>

namespace qw {

inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// Opens the file with `flags` (access mode plus O_APPEND, O_TRUNC ...), creating it as
// PRIVATE_FILE_MODE when missing. An existing file loses every right of group and others; its
// owner's rights stay (a file the user made read-only stays read-only). -1 with errno on failure.
[[nodiscard]] int open_private_file(const std::filesystem::path& path, int flags);

// Creates the folder as PRIVATE_FOLDER_MODE when missing (its parents as the umask has it). An
// existing folder is left alone; a failure is ignored.
void create_private_folder(const std::filesystem::path& folder);

// Once at start: the data folder and every file directly in it lose every right of group and
// others, also what earlier versions made with the umask's rights. Symbolic links are not
// followed; subfolders (the model) are left alone. Failures are ignored.
void make_data_folder_private();

}  // namespace qw
