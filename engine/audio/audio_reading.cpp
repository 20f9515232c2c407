#include "audio/audio_reading.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include <miniaudio.h>

#include "audio/audio_header_check.h"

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

std::unexpected<AudioReadError> too_long() {
    std::fprintf(stderr, "error: %s\n", k_audio_too_long_text);
    return std::unexpected(AudioReadError::TooLong);
}

std::unexpected<AudioReadError> length_unknown(ma_result result) {
    std::fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n", ma_result_description(result));
    return std::unexpected(AudioReadError::Undecodable);
}

// The stream behind a decoder, read at its own rate and in its own format: no channel
// conversion, no resampling.
struct NativeStream {
    ma_data_source* source;
    std::vector<unsigned char> frame;  // room for one frame

    // Whether a frame lies at `index`, as far as seeking there shows. A stream that cannot seek
    // there, or whose position then differs (some decoders stop a seek at the length their
    // header claims), shows nothing.
    bool holds_frame_at(ma_uint64 index) {
        ma_uint64 cursor = 0;
        ma_uint64 arrived = 0;
        return ma_data_source_seek_to_pcm_frame(source, index) == MA_SUCCESS &&
               ma_data_source_get_cursor_in_pcm_frames(source, &cursor) == MA_SUCCESS && cursor == index &&
               ma_data_source_read_pcm_frames(source, frame.data(), 1, &arrived) == MA_SUCCESS && arrived == 1;
    }

    // The frames from the position, counted up to `limit`; nothing is kept.
    std::expected<ma_uint64, AudioReadError> count(ma_uint64 limit) {
        const size_t chunk_frames = std::max<size_t>(1, k_count_chunk_bytes / frame.size());
        std::vector<unsigned char> chunk(chunk_frames * frame.size());
        ma_uint64 counted = 0;
        while (counted < limit) {
            const ma_uint64 wanted = std::min<ma_uint64>(chunk_frames, limit - counted);
            ma_uint64 arrived = 0;
            const ma_result result = ma_data_source_read_pcm_frames(source, chunk.data(), wanted, &arrived);
            counted += arrived;
            if (result == MA_AT_END || arrived < wanted) {
                break;
            }
            if (result != MA_SUCCESS) {
                std::fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n",
                             ma_result_description(result));
                return std::unexpected(AudioReadError::Undecodable);
            }
        }
        return counted;
    }

    ma_result rewind() {
        const ma_result result = ma_data_source_seek_to_pcm_frame(source, 0);
        if (result != MA_SUCCESS) {
            std::fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n",
                         ma_result_description(result));
        }
        return result;
    }

    static constexpr size_t k_count_chunk_bytes = size_t{1} << 20;
};

// Opens another decoder over the same audio, or fails.
using DecoderOpener = std::function<ma_result(ma_decoder&)>;

// The frames the decoder's stream claims and the frames to read from it (nothing has been read
// from it yet), at the output rate: the claimed length, unless that is over k_max_audio_hours. Such a claim is
// checked at the stream's own rate, without resampling: refused at once where the stream can
// seek to the limit and finds a frame there, else its frames are counted up to the limit
// without being kept. Either way only what the stream really holds is read, and a stream
// holding more than the limit is refused before any of its samples are kept. The seek is made
// on another decoder from `open_another` (none: no seek): a failed seek can leave a decoder
// unable to go back to its start (the FLAC decoder then takes itself to be there already).
struct Length {
    ma_uint64 claimed;
    ma_uint64 to_read;
};

std::expected<Length, AudioReadError> frames_to_read(ma_decoder* decoder, const DecoderOpener& open_another) {
    ma_uint64 frame_count = 0;
    if (const ma_result result = ma_decoder_get_length_in_pcm_frames(decoder, &frame_count); result != MA_SUCCESS) {
        return length_unknown(result);
    }
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0;
    ma_uint32 rate = 0;
    ma_uint64 claimed = 0;
    if (const ma_result result =
            ma_data_source_get_data_format(decoder->pBackend, &format, &channels, &rate, nullptr, 0);
        result != MA_SUCCESS) {
        return length_unknown(result);
    }
    if (const ma_result result = ma_data_source_get_length_in_pcm_frames(decoder->pBackend, &claimed);
        result != MA_SUCCESS) {
        return length_unknown(result);
    }
    const ma_uint64 limit = ma_uint64{k_max_audio_hours} * 3600 * rate;
    if (claimed <= limit) {
        return Length{frame_count, std::min<ma_uint64>(frame_count, k_max_audio_frames)};
    }
    const size_t frame_bytes = ma_get_bytes_per_frame(format, channels);
    if (frame_bytes == 0) {
        return length_unknown(MA_INVALID_DATA);
    }

    if (ma_decoder other; open_another && open_another(other) == MA_SUCCESS) {
        DecoderGuard guard{&other};
        if (NativeStream{other.pBackend, std::vector<unsigned char>(frame_bytes)}.holds_frame_at(limit)) {
            return too_long();
        }
    }
    NativeStream stream{decoder->pBackend, std::vector<unsigned char>(frame_bytes)};
    const auto counted = stream.count(limit + 1);
    if (!counted) {
        return std::unexpected(counted.error());
    }
    if (*counted > limit) {
        return too_long();
    }
    if (*counted > 0 && stream.rewind() != MA_SUCCESS) {
        return std::unexpected(AudioReadError::Undecodable);
    }
    const ma_uint64 resampled = (*counted * audio_sample_rate + rate - 1) / rate;
    return Length{frame_count, std::min<ma_uint64>(resampled, k_max_audio_frames)};
}

