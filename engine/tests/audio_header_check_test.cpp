// The header check that runs before the audio library decodes an upload, on real files made by
// sox and ffmpeg and on the hostile headers that crash or inflate the library.
#include <random>

#include <gtest/gtest.h>

#include "audio/audio_header_check.h"
#include "engine_harness.h"
#include "hostile_audio.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

// Members are built in declaration order, so `dir` must precede `fixtures`, and `wav44` must
// precede the FLAC, MP3 and Ogg members, which convert the tone44.wav it writes.
class AudioHeaderCheck : public testing::Test {
protected:
    TempDir dir;
    Fixtures fixtures{dir.path()};
    // The valid files the other cases start from.
    std::string wav = fixtures.mono_wav(0.5, "tone.wav");
    std::string wav44 = fixtures.sox("tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"},
                                     {"synth", "0.5", "sine", "440", "sine", "660"});
    std::string msadpcm =
        fixtures.sox("adpcm.wav", {"-r", "16000", "-c", "1", "-e", "ms-adpcm"}, {"synth", "0.5", "sine", "440"});
    // All three compressed files come from the same 44.1 kHz two-tone stereo WAV, so they differ
    // only in container and codec.
    std::string flac = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.flac", {});
    std::string mp3 = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.mp3", {"-c:a", "libmp3lame"});
    std::string ogg = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.ogg", {"-c:a", "libvorbis"});
};

TEST_F(AudioHeaderCheck, ValidFilesPass) {
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"WAV", wav}, {"44.1 kHz stereo WAV", wav44}, {"MS-ADPCM WAV", msadpcm},
             {"FLAC", flac}, {"MP3", mp3}, {"Ogg Vorbis", ogg}}) {
        // On failure the check's error text is printed beside the format's name.
        const auto checked = check_audio_header(bytes);
        EXPECT_TRUE(checked) << name << ": " << checked.error();
    }
}

// Each hostile Ogg starts from the valid `ogg` and changes one 32-bit little-endian field, so its
// check must stop at that field and nowhere earlier.
TEST_F(AudioHeaderCheck, HeadersTheDecoderCannotTakeAreRefused) {
    std::string vendor_too_long = ogg;
    set_u32le(vendor_too_long, vorbis_vendor_length_at(ogg), 0x30312e30);
    std::string comments_too_many = ogg;
    const size_t vendor_at = vorbis_vendor_length_at(ogg);
    // The comment count follows the 4-byte vendor length and the vendor text it counts, so its
    // offset is vendor_at + 4 + the stored vendor length.
    const size_t count_at = vendor_at + 4 + get_u32le(ogg, vendor_at);
    set_u32le(comments_too_many, count_at, 0x01000000);
    std::string comment_too_long = ogg;
    // The first comment's length field sits right after the 4-byte comment count.
    set_u32le(comment_too_long, count_at + 4, 0x7ffffff0);
    std::string ogg_rate_zero = ogg;
    // Expected to be the sample-rate field of the Vorbis identification header on the first page,
    // as the "sample rate 0 Hz" error below requires.
    set_u32le(ogg_rate_zero, 28 + 12, 0);

    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"WAV with 255 channels", wav_image({.channels = 255}, std::string(510, '\0')), "255 channels"},
        {"WAV with 256 channels", wav_image({.channels = 256}, std::string(512, '\0')), "256 channels"},
        {"WAV with no channels", wav_image({.channels = 0}, std::string(512, '\0')), "0 channels"},
        {"WAV at 1 Hz", wav_image({.sample_rate = 1}, std::string(3000, '\0')), "sample rate 1 Hz"},
        {"WAV at 0 Hz", wav_image({.sample_rate = 0}, std::string(3000, '\0')), "sample rate 0 Hz"},
        {"WAV at 1 GHz", wav_image({.sample_rate = 1'000'000'000}, std::string(3000, '\0')),
         "sample rate 1000000000 Hz"},
        {"FLAC at 0 Hz", flac_stream_info(0), "sample rate 0 Hz"},
        {"FLAC at 7 kHz", flac_stream_info(7000), "sample rate 7000 Hz"},
        {"Ogg Vorbis at 0 Hz", ogg_rate_zero, "sample rate 0 Hz"},
        {"Ogg Vorbis vendor text past its header", vendor_too_long, "Vorbis vendor text runs past its header"},
        {"Ogg Vorbis comment count past its header", comments_too_many, "Vorbis comment count runs past its header"},
        {"Ogg Vorbis comment past its header", comment_too_long, "Vorbis comment runs past its header"},
        {"Ogg Vorbis cut inside the comment header", ogg.substr(0, vendor_at + 8),
         "Vorbis comment header missing or cut short"},
    };
    for (const Case& c : cases) {
        const auto checked = check_audio_header(c.bytes);
        // ASSERT stops the loop before `error()` is read from a result that holds a value instead
        // of an error.
        ASSERT_FALSE(checked) << c.name;
        // The whole message is compared, so a change of wording in the check breaks these cases.
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }
}

// The bounds shown here are 1 to 254 channels and 8,000 to 384,000 Hz inclusive, each probed one
// step inside and one step outside.
TEST_F(AudioHeaderCheck, FormatLimitsAreTheAudioLibrarys) {
    EXPECT_TRUE(check_audio_format(1, 8000));
    EXPECT_TRUE(check_audio_format(254, 384000));
    EXPECT_FALSE(check_audio_format(255, 16000));
    EXPECT_FALSE(check_audio_format(0, 16000));
    EXPECT_FALSE(check_audio_format(1, 7999));
    EXPECT_FALSE(check_audio_format(1, 384001));
}

// Whatever the bytes, the check answers without reading outside them: every prefix of every valid
// file, and each of them with bytes flipped at random in its first kilobyte.
TEST_F(AudioHeaderCheck, CutAndFlippedHeadersAreReadWithinTheirBytes) {
    // A fixed seed makes the flipped bytes the same on every run, so a failure can be reproduced.
    std::mt19937 generator(11);
    for (const std::string* file : {&wav, &msadpcm, &flac, &mp3, &ogg}) {
        // Starts at length 0, so the empty input is covered; files longer than 6,000 bytes are cut
        // there.
        for (size_t length = 0; length <= std::min<size_t>(file->size(), 6000); ++length) {
            (void)check_audio_header(std::string_view(*file).substr(0, length));
        }
        // Each round starts again from the untouched file and flips three single bits, possibly
        // the same one twice.
        for (int round = 0; round < 2000; ++round) {
            std::string bytes = *file;
            for (int flips = 0; flips < 3; ++flips) {
                // The min keeps the index inside files shorter than 1,024 bytes.
                bytes[generator() % std::min<size_t>(bytes.size(), 1024)] ^= static_cast<char>(1u << (generator() % 8));
            }
            (void)check_audio_header(bytes);
        }
    }
}

}  // namespace
