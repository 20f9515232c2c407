// What an upload's container declares about its audio, read before the converter decodes it:
// real files made by sox and ffmpeg pass, at every rate the engine takes; crafted headers that
// declare a rate, channel count or length out of bounds, or that cannot be read, are refused.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversion/container_declarations.h"
#include "crafted_containers.h"
#include "engine_harness.h"
#include "hostile_audio.h"
#include "conversion/upload_container.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

// What the check answers: nothing for a pass, else the kind of refusal.
std::optional<AudioReadError> refusal(const std::string& bytes, std::string_view demuxer) {
    // Stderr is captured around the check so a pass can be held to printing nothing and a refusal
    // to printing its fixed message prefix.
    testing::internal::CaptureStderr();
    const auto checked = check_container_declarations(bytes, demuxer);
    const std::string error_output = testing::internal::GetCapturedStderr();
    // A truthy result is a pass, which must print nothing. A refusal must print a line that starts
    // with the fixed prefix, and its error kind is returned so the caller can compare it with what
    // the case expects.
    if (checked) {
        EXPECT_EQ(error_output, "");
        return std::nullopt;
    }
    EXPECT_TRUE(error_output.starts_with("error: the container's declarations are refused: ")) << error_output;
    return checked.error();
}

// These are the expectations of the cases. k_pass compares equal to an empty optional, so a case
// that expects a pass reports whichever refusal kind came back.
constexpr auto k_pass = std::nullopt;
constexpr auto k_unreadable = AudioReadError::Undecodable;
constexpr auto k_too_long = AudioReadError::TooLong;

// These bracket the length limit: 8 hours (28 800 s) is expected to pass and 9 hours (32 400 s) to
// be refused as too long, so the limit lies between them.
constexpr double k_eight_hours_s = 8 * 3600;
constexpr double k_nine_hours_s = 9 * 3600;

// Each of the four rates is synthesised as a one-second stereo 16-bit sine and re-encoded into
// eight containers, giving 32 cases named like "44100.caf (ALAC)". The other encoded containers at
// 48 kHz and two special streams follow. Every file must be recognised as its demuxer and pass.
TEST(ContainerDeclarations, RealFilesPassAtEveryRateTheEngineTakes) {
    TempDir dir;
    Fixtures fixtures(dir.path());
    std::vector<EncodedContainer> cases;
    for (const char* rate : {"8000", "44100", "96000", "384000"}) {
        const std::string source = std::string("tone") + rate + ".wav";
        fixtures.sox(source, {"-r", rate, "-c", "2", "-b", "16"}, {"synth", "1", "sine", "440"});
        // Output names are prefixed with the rate so one rate's files do not overwrite another's
        // in the shared directory. For example, rate 96000 with ".au" writes 96000.au.
        const auto encoded = [&](const std::string& name, std::vector<std::string> codec) {
            return fixtures.ffmpeg_from(fixtures.path(source), rate + name, std::move(codec));
        };
        // The structured binding copies each entry, and the bytes are copied again into cases
        // under the rate-prefixed name.
        for (auto [name, demuxer, bytes] : std::vector<EncodedContainer>{
                 {".aiff", "aiff", encoded(".aiff", {})},
                 {".au", "au", encoded(".au", {})},
                 {".caf (ALAC)", "caf", encoded(".caf", {"-c:a", "alac"})},
                 {".caf (PCM)", "caf", encoded("pcm.caf", {})},
                 {".mkv (FLAC)", "matroska", encoded(".mkv", {"-c:a", "flac"})},
                 {".m4a (ALAC)", "mov", encoded(".m4a", {"-c:a", "alac"})},
                 {".mov (PCM)", "mov", encoded(".mov", {"-c:a", "pcm_s16le"})},
                 {".ogg (FLAC)", "ogg", encoded("flac.ogg", {"-c:a", "flac"})}}) {
            cases.push_back({rate + name, demuxer, bytes});
        }
    }
    // The rest at the rates their codecs take.
    fixtures.sox("tone48000.wav", {"-r", "48000", "-c", "2", "-b", "16"}, {"synth", "1", "sine", "440"});
    // encoded_containers gives further formats encoded from the 48 kHz tone, each already carrying
    // its own name and demuxer.
    for (auto& c : encoded_containers(fixtures, fixtures.path("tone48000.wav"))) {
        cases.push_back(std::move(c));
    }
    // With an empty moov the sample tables live in fragments, so the movie box alone must still be
    // read as a pass.
    cases.push_back({"fragmented MP4", "mov",
                     fixtures.ffmpeg_from(fixtures.path("tone48000.wav"), "fragmented.mp4",
                                          {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"})});
    // This reuses tone8000.wav, which the rate loop above writes, so the case must stay after that
    // loop.
    cases.push_back({"Opus in Ogg at 8 kHz mono", "ogg",
                     fixtures.ffmpeg_from(fixtures.path("tone8000.wav"), "tone8000.opus",
                                          {"-c:a", "libopus", "-ac", "1"})});
    for (const auto& [name, demuxer, bytes] : cases) {
        SCOPED_TRACE(name);
        // ASSERT stops the whole test at the first file whose sniffed container disagrees with its
        // demuxer, since checking it as the wrong demuxer would prove nothing.
        ASSERT_EQ(upload_container(bytes), std::optional<std::string_view>(demuxer));
        EXPECT_EQ(refusal(bytes, demuxer), k_pass);
    }
}

// A Case is one crafted input: a label for the trace, the demuxer it is checked as, its bytes, and
// the refusal expected, or an empty optional for a pass.
struct Case {
    std::string name;
    std::string demuxer;
    std::string bytes;
    std::optional<AudioReadError> expected;
};

// EXPECT does not stop the loop, so every case runs even after a failure, and each failure is
// tagged with its case name.
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.bytes, c.demuxer), c.expected);
    }
}

