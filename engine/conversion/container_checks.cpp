/*
 * Turns what a container declares into a verdict that check_container_declarations passes on: each
 * failing check returns a ContainerRefusal holding its kind and a reason naming the declared
 * value. Most refusals are Undecodable through unreadable; only declared_length gives TooLong.
 */
#include "conversion/container_checks.h"

#include <cmath>
#include <cstdio>

#include "audio/audio_header_check.h"

ContainerCheck unreadable(std::string reason) {
    return std::unexpected(ContainerRefusal{AudioReadError::Undecodable, std::move(reason)});
}

ContainerCheck declared_channels(uint64_t channels) {
    // A stream of zero channels is refused as well as one above the library's limit.
    if (channels == 0 || channels > k_max_audio_channels) {
        return unreadable(std::to_string(channels) + " channels");
    }
    return {};
}

ContainerCheck declared_format(uint64_t channels, uint64_t sample_rate) {
    if (auto checked = declared_channels(channels); !checked) {
        return checked;
    }
    if (sample_rate < k_min_audio_sample_rate || sample_rate > k_max_audio_sample_rate) {
        return unreadable("sample rate " + std::to_string(sample_rate) + " Hz");
    }
    return {};
}

ContainerCheck declared_rate(long double sample_rate) {
    // The finiteness test comes first because NaN fails every comparison and would otherwise pass.
    if (!std::isfinite(sample_rate) || sample_rate < k_min_audio_sample_rate || sample_rate > k_max_audio_sample_rate) {
        char text[64];
        std::snprintf(text, sizeof text, "sample rate %.6Lg Hz", sample_rate);
        return unreadable(text);
    }
    return {};
}

ContainerCheck declared_length(long double units, long double per_second) {
    if (!std::isfinite(units) || !std::isfinite(per_second) || units < 0 || per_second <= 0) {
        return unreadable("a length that is no number of seconds");
    }
    // For example, 1,440,000 units at 16,000 a second give 90 seconds.
    const long double seconds = units / per_second;
    if (seconds > static_cast<long double>(k_max_audio_hours) * 3600) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0Lf s of audio", seconds);
        // TooLong rather than Undecodable, so the caller's message can add the hour bound.
        return std::unexpected(ContainerRefusal{AudioReadError::TooLong, text});
    }
    return {};
}
