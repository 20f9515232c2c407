// The outside steps a recording job goes through on the dictation worker thread.
// The defaults are the application's real modules; tests replace a step only where the real
// one cannot run (an engine that answers a chosen text, a clipboard that records calls).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/speech/transcribe.h"

namespace qw {

struct WorkerServices {
    std::function<std::expected<std::string, std::string>(std::span<const float> samples,
                                                           std::string_view language,
                                                           TranscriptionLength length)>
        transcribe;
    std::function<std::string(std::string_view text)> clean_text;
    std::function<std::string(std::string_view text, std::string_view api_key)> correct_online;
    std::function<void(std::string_view text)> paste_text;
    std::function<void(std::string_view text)> set_clipboard_text;
    std::function<void(const std::filesystem::path& path)> open_path;
};

// The real steps: engine request, clean-up, online correction, clipboard, default handler.
WorkerServices default_worker_services();

}  // namespace qw
