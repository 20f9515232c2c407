// Audio reading against real files made by sox and ffmpeg: every container the engine accepts,
// mono and two-channel, from memory, from a path and from standard input; and hostile files that
// crash or inflate the audio library.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <miniaudio.h>

#include "audio/audio_reading.h"
#include "engine_harness.h"
#include "hostile_audio.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

struct Decoded {
    bool ok = false;
    std::vector<float> mono;
    std::vector<std::vector<float>> stereo;
    std::string error_output;
};

Decoded decode_memory(const std::string& bytes, bool stereo) {
    Decoded d;
    testing::internal::CaptureStderr();
    d.ok = read_audio_data(bytes.data(), bytes.size(), d.mono, d.stereo, stereo).has_value();
    d.error_output = testing::internal::GetCapturedStderr();
    return d;
}

Decoded decode_path(const std::string& path, bool stereo) {
    Decoded d;
    testing::internal::CaptureStderr();
    d.ok = read_audio_data(path, d.mono, d.stereo, stereo).has_value();
    d.error_output = testing::internal::GetCapturedStderr();
    return d;
}

class AudioReading : public testing::Test {
protected:
    TempDir dir;
    Fixtures fixtures{dir.path()};

    // The files the hostile ones are made from: an Ogg Vorbis tone (44.1 kHz stereo, `seconds`
    // long) with its decoded length, and 2 s of MP3 silence at 8 kHz (1 s and the encoder's
    // padding) without any header of the encoder's own.
    struct Sources {
        std::string ogg;
        size_t ogg_samples = 0;
        std::string mp3;
    };
    Sources hostile_sources(int seconds) {
        fixtures.sox("tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"},
                     {"synth", std::to_string(seconds), "sine", "440"});
        Sources sources;
        sources.ogg = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.ogg", {"-c:a", "libvorbis"});
        sources.ogg_samples = decode_memory(sources.ogg, false).mono.size();
        fixtures.sox("silence8k.wav", {"-r", "8000", "-c", "1", "-b", "16"}, {"trim", "0", "1"});
        sources.mp3 = fixtures.ffmpeg_from(fixtures.path("silence8k.wav"), "silence8k.mp3",
                                           {"-c:a", "libmp3lame", "-b:a", "8k", "-reservoir", "0", "-write_xing", "0",
                                            "-id3v2_version", "0"});
        return sources;
    }
};

TEST_F(AudioReading, SixteenBitMonoWavGivesOneScaledFloatPerSample) {
    const std::vector<int16_t> samples = {0, 16384, -16384, 32767, -32768, 8192, 0, -1};
    const Decoded d = decode_memory(wav_image(samples), false);
    ASSERT_TRUE(d.ok) << d.error_output;
    ASSERT_EQ(d.mono.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_NEAR(d.mono[i], samples[i] / 32768.0f, 1e-6f) << i;
    }
    EXPECT_TRUE(d.stereo.empty());
}

// Each container is recognised from its content, whatever the name says: every fixture is read
// from memory and from a path named "upload.bin".
TEST_F(AudioReading, EveryContainerIsRecognisedByContent) {
    const std::string wav16 = fixtures.mono_wav(2.0, "tone.wav");
    const std::string wav44 = fixtures.sox("tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"},
                                           {"synth", "2", "sine", "440", "sine", "660"});
    struct Case {
        std::string name;
        std::string bytes;
        size_t tolerance;  // frames; compressed formats pad or trim a little at the ends
    };
    const std::vector<Case> cases = {
        {"16 kHz mono WAV", wav16, 0},
        {"44.1 kHz stereo WAV", wav44, 2},
        {"FLAC", fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.flac", {}), 2},
        {"MP3", fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}),
         1600},
        {"Ogg Vorbis", fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.ogg", {"-c:a", "libvorbis"}), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const Decoded from_memory = decode_memory(c.bytes, false);
        ASSERT_TRUE(from_memory.ok) << from_memory.error_output;
        EXPECT_NEAR(static_cast<double>(from_memory.mono.size()), 32000.0, static_cast<double>(c.tolerance));

        // The signal is really there, not a block of zeros of the right length.
        double energy = 0;
        for (float s : from_memory.mono) {
            energy += static_cast<double>(s) * s;
        }
        EXPECT_GT(energy / static_cast<double>(from_memory.mono.size()), 0.01);

        const fs::path renamed = dir / "upload.bin";
        write_file(renamed, c.bytes);
        const Decoded from_path = decode_path(renamed.string(), false);
        ASSERT_TRUE(from_path.ok) << from_path.error_output;
        EXPECT_EQ(from_path.mono, from_memory.mono);
    }
}