TEST(ContainerDeclarations, AuAiffAndCafHeaders) {
    // 32 000 zero bytes make one second of 16 kHz mono at 16 bits, the audio most AU, AIFF and CAF
    // cases hold.
    const std::string second(32000, '\0');
    // This is an 80-bit extended value whose exponent is all ones and whose mantissa is nonzero,
    // which IEEE extended precision reads as not a number.
    const std::string nan_rate = std::string("\x7f\xff", 2) + big_endian(0xc000000000000000, 8);
    // A CAF data chunk whose size is all ones runs to the end of the file under CAF's rules. The
    // four zero bytes before the audio are the chunk's edit count.
    const std::string caf_data_to_end = caf_chunk("data", big_endian(0, 4) + second, UINT64_MAX);
    // A declared length beyond the bytes held passes for AU and PCM AIFF, for example an AU size
    // of 9 × 3600 × 16000 × 2 / 4 = 259 200 000. The same 9 hours declared as IMA ADPCM frames or
    // as CAF packets is refused. The packet table holds an 8-byte packet count and 16 zero bytes:
    // 126 562 packets of 4096 frames is refused, while 7 hours, 98 437 packets, passes.
    expect_cases({
        {"AU, a second at 16 kHz", "au", au_file(16000, 1, second), k_pass},
        {"AU at 1 Hz (60 KB: 8 hours at 16 kHz)", "au", au_file(1, 1, std::string(60000, '\0')), k_unreadable},
        {"AU at 400 kHz", "au", au_file(400000, 1, second), k_unreadable},
        {"AU of 0 channels", "au", au_file(16000, 0, second), k_unreadable},
        {"AU of 255 channels", "au", au_file(16000, 255, second), k_unreadable},
        {"AU with a data offset inside its header", "au", au_file(16000, 1, second).replace(4, 4, big_endian(8, 4)),
         k_unreadable},
        {"AU cut in its header", "au", au_file(16000, 1, "").substr(0, 20), k_unreadable},
        {"AU claiming 9 hours of data, holding a second", "au",
         au_file(16000, 1, second, 3, static_cast<uint32_t>(k_nine_hours_s * 16000 * 2 / 4)), k_pass},
        {"AIFF, a second at 16 kHz", "aiff", aiff_file({}, second), k_pass},
        {"AIFF at 1 Hz", "aiff", aiff_file({.rate = extended(1)}, second), k_unreadable},
        {"AIFF at 0 Hz", "aiff", aiff_file({.rate = extended(0)}, second), k_unreadable},
        {"AIFF at a rate that is no number", "aiff", aiff_file({.rate = nan_rate}, second), k_unreadable},
        {"AIFF of 300 channels", "aiff", aiff_file({.channels = 300}, second), k_unreadable},
        {"AIFF claiming 9 hours, holding a second", "aiff",
         aiff_file({.frames = static_cast<uint32_t>(k_nine_hours_s * 16000)}, second), k_pass},
        {"AIFC of IMA ADPCM declaring 9 hours", "aiff",
         aiff_file({.frames = static_cast<uint32_t>(k_nine_hours_s * 16000), .compression = "ima4"}, second),
         k_too_long},
        {"AIFF without COMM", "aiff", "FORM" + big_endian(4, 4) + "AIFF", k_unreadable},
        {"AIFF with its COMM cut short", "aiff", aiff_file({}, second).substr(0, 30), k_unreadable},
        {"AIFF whose chunk size runs past the end", "aiff",
         "FORM" + big_endian(4, 4) + "AIFF" + "JUNK" + big_endian(0xfffffff0, 4), k_unreadable},
        {"CAF, a second of PCM at 16 kHz", "caf", caf_file(caf_desc({}) + caf_data_to_end), k_pass},
        {"CAF at 1 Hz", "caf", caf_file(caf_desc({.rate = 1}) + caf_data_to_end), k_unreadable},
        {"CAF at an infinite rate", "caf", caf_file(caf_desc({.rate = INFINITY}) + caf_data_to_end), k_unreadable},
        {"CAF of 0 channels", "caf", caf_file(caf_desc({.channels = 0}) + caf_data_to_end), k_unreadable},
        {"CAF of packets of 4096 frames declaring 9 hours", "caf",
         caf_file(caf_desc({.bytes_per_packet = 0, .frames_per_packet = 4096}) +
                  caf_chunk("pakt", big_endian(static_cast<uint64_t>(k_nine_hours_s * 16000 / 4096), 8) +
                                        std::string(16, '\0')) +
                  caf_data_to_end),
         k_too_long},
        {"CAF of packets of 4096 frames declaring 7 hours", "caf",
         caf_file(caf_desc({.bytes_per_packet = 0, .frames_per_packet = 4096}) +
                  caf_chunk("pakt", big_endian(7 * 3600 * 16000 / 4096, 8) + std::string(16, '\0')) + caf_data_to_end),
         k_pass},
        {"CAF with its packet table cut short", "caf",
         caf_file(caf_desc({.bytes_per_packet = 0, .frames_per_packet = 4096}) +
                  caf_chunk("pakt", big_endian(1, 8)) + caf_data_to_end),
         k_unreadable},
        {"CAF without a description", "caf", caf_file(caf_data_to_end), k_unreadable},
        {"CAF with a chunk of negative size", "caf", caf_file(caf_chunk("free", "", UINT64_MAX - 7) + caf_desc({})),
         k_unreadable},
    });
}

