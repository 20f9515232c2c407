#include "routes/request_limits.h"

#include <cstdint>

#include "audio/audio_reading.h"

namespace {

// Counts the temperatures the library would try, the way it builds their list, stopping once
// the count passes `limit`.
size_t fallback_temperature_count(float temperature, float increment, size_t limit) {
    if (!(increment > 0.0f)) {
        return 1;
    }
    size_t count = 0;
    for (float t = temperature; t < 1.0f + 1e-6f && count <= limit; t += increment) {
        ++count;
    }
    return count;
}

}  // namespace

std::expected<void, std::string> check_request_limits(const whisper_params& params) {
    // The library reads the spectrogram from this offset on, before its start when negative.
    if (params.offset_t < 0) {
        return std::unexpected("offset_t must not be negative");
    }
    if (params.language.size() > k_max_language_bytes) {
        return std::unexpected("language is longer than " + std::to_string(k_max_language_bytes) + " bytes");
    }
    if (params.prompt.size() > k_max_prompt_bytes) {
        return std::unexpected("prompt is longer than " + std::to_string(k_max_prompt_bytes) + " bytes");
    }
    const size_t temperatures =
        fallback_temperature_count(params.temperature, params.temperature_inc, k_max_fallback_temperatures);
    // Without a single temperature the library answers with the previous request's tokens.
    if (temperatures == 0) {
        return std::unexpected("temperature must be a number up to 1 when temperature_inc is above 0");
    }
    if (temperatures > k_max_fallback_temperatures) {
        return std::unexpected("temperature and temperature_inc give more than " +
                               std::to_string(k_max_fallback_temperatures) + " fallback temperatures");
    }
    return {};
}

void limit_duration_to_audio(whisper_params& params, size_t mono_sample_count) {
    const int64_t audio_ms = static_cast<int64_t>(mono_sample_count) * 1000 / audio_sample_rate;
    if (params.duration > 0 && int64_t{params.offset_t} + params.duration > audio_ms) {
        params.duration = 0;
    }
}
