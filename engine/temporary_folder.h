// The engine's files in its temporary folder (--tmp-dir), where uploads are converted with
// --convert. Every engine names its files after its process id and, while it runs, holds a lock
// on a lock file named the same way. An engine that was killed during a conversion leaves its
// upload and the converter's output behind; the next engine to claim the same folder finds that
// lock free and removes exactly those files. Files of a running engine (its lock is held) and
// files no engine named are never touched. Claimed and released on the main thread; the file
// prefix may be read from any thread.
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

// This engine's claim on its temporary folder: its lock is held while the object lives, and the
// lock file is removed when it goes.
class TemporaryFolderClaim {
public:
    TemporaryFolderClaim(TemporaryFolderClaim&& other) noexcept;
    TemporaryFolderClaim& operator=(TemporaryFolderClaim&&) = delete;
    TemporaryFolderClaim(const TemporaryFolderClaim&) = delete;
    TemporaryFolderClaim& operator=(const TemporaryFolderClaim&) = delete;
    ~TemporaryFolderClaim();

private:
    friend std::expected<TemporaryFolderClaim, std::string> claim_temporary_folder(const std::string& folder);
    TemporaryFolderClaim(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

// Removes what engines that ended without cleaning up left in `folder` (see above; each removal
// is reported on standard output), then takes this engine's lock there. The error says why the
// lock could not be taken; the engine can run without it, only its own leftovers would then stay
// after a kill.
[[nodiscard]] std::expected<TemporaryFolderClaim, std::string> claim_temporary_folder(const std::string& folder);
