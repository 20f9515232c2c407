// The engine's files in its temporary folder (--tmp-dir), where uploads are converted with
// --convert. Every engine names its files after its process id and, while it runs, holds a lock
// on a lock file named the same way. Its uploads and their conversions are made in a private
// folder of its own inside the temporary folder ("whisper-server-<pid>-XXXXXX", mode 0700, made
// the way mkdtemp makes it), reached through a descriptor held open: another user who may change
// names in the temporary folder can neither swap those files nor the folder. An engine that was
// killed during a conversion leaves its upload and the converter's output behind; the next engine
// to claim the same folder finds that lock free and removes exactly those files and its private
// folder. Files of a running engine (its lock is held) and files no engine named are never
// touched. Claimed and released on the main thread; the file prefix and the private folder may
// be read from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

// "whisper-server-<process id>": how every file this engine makes in its temporary folder begins.
[[nodiscard]] std::string temporary_file_prefix();

// True for the names this engine process gives its files: the prefix of process `pid`, then
// "-YYYYmmdd-HHMMSS-<number>.wav" (an upload), possibly followed by "_temp.wav" (its conversion).
[[nodiscard]] bool is_engine_file_name(std::string_view name, std::string_view pid);

// True for the names of the private folders of process `pid`: its prefix, "-" and six letters
// or digits.
[[nodiscard]] bool is_engine_folder_name(std::string_view name, std::string_view pid);

// This engine's claim on its temporary folder: its lock is held and its private folder open
// while the object lives; the lock file and the (then empty) private folder are removed when it
// goes.
class TemporaryFolderClaim {
public:
    // The private folder: its descriptor, and the path the engine itself names files in it by
    // ("/proc/self/fd/<descriptor>").
    int private_folder() const { return folder_fd_; }
    std::string private_folder_path() const;
    // Its name in the temporary folder, for messages.
    const std::string& private_folder_name() const { return folder_path_; }

    TemporaryFolderClaim(TemporaryFolderClaim&& other) noexcept;
    TemporaryFolderClaim& operator=(TemporaryFolderClaim&&) = delete;
    TemporaryFolderClaim(const TemporaryFolderClaim&) = delete;
    TemporaryFolderClaim& operator=(const TemporaryFolderClaim&) = delete;
    ~TemporaryFolderClaim();

private:
    friend std::expected<TemporaryFolderClaim, std::string> claim_temporary_folder(const std::string& folder);
    TemporaryFolderClaim(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    std::expected<void, std::string> make_private_folder(const std::string& folder);

    int fd_ = -1;
    std::string path_;
    int folder_fd_ = -1;
    std::string folder_path_;
};

// Removes what engines that ended without cleaning up left in `folder` (see above; each removal
// is reported on standard output), then takes this engine's lock there and makes its private
// folder. The error says why the lock could not be taken or the private folder not be made (or
// not be trusted: it must be a folder of this user's, open to nobody else); the engine cannot
// convert safely without them.
[[nodiscard]] std::expected<TemporaryFolderClaim, std::string> claim_temporary_folder(const std::string& folder);
