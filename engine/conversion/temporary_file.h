// A file in the engine's temporary folder that is removed when the object goes: on every way out
// of a request, an exception included, nothing is left behind. Removing a file that is no longer
// there (renamed, never written) is no error.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