// read_audio_from_decoder, with another decoder over the same audio for the length check.
std::expected<void, AudioReadError> read_from_decoder(ma_decoder* decoder, const DecoderOpener& open_another,
                                                      std::vector<float>& mono_samples,
                                                      std::vector<std::vector<float>>& stereo_samples, bool stereo) {
    const auto length = frames_to_read(decoder, open_another);
    if (!length) {
        return std::unexpected(length.error());
    }
    const size_t channels = stereo ? 2 : 1;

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
    const auto frames_read = read_frames(decoder, length->to_read, channels, keep);
    if (!frames_read) {
        return std::unexpected(frames_read.error());
    }

    const auto frames = static_cast<size_t>(
        std::min<ma_uint64>({length->claimed, *frames_read + k_missing_frames_kept, k_max_audio_frames}));
    mono_samples.resize(frames, 0.0f);
    if (stereo) {
        stereo_samples[0].resize(frames, 0.0f);
        stereo_samples[1].resize(frames, 0.0f);
    }
    return {};
}

// The configuration of the second decoder that seeks to the limit: the same, with a seek table
// where the stream can have one. Without it an MP3 stream seeks by decoding every frame up to
// the limit; with it, from a frame near the limit, found by reading only the frames' headers.
ma_decoder_config probe_config(ma_decoder_config config) {
    constexpr ma_uint32 k_seek_points = 4096;
    config.seekPointCount = k_seek_points;
    return config;
}

// Another decoder over the same bytes in memory.
DecoderOpener memory_opener(const void* data, size_t size, const ma_decoder_config& config) {
    return [data, size, config = probe_config(config)](ma_decoder& decoder) {
        return ma_decoder_init_memory(data, size, &config, &decoder);
    };
}

}  // namespace

std::expected<void, AudioReadError> read_audio_from_decoder(ma_decoder* decoder, std::vector<float>& mono_samples,
                                                            std::vector<std::vector<float>>& stereo_samples,
                                                            bool stereo) {
    return read_from_decoder(decoder, {}, mono_samples, stereo_samples, stereo);
}

std::expected<void, AudioReadError> check_audio_data(const void* data, size_t size) {
    const std::string_view bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
    if (const auto header = check_audio_header(bytes); !header) {
        std::fprintf(stderr, "error: the audio header is refused: %s\n", header.error().c_str());
        return std::unexpected(AudioReadError::Undecodable);
    }
    const ma_decoder_config config = decoder_config(false);
    ma_decoder decoder;
    if (ma_decoder_init_memory(data, size, &config, &decoder) != MA_SUCCESS) {
        return {};
    }
    if (check_stream_format(&decoder) != MA_SUCCESS) {
        std::fprintf(stderr, "error: the audio stream's channels or sample rate are refused\n");
        return std::unexpected(AudioReadError::Undecodable);
    }
    DecoderGuard guard{&decoder};
    const auto length = frames_to_read(&decoder, memory_opener(data, size, config));
    if (!length && length.error() == AudioReadError::TooLong) {
        return std::unexpected(AudioReadError::TooLong);
    }
    return {};
}

std::expected<void, AudioReadError> read_audio_from_memory_decoder(ma_decoder* decoder, const void* data, size_t size,
                                                                   std::vector<float>& mono_samples,
                                                                   std::vector<std::vector<float>>& stereo_samples,
                                                                   bool stereo) {
    return read_from_decoder(decoder, memory_opener(data, size, decoder_config(stereo)), mono_samples, stereo_samples,
                             stereo);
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
    return read_audio_from_memory_decoder(&decoder, data, size, mono_samples, stereo_samples, stereo);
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
        return read_from_decoder(&decoder, memory_opener(bytes.data(), bytes.size(), config), mono_samples,
                                 stereo_samples, stereo);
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
    const DecoderOpener open_file = [&path, config = probe_config(config)](ma_decoder& other) {
        return ma_decoder_init_file(path.c_str(), &config, &other);
    };
    return read_from_decoder(&decoder, open_file, mono_samples, stereo_samples, stereo);
}