TEST_F(AudioReading, StereoReadSplitsChannelsAndSumsThemIntoMono) {
    // First channel a tone, second channel silent but for a quieter tone.
    const std::string bytes = fixtures.sox("split.wav", {"-r", "44100", "-c", "2", "-b", "16"},
                                           {"synth", "1", "sine", "440", "sine", "660", "remix", "1v0.8", "2v0.1"});
    const Decoded d = decode_memory(bytes, true);
    ASSERT_TRUE(d.ok) << d.error_output;
    ASSERT_EQ(d.stereo.size(), 2u);
    ASSERT_EQ(d.stereo[0].size(), d.mono.size());
    ASSERT_EQ(d.stereo[1].size(), d.mono.size());
    EXPECT_NEAR(static_cast<double>(d.mono.size()), 16000.0, 2.0);

    double e0 = 0;
    double e1 = 0;
    for (size_t i = 0; i < d.mono.size(); ++i) {
        ASSERT_EQ(d.mono[i], d.stereo[0][i] + d.stereo[1][i]) << i;
        e0 += std::fabs(d.stereo[0][i]);
        e1 += std::fabs(d.stereo[1][i]);
    }
    EXPECT_GT(e0, 4 * e1);  // channel order kept
}

TEST_F(AudioReading, MonoFileReadAsStereoGivesTwoIdenticalChannels) {
    const Decoded d = decode_memory(fixtures.mono_wav(0.5), true);
    ASSERT_TRUE(d.ok) << d.error_output;
    ASSERT_EQ(d.stereo.size(), 2u);
    EXPECT_EQ(d.stereo[0], d.stereo[1]);
    EXPECT_EQ(d.mono.size(), 8000u);
}

TEST_F(AudioReading, MonoReadLeavesStereoVectorsAlone) {
    std::vector<float> mono;
    std::vector<std::vector<float>> stereo = {{1.0f}};
    const std::string bytes = fixtures.mono_wav(0.25);
    ASSERT_TRUE(read_audio_data(bytes.data(), bytes.size(), mono, stereo, false));
    ASSERT_EQ(stereo.size(), 1u);
    EXPECT_EQ(stereo[0], std::vector<float>{1.0f});
}

TEST_F(AudioReading, UndecodableBytesFailWithTheMemoryMessage) {
    std::mt19937 generator(7);
    std::string random_bytes(4096, '\0');
    for (char& c : random_bytes) {
        c = static_cast<char>(generator());
    }
    const std::string wav = fixtures.mono_wav(1.0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"random bytes", random_bytes},
        {"text", "this is not audio"},
        {"a WAV header cut off", wav.substr(0, 20)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const Decoded d = decode_memory(bytes, false);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error_output, "error: failed to decode audio data from memory buffer\n");
    }
}

// Files the audio library recognises and then fails on (or would inflate out of all proportion)
// fail like bytes it does not recognise, in both reads.
TEST_F(AudioReading, HostileHeadersFailWithTheMemoryMessage) {
    const auto [ogg, ogg_samples, mp3] = hostile_sources(1);
    std::string ogg_vendor = ogg;
    set_u32le(ogg_vendor, vorbis_vendor_length_at(ogg), 0x30312e30);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"255 channels (sox)", fixtures.sox("ch255.wav", {"-r", "16000", "-c", "255", "-b", "16"},
                                            {"synth", "0.05", "sine", "440"})},
        {"256 channels (sox)", fixtures.sox("ch256.wav", {"-r", "16000", "-c", "256", "-b", "16"},
                                            {"synth", "0.05", "sine", "440"})},
        {"FLAC stating 0 Hz", flac_stream_info(0)},
        {"Ogg Vorbis with a vendor length past its header", ogg_vendor},
        // The decoder sets 16 MB aside for the code lengths, then fails: nothing may stay held.
        {"Ogg Vorbis whose setup header fails in a sparse codebook", vorbis_with_broken_setup_header(ogg)},
        {"WAV at 1 Hz", wav_image({.sample_rate = 1}, std::string(3000, '\x10'))},
        // The chunk's size underflows when its 4-byte count is taken off: the reader then seeks
        // on towards 2^64 bytes, unless a seek past the end fails.
        {"WAV whose fact chunk is empty", wav_with_fact_chunk(0)},
    };
    for (const auto& [name, bytes] : cases) {
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(name + (stereo ? ", stereo" : ", mono"));
            ASSERT_FALSE(bytes.empty());
            const Decoded d = decode_memory(bytes, stereo);
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(d.error_output, "error: failed to decode audio data from memory buffer\n");
        }
    }
}

