/*
 * Fills a WorkerServices with steps that forward straight to the real transcription, text
 * clean-up, online correction, paste, clipboard and path-opening functions, each lambda adapting
 * one free function to its std::function slot.
 */
#include "core/dictation/worker_services.h"

#include "core/dictation/insertion.h"
#include "core/text/correction.h"
#include "core/text/logik.h"
#include "platform/open_path.h"

namespace qw {

WorkerServices default_worker_services()
{
    WorkerServices services;
    services.transcribe = [](std::span<const float> samples, std::string_view language, TranscriptionLength length) {
        return transcribe(samples, language, length);
    };
    services.clean_text = [](std::string_view text) { return clean_text(text); };
    services.correct_online = [](std::string_view text, std::string_view api_key) {
        return correct_online(text, api_key);
    };
    // Calls the one-argument paste_text, so the default clipboard save limits apply.
    services.paste_text = [](std::string_view text) { paste_text(text); };
    services.set_clipboard_text = [](std::string_view text) { set_clipboard_text(text); };
    services.open_path = [](const std::filesystem::path& path) { platform::open_path(path); };
    return services;
}

}  // namespace qw