TEST(ContainerDeclarations, MatroskaHeaders) {
    // These audio settings are 48 kHz and 2 channels, under the two ids that the 1 Hz and
    // channel-count cases below vary.
    const std::string audio = ebml_float(0xB5, 48000) + ebml_uint(0x9F, 2);
    const std::string tracks = matroska_audio_track(audio);
    // 60 000 ticks at the default timecode scale of a millisecond per tick is the one minute that
    // the first case names.
    const std::string info = matroska_info(60'000);
    // In the microsecond case the timecode scale is 1000 ns and the duration 9 × 3600 × 1e6 =
    // 3.24e10 ticks, so the duration is scaled rather than read as milliseconds. The order of Info
    // and Tracks does not matter. A missing duration passes as a live stream, and a video track's
    // rate is ignored. A segment of unknown size is still read through to the end of the bytes.
    expect_cases({
        {"a minute at 48 kHz", "matroska", matroska_file(info, tracks), k_pass},
        {"8 hours", "matroska", matroska_file(matroska_info(k_eight_hours_s * 1000), tracks), k_pass},
        {"9 hours", "matroska", matroska_file(matroska_info(k_nine_hours_s * 1000), tracks), k_too_long},
        {"9 hours in a timecode scale of microseconds", "matroska",
         matroska_file(ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000) + ebml_float(0x4489, k_nine_hours_s * 1e6)), tracks),
         k_too_long},
        {"9 hours, the tracks first", "matroska", matroska_file(tracks, matroska_info(k_nine_hours_s * 1000)),
         k_too_long},
        {"no duration (a live stream)", "matroska", matroska_file(matroska_info(std::nullopt), tracks), k_pass},
        {"a duration that is no number", "matroska", matroska_file(matroska_info(NAN), tracks), k_unreadable},
        {"a negative duration", "matroska", matroska_file(matroska_info(-1), tracks), k_unreadable},
        {"a duration of 2 bytes", "matroska",
         matroska_file(ebml(0x1549A966, ebml(0x4489, std::string(2, '\x40'))), tracks), k_unreadable},
        {"a timecode scale of 0", "matroska", matroska_file(ebml(0x1549A966, ebml_uint(0x2AD7B1, 0)), tracks),
         k_unreadable},
        {"1 Hz", "matroska", matroska_file(info, matroska_audio_track(ebml_float(0xB5, 1))), k_unreadable},
        {"an output frequency of 1 MHz", "matroska",
         matroska_file(info, matroska_audio_track(audio + ebml_float(0x78B5, 1e6))), k_unreadable},
        {"0 channels", "matroska", matroska_file(info, matroska_audio_track(ebml_uint(0x9F, 0))), k_unreadable},
        {"300 channels", "matroska", matroska_file(info, matroska_audio_track(ebml_uint(0x9F, 300))), k_unreadable},
        {"a channel count of 9 bytes", "matroska",
         matroska_file(info, matroska_audio_track(ebml(0x9F, std::string(9, '\x01')))), k_unreadable},
        {"no audio settings (8 kHz mono by default)", "matroska", matroska_file(info, matroska_audio_track("")),
         k_pass},
        {"a video track at 1 Hz", "matroska",
         matroska_file(info, ebml(0x1654AE6B, ebml(0xAE, ebml_uint(0x83, 1) + ebml(0xE1, ebml_float(0xB5, 1))))),
         k_pass},
        {"no tracks", "matroska", matroska_file(info, ""), k_unreadable},
        {"no segment", "matroska", ebml(0x1A45DFA3, ebml(0x4282, "matroska")), k_unreadable},
        {"tracks behind a cluster of unknown size", "matroska",
         ebml(0x1A45DFA3, "") + ebml(0x18538067, info + ebml(0x1F43B675, tracks, true)), k_unreadable},
        {"a segment of unknown size", "matroska",
         ebml(0x1A45DFA3, "") + ebml(0x18538067, matroska_info(k_nine_hours_s * 1000) + tracks, true), k_too_long},
        {"an info element claiming more than the file", "matroska",
         ebml(0x1A45DFA3, "") + ebml(0x18538067, tracks + matroska_info(k_nine_hours_s * 1000)).substr(0, 200) +
             std::string("\x15\x49\xa9\x66\x01\x7f\xff\xff\xff\xff\xff\xfe", 12) +
             ebml_float(0x4489, k_nine_hours_s * 1000),
         k_too_long},
        {"cut in an element's id", "matroska", std::string("\x1a\x45\xdf\xa3\x80\x18\x53", 7), k_unreadable},
    });
}