// A header's frame count is a claim: the samples keep the reported length when only a few frames
// are missing (as with a resampler's tail), but a body far shorter than its header keeps what it
// held plus a tenth of a second, instead of a buffer sized from the header.
TEST_F(AudioReading, HeaderClaimingMoreThanItsBodyKeepsWhatArrived) {
    std::vector<int16_t> samples(1500);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>((i % 200) * 100 + 1);
    }
    const std::string body(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    struct Case {
        std::string name;
        uint32_t claimed_bytes;
        size_t expected_samples;
    };
    const std::vector<Case> cases = {
        {"honest", 3000, 1500},
        {"50 ms more than the body", 3000 + 1600, 2300},
        {"4 GB more than the body", 0xfffffff0u, 1500 + 1600},
    };
    for (const Case& c : cases) {
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(c.name + (stereo ? ", stereo" : ", mono"));
            const Decoded d = decode_memory(wav_image({}, body, c.claimed_bytes), stereo);
            ASSERT_TRUE(d.ok) << d.error_output;
            ASSERT_EQ(d.mono.size(), c.expected_samples);
            for (size_t i = 0; i < d.mono.size(); ++i) {
                const float expected = i < samples.size() ? samples[i] / 32768.0f : 0.0f;
                ASSERT_FLOAT_EQ(d.mono[i], stereo ? 2 * expected : expected) << i;
            }
        }
    }
}

// Audio that really holds more than the engine reads (eight hours) is refused, found by seeking
// or counting at the stream's own rate without its samples being kept; a header's claim decides
// neither way: a stream claiming less is read as far as it claims, one claiming more keeps what
// it holds.
TEST_F(AudioReading, AudioPastTheLimitIsRefusedWhateverItsHeaderClaims) {
    constexpr uint64_t k_nine_hours = uint64_t{9} * 3600 * 16000;
    constexpr uint64_t k_hundred_hours_at_8khz = uint64_t{100} * 3600 * 8000;
    const auto [ogg, ogg_samples, mp3] = hostile_sources(2);
    struct Case {
        std::string name;
        std::string bytes;
        bool too_long;
        size_t samples;  // when read
        size_t more = 0;  // at most this many more
    };
    const std::vector<Case> cases = {
        {"9 hours", flac_silence(k_nine_hours), true, 0},
        {"9 hours claiming 2 s", flac_silence(k_nine_hours, 32000), false, 32000},
        {"2 s claiming 9 hours", flac_silence(32000, k_nine_hours), false, 32000 + 1600},
        {"100 hours at 8 kHz", flac_silence(k_hundred_hours_at_8khz, std::nullopt, 8000), true, 0},
        {"2 s at 8 kHz claiming 100 hours", flac_silence(16000, k_hundred_hours_at_8khz, 8000), false, 32000 + 1600},
        // 32 MB whose length only a walk over every frame's header finds; seeking to the limit
        // would decode every frame on the way without a seek table.
        {"MP3 of 9 hours at 8 kHz", mp3_repeated(mp3, uint64_t{9} * 3600 * 8000 / 576), true, 0},
        // Without the true end the decoder keeps the samples the last packet holds past it.
        {"Ogg Vorbis of 2 s claiming 100 hours", ogg_with_last_granule(ogg, uint64_t{100} * 3600 * 44100), false,
         ogg_samples + 1600, 2048 * 16000 / 44100},
    };
    for (const Case& c : cases) {
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(c.name + (stereo ? ", stereo" : ", mono"));
            std::vector<float> mono;
            std::vector<std::vector<float>> channels;
            testing::internal::CaptureStderr();
            const auto read = read_audio_data(c.bytes.data(), c.bytes.size(), mono, channels, stereo);
            const std::string error_output = testing::internal::GetCapturedStderr();
            if (c.too_long) {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error(), AudioReadError::TooLong);
                EXPECT_EQ(error_output, "error: audio is longer than 8 hours\n");
                continue;
            }
            ASSERT_TRUE(read) << error_output;
            EXPECT_GE(mono.size(), c.samples);
            EXPECT_LE(mono.size(), c.samples + c.more);
            EXPECT_EQ(channels.size(), stereo ? 2u : 0u);
        }
    }
}

