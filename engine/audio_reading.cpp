#include "audio_reading.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <miniaudio.h>

namespace {

ma_decoder_config decoder_config(bool stereo) {
    return ma_decoder_config_init(ma_format_f32, stereo ? 2 : 1, audio_sample_rate);
}

bool skip_miniaudio() {
    const char* value = std::getenv("WHISPER_COMMON_MINIAUDIO_SKIP");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Releases a decoder that was set up, on every path.
struct DecoderGuard {
    ma_decoder* decoder;
    ~DecoderGuard() { ma_decoder_uninit(decoder); }
};

}  // namespace

bool read_audio_from_decoder(ma_decoder* decoder, std::vector<float>& mono_samples,
                             std::vector<std::vector<float>>& stereo_samples, bool stereo) {
    ma_uint64 frame_count = 0;
    ma_result result = ma_decoder_get_length_in_pcm_frames(decoder, &frame_count);
    if (result != MA_SUCCESS) {
        std::fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n",
                     ma_result_description(result));
        return false;
    }

    const size_t channels = stereo ? 2 : 1;
    mono_samples.assign(static_cast<size_t>(frame_count) * channels, 0.0f);

    ma_uint64 frames_read = 0;
    result = ma_decoder_read_pcm_frames(decoder, mono_samples.data(), frame_count, &frames_read);
    if (result != MA_SUCCESS) {
        std::fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n",
                     ma_result_description(result));
        return false;
    }

    if (!stereo) {
        return true;
    }

    // Split the interleaved frames; the mono signal is the sum of both channels, as the
    // diarisation callers expect, not their mean.
    const std::vector<float> interleaved = std::move(mono_samples);
    const size_t frames = static_cast<size_t>(frame_count);
    mono_samples.assign(frames, 0.0f);
    stereo_samples.assign(2, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i) {
        const float first = interleaved[2 * i];
        const float second = interleaved[2 * i + 1];
        mono_samples[i] = first + second;
        stereo_samples[0][i] = first;
        stereo_samples[1][i] = second;
    }
    return true;
}

bool read_audio_data(const void* data, size_t size, std::vector<float>& mono_samples,
                     std::vector<std::vector<float>>& stereo_samples, bool stereo) {
    const ma_decoder_config config = decoder_config(stereo);
    ma_decoder decoder;
    if (ma_decoder_init_memory(data, size, &config, &decoder) != MA_SUCCESS) {
        std::fprintf(stderr, "error: failed to decode audio data from memory buffer\n");
        return false;
    }
    DecoderGuard guard{&decoder};
    return read_audio_from_decoder(&decoder, mono_samples, stereo_samples, stereo);
}

bool read_audio_data(const std::string& path, std::vector<float>& mono_samples,
                     std::vector<std::vector<float>>& stereo_samples, bool stereo) {
    const ma_decoder_config config = decoder_config(stereo);
    ma_decoder decoder;

    if (path == "-") {
        // The decoder reads from memory, so the bytes must outlive it.
        std::vector<unsigned char> bytes;
        unsigned char chunk[1024];
        for (;;) {
            const size_t n = std::fread(chunk, 1, sizeof chunk, stdin);
            if (n == 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        const ma_result result = ma_decoder_init_memory(bytes.data(), bytes.size(), &config, &decoder);
        if (result != MA_SUCCESS) {
            std::fprintf(stderr, "%s: failed to open audio data from stdin (%s)\n", "read_audio_data",
                         ma_result_description(result));
            return false;
        }
        std::fprintf(stderr, "%s: read %zu bytes from stdin\n", "read_audio_data", bytes.size());
        DecoderGuard guard{&decoder};
        return read_audio_from_decoder(&decoder, mono_samples, stereo_samples, stereo);
    }

    std::fprintf(stderr, "%s: reading audio data from '%s' ...\n", "read_audio_data", path.c_str());
    bool have_decoder = false;
    if (skip_miniaudio()) {
        std::fprintf(stderr, "%s: skipping miniaudio\n", "read_audio_data");
    } else {
        std::fprintf(stderr, "%s: trying to decode with miniaudio\n", "read_audio_data");
        have_decoder = ma_decoder_init_file(path.c_str(), &config, &decoder) == MA_SUCCESS;
    }
    if (!have_decoder) {
        std::fprintf(stderr, "%s: failed to read audio data\n", "read_audio_data");
        return false;
    }
    DecoderGuard guard{&decoder};
    return read_audio_from_decoder(&decoder, mono_samples, stereo_samples, stereo);
}
