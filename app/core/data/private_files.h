// The data folder and the application's files in it hold what the user dictated (history, log)
// and the protected key: only their owner may read or write them. Modes are set explicitly, so
// they hold whatever the umask is. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qw {

inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

// Opens the file with `flags` (access mode plus O_APPEND, O_TRUNC ...), creating it as
// PRIVATE_FILE_MODE when missing. An existing file loses every right of group and others; its
// owner's rights stay (a file the user made read-only stays read-only). A symbolic link or a file
// of another user is not opened (nor emptied): -1 with errno EPERM or ELOOP; -1 with errno on any
// other failure.
[[nodiscard]] int open_private_file(const std::filesystem::path& path, int flags);

// Creates the folder as PRIVATE_FOLDER_MODE when missing (its parents as the umask has it). An
// existing folder is left alone; a failure is ignored.
void create_private_folder(const std::filesystem::path& folder);

// Once at start, before anything is written there: creates the data folder when missing and makes
// sure it and everything directly in it belongs to this user, so that nothing the application
// writes goes into files of another. The folder and every file directly in it lose every right of
// group and others, also what earlier versions made with the umask's rights. Symbolic links are
// not followed; subfolders (the model) keep their rights. The error says, in the user's words,
// what is wrong: no data folder known, one of another user's, or one that cannot be protected.
[[nodiscard]] std::expected<void, std::string> secure_data_folder();

}  // namespace qw