// Audio over the bound is refused as early as the stream allows, as the decoder's positions show
// (what was done, not how long it took): no frame is decoded at the output rate (resampled);
// where the stream can seek to the bound (on the second decoder of the memory form) not one frame
// of the decoder read from is decoded; else its frames are counted at the stream's own rate up to
// the bound, not to the stream's end.
TEST_F(AudioReading, AudioOverTheBoundIsRefusedBeforeItIsDecoded) {
    constexpr uint64_t k_eight_hours_at_8khz = uint64_t{8} * 3600 * 8000;
    constexpr uint64_t k_hundred_hours_at_8khz = uint64_t{100} * 3600 * 8000;
    const auto [ogg, ogg_samples, mp3] = hostile_sources(1);
    const std::string hundred_hours = flac_silence(k_hundred_hours_at_8khz, std::nullopt, 8000);
    struct Case {
        std::string name;
        std::string bytes;
        bool seeking;                 // the memory form's second decoder seeks to the bound
        uint64_t most_native_frames;  // decoded at the stream's own rate
    };
    const std::vector<Case> cases = {
        {"FLAC of 9 hours", flac_silence(uint64_t{9} * 3600 * 16000), true, 0},
        {"FLAC of 100 hours at 8 kHz", hundred_hours, true, 0},
        {"MP3 of 9 hours at 8 kHz", mp3_repeated(mp3, uint64_t{9} * 3600 * 8000 / 576), true, 0},
        {"FLAC of 100 hours at 8 kHz, without a second decoder", hundred_hours, false, k_eight_hours_at_8khz + 1},
    };
    for (const Case& c : cases) {
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(c.name + (stereo ? ", stereo" : ", mono"));
            const ma_decoder_config config = ma_decoder_config_init(ma_format_f32, stereo ? 2 : 1, 16000);
            ma_decoder decoder;
            ASSERT_EQ(ma_decoder_init_memory(c.bytes.data(), c.bytes.size(), &config, &decoder), MA_SUCCESS);
            std::vector<float> mono;
            std::vector<std::vector<float>> channels;
            testing::internal::CaptureStderr();
            const auto read = c.seeking ? read_audio_from_memory_decoder(&decoder, c.bytes.data(), c.bytes.size(), mono,
                                                                         channels, stereo)
                                        : read_audio_from_decoder(&decoder, mono, channels, stereo);
            const std::string error_output = testing::internal::GetCapturedStderr();
            ma_uint64 resampled = 0;
            ma_uint64 native = 0;
            EXPECT_EQ(ma_decoder_get_cursor_in_pcm_frames(&decoder, &resampled), MA_SUCCESS);
            EXPECT_EQ(ma_data_source_get_cursor_in_pcm_frames(decoder.pBackend, &native), MA_SUCCESS);
            ma_decoder_uninit(&decoder);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), AudioReadError::TooLong);
            EXPECT_EQ(error_output, "error: audio is longer than 8 hours\n");
            EXPECT_EQ(resampled, 0u);
            EXPECT_LE(native, c.most_native_frames);
        }
    }
}

// More than one read's worth of frames (2^20) comes out exactly as written.
TEST_F(AudioReading, LongFilesAreReadWhole) {
    std::vector<int16_t> samples(70 * 16000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<int>(i * 7919 % 65536) - 32768);
    }
    const Decoded d = decode_memory(wav_image(samples), false);
    ASSERT_TRUE(d.ok) << d.error_output;
    ASSERT_EQ(d.mono.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(d.mono[i], samples[i] / 32768.0f) << i;
    }
}