TEST(ContainerDeclarations, Mp4Headers) {
    // This wrapper lets each case pass designated initialisers without naming Mp4Track.
    const auto track = [](Mp4Track t) { return mp4_track(t); };
    // 9 × 3600 × 16000 = 518 400 000 ticks at 16 000 ticks a second, which still fits in 32 bits.
    const auto nine_hours = static_cast<uint32_t>(k_nine_hours_s * 16000);
    std::string version2 = track({});
    // A QuickTime sound description of version 2: the rate as a float and the channels after it.
    const size_t entry = version2.find("sowt") + 4;
    // Eight bytes in, after six reserved bytes and the data reference index, lies the sound
    // description version, set here to 2.
    set_bytes(version2, entry + 8, big_endian(2, 2));
    // After the 20 bytes of version-0 fields, this inserts a 4-byte 72, the rate 1e6 as a double,
    // a 4-byte channel count of 2, and 20 zero bytes.
    version2.insert(entry + 28, big_endian(72, 4) + big_endian_double(1e6) + big_endian(2, 4) + std::string(20, '\0'));
    // A duration of all ones passes as unknown. In the fragments case the movie header says 0
    // ticks and the mehd box says 32 400 000 ms, which is refused. A 64-bit box size of all ones
    // is read to the end of the bytes, so the 9-hour track inside it is still found.
    expect_cases({
        {"a second at 16 kHz", "mov", mp4_file(track({})), k_pass},
        {"9 hours", "mov", mp4_file(track({.duration = nine_hours})), k_too_long},
        {"9 hours, the movie box after the media data", "mov",
         mp4_box("ftyp", "M4A " + big_endian(0, 4)) + mp4_box("mdat", "") +
             mp4_box("moov", track({.duration = nine_hours})),
         k_too_long},
        {"an unknown duration", "mov", mp4_file(track({.duration = 0xffffffff})), k_pass},
        {"1 Hz", "mov", mp4_file(track({.rate = 1})), k_unreadable},
        {"0 channels", "mov", mp4_file(track({.channels = 0})), k_unreadable},
        {"300 channels", "mov", mp4_file(track({.channels = 300})), k_unreadable},
        {"over 65535 Hz: the media time scale, 96 kHz", "mov", mp4_file(track({.time_scale = 96000, .rate = 0})),
         k_pass},
        {"over 65535 Hz: the media time scale, 1 Hz", "mov",
         mp4_file(track({.time_scale = 1, .duration = 1, .rate = 0})), k_unreadable},
        {"a time scale of 0", "mov", mp4_file(track({.time_scale = 0})), k_unreadable},
        {"a version 2 description at 1 MHz", "mov", mp4_file(version2), k_unreadable},
        {"a video track at 1 Hz", "mov", mp4_file(track({.handler = "vide", .rate = 1})), k_pass},
        {"an audio track cut in its sample description", "mov",
         mp4_file(track({}).substr(0, track({}).find("sowt") + 20)), k_unreadable},
        {"no movie box", "mov", mp4_box("ftyp", "M4A " + big_endian(0, 4)) + mp4_box("mdat", ""), k_unreadable},
        {"a movie box of a 64-bit size past the end", "mov",
         big_endian(1, 4) + "moov" + big_endian(UINT64_MAX, 8) + track({.duration = nine_hours}), k_too_long},
        {"a box smaller than its header", "mov", big_endian(4, 4) + "moov" + track({}), k_unreadable},
        {"fragments declaring 9 hours", "mov",
         mp4_file(mp4_box("mvhd", std::string(12, '\0') + big_endian(1000, 4) + big_endian(0, 4)) +
                  track({.duration = 0}) +
                  mp4_box("mvex", mp4_box("mehd", big_endian(0, 4) + big_endian(k_nine_hours_s * 1000, 4)))),
         k_too_long},
    });
}

