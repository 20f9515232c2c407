#include "audio_reading.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <miniaudio.h>

#include "audio_header_check.h"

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

// A stream whose channel count or rate the container states out of range is refused like one
// the decoder does not recognise.
ma_result check_stream_format(ma_decoder* decoder) {
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0;
    ma_uint32 sample_rate = 0;
    const ma_result result =
        ma_data_source_get_data_format(decoder->pBackend, &format, &channels, &sample_rate, nullptr, 0);
    if (result != MA_SUCCESS) {
        ma_decoder_uninit(decoder);
        return result;
    }
    if (!check_audio_format(channels, sample_rate)) {
        ma_decoder_uninit(decoder);
        return MA_INVALID_DATA;
    }
    return MA_SUCCESS;
}

// Sets up a decoder over bytes in memory, after checking their header; the decoder is set up
// only on success.
ma_result open_memory_decoder(const void* data, size_t size, const ma_decoder_config& config, ma_decoder& decoder) {
    if (!check_audio_header(std::string_view(static_cast<const char*>(data), data == nullptr ? 0 : size))) {
        return MA_INVALID_DATA;
    }
    const ma_result result = ma_decoder_init_memory(data, size, &config, &decoder);
    return result == MA_SUCCESS ? check_stream_format(&decoder) : result;
}

// Frames read per call: a header's frame count is a claim, so the vectors grow with the frames
// that really arrive instead of being sized from it.
constexpr ma_uint64 k_read_chunk_frames = ma_uint64{1} << 20;

// A decoder may deliver a frame or so less than the length it reports (the resampler's tail);
// up to this many missing frames are kept as silence. A stream that ends sooner was cut short
// or its header claims more than its body holds, and it keeps only what arrived plus this.
constexpr ma_uint64 k_missing_frames_kept = audio_sample_rate / 10;

// Reads up to `limit` frames from the decoder's position, a chunk at a time, handing each chunk
// (interleaved, `channels` samples per frame) to `keep`. Returns the frames read. The first read
// may find nothing (or be asked for nothing): that is a failure, as it always was; the end of the
// stream after that is not.
template <typename Keep>
std::expected<ma_uint64, AudioReadError> read_frames(ma_decoder* decoder, ma_uint64 limit, size_t channels,
                                                     Keep keep) {
    std::vector<float> chunk(static_cast<size_t>(std::min(k_read_chunk_frames, std::max<ma_uint64>(limit, 1))) *
                             channels);
    ma_uint64 frames_read = 0;
    for (;;) {
        const ma_uint64 wanted = std::min(k_read_chunk_frames, limit - frames_read);
        ma_uint64 arrived = 0;
        const ma_result result = ma_decoder_read_pcm_frames(decoder, chunk.data(), wanted, &arrived);
        if (result != MA_SUCCESS && !(result == MA_AT_END && frames_read + arrived > 0)) {
            std::fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n",
                         ma_result_description(result));
            return std::unexpected(AudioReadError::Undecodable);
        }
        keep(chunk.data(), static_cast<size_t>(arrived));
        frames_read += arrived;
        if (arrived < wanted || frames_read == limit) {
            return frames_read;
        }
    }
}

std::expected<void, AudioReadError> too_long() {
    std::fprintf(stderr, "error: %s\n", k_audio_too_long_text);
    return std::unexpected(AudioReadError::TooLong);
}

}  // namespace

std::expected<void, AudioReadError> read_audio_from_decoder(ma_decoder* decoder, std::vector<float>& mono_samples,
                                                            std::vector<std::vector<float>>& stereo_samples,
                                                            bool stereo) {
    ma_uint64 frame_count = 0;
    const ma_result result = ma_decoder_get_length_in_pcm_frames(decoder, &frame_count);
    if (result != MA_SUCCESS) {
        std::fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n",
                     ma_result_description(result));
        return std::unexpected(AudioReadError::Undecodable);
    }
    const size_t channels = stereo ? 2 : 1;

    // A stream claiming more than the limit is counted first, keeping nothing: only what it
    // really holds is then read, or it is refused without its samples ever being held.
    ma_uint64 to_read = frame_count;
    if (frame_count > k_max_audio_frames) {
        const auto counted = read_frames(decoder, k_max_audio_frames + 1, channels, [](const float*, size_t) {});
        if (!counted) {
            return std::unexpected(counted.error());
        }
        if (*counted > k_max_audio_frames) {
            return too_long();
        }
        if (const ma_result rewound = ma_decoder_seek_to_pcm_frame(decoder, 0); rewound != MA_SUCCESS) {
            std::fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n",
                         ma_result_description(rewound));
            return std::unexpected(AudioReadError::Undecodable);
        }
        to_read = *counted;
    }

    // Mono frames go straight into the mono vector; two-channel frames are split as they arrive,
    // the mono signal being the sum of both channels, as the diarisation callers expect, not
    // their mean.
    mono_samples.clear();
    if (stereo) {
        stereo_samples.assign(2, {});
    }
    const auto keep = [&](const float* frames, size_t count) {
        if (!stereo) {
            mono_samples.insert(mono_samples.end(), frames, frames + count);
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            const float first = frames[2 * i];
            const float second = frames[2 * i + 1];
            mono_samples.push_back(first + second);
            stereo_samples[0].push_back(first);
            stereo_samples[1].push_back(second);
        }
    };
    const auto frames_read = read_frames(decoder, to_read, channels, keep);
    if (!frames_read) {
        return std::unexpected(frames_read.error());
    }

    const auto frames = static_cast<size_t>(
        std::min<ma_uint64>({frame_count, *frames_read + k_missing_frames_kept, k_max_audio_frames}));
    mono_samples.resize(frames, 0.0f);
    if (stereo) {
        stereo_samples[0].resize(frames, 0.0f);
        stereo_samples[1].resize(frames, 0.0f);
    }
    return {};
}

std::expected<void, AudioReadError> read_audio_data(const void* data, size_t size, std::vector<float>& mono_samples,
                                                    std::vector<std::vector<float>>& stereo_samples, bool stereo) {
    const ma_decoder_config config = decoder_config(stereo);
    ma_decoder decoder;
    if (open_memory_decoder(data, size, config, decoder) != MA_SUCCESS) {
        std::fprintf(stderr, "error: failed to decode audio data from memory buffer\n");
        return std::unexpected(AudioReadError::Undecodable);
    }
    DecoderGuard guard{&decoder};
    return read_audio_from_decoder(&decoder, mono_samples, stereo_samples, stereo);
}

std::expected<void, AudioReadError> read_audio_data(const std::string& path, std::vector<float>& mono_samples,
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
        const ma_result result = open_memory_decoder(bytes.data(), bytes.size(), config, decoder);
        if (result != MA_SUCCESS) {
            std::fprintf(stderr, "%s: failed to open audio data from stdin (%s)\n", "read_audio_data",
                         ma_result_description(result));
            return std::unexpected(AudioReadError::Undecodable);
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
        have_decoder = ma_decoder_init_file(path.c_str(), &config, &decoder) == MA_SUCCESS &&
                       check_stream_format(&decoder) == MA_SUCCESS;
    }
    if (!have_decoder) {
        std::fprintf(stderr, "%s: failed to read audio data\n", "read_audio_data");
        return std::unexpected(AudioReadError::Undecodable);
    }
    DecoderGuard guard{&decoder};
    return read_audio_from_decoder(&decoder, mono_samples, stereo_samples, stereo);
}