// An MS-ADPCM block naming a predictor beyond the standard seven ends the stream there, instead of
// being decoded with coefficients read from past the end of the table.
TEST_F(AudioReading, MsAdpcmBlockWithAnUnknownPredictorEndsTheStream) {
    const std::string adpcm =
        fixtures.sox("adpcm.wav", {"-r", "16000", "-c", "1", "-e", "ms-adpcm"}, {"synth", "1", "sine", "440"});
    const Decoded whole = decode_memory(adpcm, false);
    ASSERT_TRUE(whole.ok) << whole.error_output;
    ASSERT_EQ(whole.mono.size(), 16000u);
    for (const uint8_t predictor : {7, 0x20, 0xff}) {
        SCOPED_TRACE(static_cast<int>(predictor));
        const Decoded cut = decode_memory(msadpcm_with_predictor(adpcm, predictor), false);
        ASSERT_TRUE(cut.ok) << cut.error_output;
        EXPECT_LT(cut.mono.size(), whole.mono.size());
        const size_t first_block = cut.mono.size() - 1600;
        EXPECT_TRUE(std::equal(cut.mono.begin(), cut.mono.begin() + first_block, whole.mono.begin()));
    }
}

TEST_F(AudioReading, MissingFileFailsWithThePathMessage) {
    const std::string missing = (dir / "nothing.wav").string();
    const Decoded d = decode_path(missing, false);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error_output, "read_audio_data: reading audio data from '" + missing +
                                  "' ...\nread_audio_data: trying to decode with miniaudio\n"
                                  "read_audio_data: failed to read audio data\n");
}

TEST_F(AudioReading, SkipVariableDecidesWhetherPathsAreDecoded) {
    const fs::path file = dir / "tone.wav";
    write_file(file, fixtures.mono_wav(0.5));
    struct Case {
        const char* value;  // nullptr = unset
        bool decodes;
    };
    const std::vector<Case> cases = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false},
                                     {"00", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
        if (c.value) {
            setenv("WHISPER_COMMON_MINIAUDIO_SKIP", c.value, 1);
        } else {
            unsetenv("WHISPER_COMMON_MINIAUDIO_SKIP");
        }
        const Decoded d = decode_path(file.string(), false);
        EXPECT_EQ(d.ok, c.decodes);
        if (c.decodes) {
            EXPECT_EQ(d.mono.size(), 8000u);
        } else {
            EXPECT_NE(d.error_output.find("read_audio_data: skipping miniaudio\n"), std::string::npos);
            EXPECT_NE(d.error_output.find("read_audio_data: failed to read audio data\n"), std::string::npos);
        }
    }
    unsetenv("WHISPER_COMMON_MINIAUDIO_SKIP");
}

// Redirects standard input to a file for one read of the path "-".
Decoded decode_stdin(const fs::path& file) {
    const int saved = dup(STDIN_FILENO);
    const int in = open(file.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    close(in);
    clearerr(stdin);
    Decoded d = decode_path("-", false);
    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
    return d;
}

TEST_F(AudioReading, StandardInputIsReadWhole) {
    // Larger than one read chunk many times over, so the chunked reading is exercised.
    const std::string bytes = fixtures.mono_wav(1.0);
    const fs::path file = dir / "stdin.wav";
    write_file(file, bytes);
    const Decoded d = decode_stdin(file);
    ASSERT_TRUE(d.ok) << d.error_output;
    EXPECT_EQ(d.mono.size(), 16000u);
    EXPECT_NE(d.error_output.find("read_audio_data: read " + std::to_string(bytes.size()) + " bytes from stdin\n"),
              std::string::npos);
}

TEST_F(AudioReading, UndecodableStandardInputNamesTheDecoderError) {
    const fs::path file = dir / "junk";
    write_file(file, "definitely not audio");
    const Decoded d = decode_stdin(file);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error_output.rfind("read_audio_data: failed to open audio data from stdin (", 0), 0u) << d.error_output;
}

}  // namespace