TEST(ContainerDeclarations, OggAdtsAndAmrStreams) {
    TempDir dir;
    Fixtures fixtures(dir.path());
    fixtures.sox("tone.wav", {"-r", "48000", "-c", "2", "-b", "16"}, {"synth", "1", "sine", "440"});
    const std::string opus = fixtures.ffmpeg_from(fixtures.path("tone.wav"), "tone.opus", {"-c:a", "libopus"});
    const std::string ogg_flac = fixtures.ffmpeg_from(fixtures.path("tone.wav"), "flac.ogg", {"-c:a", "flac"});
    const std::string vorbis = fixtures.ffmpeg_from(fixtures.path("tone.wav"), "tone.ogg", {"-c:a", "libvorbis"});
    const std::string aac = fixtures.ffmpeg_from(fixtures.path("tone.wav"), "tone.aac", {"-c:a", "aac", "-f", "adts"});
    std::string opus_no_channels = opus;
    // The byte 9 past the 'OpusHead' magic is the channel count, coming after the 8-byte magic and
    // a version byte.
    opus_no_channels[opus.find("OpusHead") + 9] = '\0';
    std::string aac_at_7350 = aac;
    // Bits 2 to 5 of the third ADTS header byte hold the sampling frequency index. The mask 0xc3
    // keeps the other bits and index 12 takes their place, changing only the first frame.
    aac_at_7350[2] = static_cast<char>((aac[2] & 0xc3) | (12 << 2));
    std::string aac_reserved_rate = aac;
    // Index 13 is put in the same four bits for the reserved-rate case.
    aac_reserved_rate[2] = static_cast<char>((aac[2] & 0xc3) | (13 << 2));
    // Page-sized pieces of garbage between the pages: passed over to the next page.
    const std::string opus_after_garbage = opus.substr(0, 200) + std::string(5000, 'O') +
                                           ogg_with_last_granule(opus, uint64_t(k_nine_hours_s * 48000)).substr(200);
    // 11 is the ADTS sampling frequency index for 8 kHz, used in the empty-frame cases.
    const auto eight_kHz = 11u;
    // This converts seconds to seconds × 8000 / 4096, truncated: 7 hours gives 49 218 and 9 hours
    // gives 63 281.
    const auto adts_seconds = [](double seconds) { return static_cast<uint64_t>(seconds * 8000 / 4096); };
    // Opus granule positions count 48 kHz samples, so 9 hours is 1 555 200 000. The FLAC stream
    // uses the same number because its source is 48 kHz. The AMR cases count 50 frames a second: 1
    // 260 000 frames for 7 hours and 1 620 000 for 9.
    expect_cases({
        {"Opus claiming 9 hours", "ogg", ogg_with_last_granule(opus, uint64_t(k_nine_hours_s * 48000)), k_too_long},
        {"Opus claiming 8 hours", "ogg", ogg_with_last_granule(opus, uint64_t(k_eight_hours_s * 48000)), k_pass},
        {"Opus claiming 9 hours behind garbage", "ogg", opus_after_garbage, k_too_long},
        {"Opus of 0 channels", "ogg", opus_no_channels, k_unreadable},
        {"Opus cut in its header", "ogg", opus.substr(0, opus.find("OpusHead") + 9), k_unreadable},
        {"FLAC in Ogg claiming 9 hours", "ogg", ogg_with_last_granule(ogg_flac, uint64_t(k_nine_hours_s * 48000)),
         k_too_long},
        // Vorbis streams are counted by the engine's own decoder.
        {"Vorbis claiming 9 hours", "ogg", ogg_with_last_granule(vorbis, uint64_t(k_nine_hours_s * 48000)), k_pass},
        {"AAC at 7350 Hz", "aac", aac_at_7350, k_unreadable},
        {"AAC at a reserved rate", "aac", aac_reserved_rate, k_unreadable},
        {"AAC of 7 hours of empty frames (280 KB)", "aac", adts_frames(adts_seconds(7 * 3600), eight_kHz), k_pass},
        {"AAC of 9 hours of empty frames (440 KB)", "aac", adts_frames(adts_seconds(k_nine_hours_s), eight_kHz),
         k_too_long},
        {"AAC cut in its first header", "aac", aac.substr(0, 5), k_unreadable},
        {"AMR of 7 hours without speech", "amr", amr_without_speech(7 * 3600 * 50), k_pass},
        {"AMR of 9 hours without speech (1.6 MB)", "amr", amr_without_speech(9 * 3600 * 50), k_too_long},
    });
}

TEST(ContainerDeclarations, AviAndAsfHeaders) {
    TempDir dir;
    Fixtures fixtures(dir.path());
    fixtures.sox("tone.wav", {"-r", "48000", "-c", "2", "-b", "16"}, {"synth", "1", "sine", "440"});
    const std::string avi = fixtures.ffmpeg_from(fixtures.path("tone.wav"), "tone.avi", {"-c:a", "pcm_s16le"});
    const std::string wma = fixtures.ffmpeg_from(fixtures.path("tone.wav"), "tone.wma", {"-c:a", "wmav2"});
    std::string avi_300_channels = avi;
    // Past the 8-byte 'strf' chunk header and the 2-byte format tag lies the little-endian channel
    // count, which is set to 300.
    set_le(avi_300_channels, avi.find("strf") + 8 + 2, 300, 2);
    // Twelve bytes keep only the RIFF header, so the header list is missing. The broadcast WMA
    // declares 9 hours yet passes, because its duration is marked unknown.
    expect_cases({
        {"AVI", "avi", avi, k_pass},
        {"AVI at 1 Hz", "avi", avi_with_rate(avi, 1), k_unreadable},
        {"AVI of 300 channels", "avi", avi_300_channels, k_unreadable},
        {"AVI declaring 9 hours", "avi", avi_with_seconds(avi, 9 * 3600), k_too_long},
        {"AVI declaring 7 hours", "avi", avi_with_seconds(avi, 7 * 3600), k_pass},
        {"AVI without its header list", "avi", avi.substr(0, 12), k_unreadable},
        {"AVI cut in its stream header", "avi", avi.substr(0, avi.find("strh") + 20), k_unreadable},
        {"WMA", "asf", wma, k_pass},
        {"WMA at 1 Hz", "asf", asf_with_rate(wma, 1), k_unreadable},
        {"WMA declaring 9 hours", "asf", asf_with_seconds(wma, 9 * 3600), k_too_long},
        {"WMA declaring 7 hours", "asf", asf_with_seconds(wma, 7 * 3600), k_pass},
        {"WMA broadcast, its duration unknown", "asf", asf_with_seconds(wma, 9 * 3600, true), k_pass},
        {"WMA cut in its file properties", "asf", wma.substr(0, wma.find(k_asf_file_properties) + 70), k_unreadable},
    });
}

// Whatever the bytes, the checks answer without reading outside them: every prefix of a real file
// of each container (copied, so a read past its end is one past an allocation), and each file
// with bytes flipped at random in its first kilobyte.
TEST(ContainerDeclarations, CutAndFlippedFilesAreReadWithinTheirBytes) {
    TempDir dir;
    Fixtures fixtures(dir.path());
    // Half a second of audio keeps the files small, so the prefix and flip loops below stay quick.
    fixtures.sox("tone.wav", {"-r", "48000", "-c", "2", "-b", "16"}, {"synth", "0.5", "sine", "440"});
    std::vector<EncodedContainer> files = encoded_containers(fixtures, fixtures.path("tone.wav"));
    // This adds PCM CAF, FLAC in Ogg, 100 AMR frames, and the crafted Matroska and MP4 files to
    // the encoded ones.
    files.push_back({"caf (PCM)", "caf", fixtures.ffmpeg_from(fixtures.path("tone.wav"), "pcm.caf", {})});
    files.push_back(
        {"ogg (FLAC)", "ogg", fixtures.ffmpeg_from(fixtures.path("tone.wav"), "flac.ogg", {"-c:a", "flac"})});
    files.push_back({"amr", "amr", amr_without_speech(100)});
    files.push_back({"matroska (crafted)", "matroska",
                     matroska_file(matroska_info(1000), matroska_audio_track(ebml_float(0xB5, 48000)))});
    files.push_back({"mp4 (crafted)", "mov", mp4_file(mp4_track({}))});
    // A fixed seed flips the same bytes on every run, so any failure can be reproduced.
    std::mt19937 generator(11);
    for (const auto& [name, demuxer, file] : files) {
        SCOPED_TRACE(name);
        // Every prefix is checked, from the empty string up to 6000 bytes or the whole file.
        // Results are ignored because only reading within the bytes is under test, and stderr is
        // swallowed to keep refusals quiet.
        for (size_t length = 0; length <= std::min<size_t>(file.size(), 6000); ++length) {
            testing::internal::CaptureStderr();
            (void)check_container_declarations(std::string(file, 0, length), demuxer);
            (void)testing::internal::GetCapturedStderr();
        }
        // Each of the 2000 rounds per file starts from a fresh copy and makes three single-bit
        // flips.
        for (int round = 0; round < 2000; ++round) {
            std::string bytes = file;
            for (int flips = 0; flips < 3; ++flips) {
                // The index falls within the first 1024 bytes, or the whole file if it is shorter,
                // and one of eight bits is toggled. Two flips can land on the same bit and undo
                // each other.
                bytes[generator() % std::min<size_t>(bytes.size(), 1024)] ^= static_cast<char>(1u << (generator() % 8));
            }
            testing::internal::CaptureStderr();
            (void)check_container_declarations(bytes, demuxer);
            (void)testing::internal::GetCapturedStderr();
        }
    }
}

}  // namespace
