// A bounded mutation fuzz of the inference route: valid WAV (PCM, MS-ADPCM and IMA-ADPCM), FLAC,
// MP3 and Ogg Vorbis files made by sox and ffmpeg, with bytes flipped, set, cut, removed,
// inserted and appended (mostly in their headers), sent to the real engine program over a local
// socket from a fixed seed. The engine must answer every request and stay up, within a memory
// ceiling. Most requests ask for 50 ms of audio, which ends the transcription right after the
// spectrogram, so decoding is what gets exercised; every 64th runs a short transcription,
// and every other request reads two channels. Prints the figures at the end. QW_FUZZ_SEED and
// QW_FUZZ_REQUESTS change the seed and the number of requests for a longer campaign. The same
// runs against an engine started with --convert, where the uploads go to the converter (with
// MP4, WebM, Ogg Opus, AIFF, CAF, AU, AVI and WMA files among the valid ones it starts from); fewer requests by default, each
// starting the converter; no converted file may be left behind.
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "engine_harness.h"
#include "little_endian.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

constexpr uint32_t k_seed = 20240611;
constexpr int k_requests = 3000;
constexpr int k_converted_requests = 200;
constexpr size_t k_memory_ceiling_mib = 1024;

// A longer run, or another seed, for a fuzzing campaign outside the suite.
uint32_t setting(const char* name, uint32_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? static_cast<uint32_t>(std::stoul(value)) : fallback;
}

// Changes a valid file the way damaged or hostile uploads differ from it, and says how.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : random_(seed) {}

    std::string mutate(std::string bytes, std::string& how) {
        const int steps = 1 + static_cast<int>(below(4));
        for (int step = 0; step < steps; ++step) {
            how += apply(bytes) + "; ";
        }
        return bytes;
    }

    size_t below(size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(random_); }

private:
    // Headers are where the lengths, counts and formats are: three changes in four go there.
    size_t position(const std::string& bytes) {
        if (bytes.empty()) {
            return 0;
        }
        return below(4) != 0 ? below(std::min<size_t>(bytes.size(), 512)) : below(bytes.size());
    }

    std::string random_bytes(size_t count) {
        std::string out(count, '\0');
        for (char& c : out) {
            c = static_cast<char>(below(256));
        }
        return out;
    }

    std::string apply(std::string& bytes) {
        static constexpr uint32_t k_words[] = {0, 1, 2, 0x7f, 0xff, 0x100, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff};
        const size_t at = position(bytes);
        switch (below(8)) {
        case 0:
            if (at < bytes.size()) {
                bytes[at] = static_cast<char>(bytes[at] ^ (1u << below(8)));
                return "flip a bit at " + std::to_string(at);
            }
            return "nothing";
        case 1:
            if (at < bytes.size()) {
                bytes[at] = static_cast<char>(std::array<uint8_t, 5>{0, 0xff, 0x7f, 0x80, 1}[below(5)]);
                return "set the byte at " + std::to_string(at);
            }
            return "nothing";
        case 2:
            if (at + 4 <= bytes.size()) {
                set_u32le(bytes, at, below(3) == 0 ? static_cast<uint32_t>(below(1u << 31)) : k_words[below(10)]);
                return "set 32 bits at " + std::to_string(at);
            }
            return "nothing";
        case 3:
            bytes.resize(at);
            return "cut at " + std::to_string(at);
        case 4:
            bytes.erase(at, 1 + below(64));
            return "remove at " + std::to_string(at);
        case 5:
            bytes.insert(at, random_bytes(1 + below(64)));
            return "insert at " + std::to_string(at);
        case 6:
            bytes += random_bytes(1 + below(4096));
            return "append";
        default: {
            const size_t from = below(bytes.size());
            bytes += bytes.substr(from, below(8192));
            return "repeat from " + std::to_string(from);
        }
        }
    }

    std::mt19937 random_;
};

// The valid files the mutations start from, the same on every run: sox without its random
// dither (-R), ffmpeg without random stream serials and version strings (bitexact).
std::string sox_seed(const TempDir& dir, const std::string& name, std::vector<std::string> format) {
    std::vector<std::string> argv = {"sox", "-R", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.insert(argv.end(), {(dir / name).string(), "synth", "0.5", "sine", "440", "sine", "660"});
    EXPECT_EQ(run(argv), 0) << name;
    return read_file(dir / name);
}

std::string ffmpeg_seed(const TempDir& dir, const std::string& input, const std::string& name,
                        std::vector<std::string> codec) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-fflags", "+bitexact",
                                     "-i", (dir / input).string(), "-fflags", "+bitexact", "-flags:a", "+bitexact"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back((dir / name).string());
    EXPECT_EQ(run(argv), 0) << name;
    return read_file(dir / name);
}

enum class Mode { Direct, Converted };

class Fuzz : public testing::TestWithParam<Mode> {};

TEST_P(Fuzz, EngineAnswersEveryMutatedUploadAndStaysUp) {
    const bool converted = GetParam() == Mode::Converted;
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> seeds = {
        {"wav", sox_seed(dir, "tone.wav", {"-r", "16000", "-c", "1", "-b", "16"})},
        {"wav44", sox_seed(dir, "tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"})},
        {"ms-adpcm", sox_seed(dir, "ms.wav", {"-r", "16000", "-c", "1", "-e", "ms-adpcm"})},
        {"ima-adpcm", sox_seed(dir, "ima.wav", {"-r", "22050", "-c", "2", "-e", "ima-adpcm"})},
        {"flac", ffmpeg_seed(dir, "tone44.wav", "tone.flac", {})},
        {"mp3", ffmpeg_seed(dir, "tone44.wav", "tone.mp3", {"-c:a", "libmp3lame"})},
        {"ogg", ffmpeg_seed(dir, "tone44.wav", "tone.ogg", {"-c:a", "libvorbis"})},
    };
    if (converted) {
        seeds.emplace_back("m4a", ffmpeg_seed(dir, "tone44.wav", "tone.m4a", {"-c:a", "aac"}));
        seeds.emplace_back("webm", ffmpeg_seed(dir, "tone44.wav", "tone.webm", {"-c:a", "libopus"}));
        // Containers whose declarations the engine reads before converting.
        seeds.emplace_back("opus", ffmpeg_seed(dir, "tone44.wav", "tone.opus", {"-c:a", "libopus"}));
        seeds.emplace_back("aiff", ffmpeg_seed(dir, "tone44.wav", "tone.aiff", {}));
        seeds.emplace_back("caf", ffmpeg_seed(dir, "tone44.wav", "tone.caf", {"-c:a", "alac"}));
        seeds.emplace_back("au", ffmpeg_seed(dir, "tone44.wav", "tone.au", {}));
        seeds.emplace_back("avi", ffmpeg_seed(dir, "tone44.wav", "tone.avi", {"-c:a", "pcm_s16le"}));
        seeds.emplace_back("wma", ffmpeg_seed(dir, "tone44.wav", "tone.wma", {"-c:a", "wmav2"}));
    }
    for (const auto& [name, bytes] : seeds) {
        ASSERT_FALSE(bytes.empty()) << name;
    }

    TempDir tmp;
    EngineOptions options{.local_socket = true};
    if (converted) {
        options.args = {"--convert", "--tmp-dir", tmp.path().string()};
    }
    RunningEngine engine(options);
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    const auto client = engine.client();

    const uint32_t seed = setting("QW_FUZZ_SEED", k_seed);
    const int requests =
        static_cast<int>(setting("QW_FUZZ_REQUESTS", converted ? k_converted_requests : k_requests));
    Mutator mutator(seed);
    std::map<int, int> statuses;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        const auto& [name, original] = seeds[mutator.below(seeds.size())];
        std::string how = name + ": ";
        const std::string upload = mutator.mutate(original, how);
        httplib::MultipartFormDataItems items = {audio_part(upload, "fuzz"), field("temperature_inc", "0"),
                                                 field("best_of", "1"), field("max_len", "0")};
        if (i % 64 != 0) {
            items.push_back(field("duration", "50"));
        }
        if (i % 2 == 0) {
            items.push_back(field("diarize", "true"));
        }
        const auto res = client->Post("/inference", items);
        if (!res || !engine.child().running()) {
            FAIL() << "request " << i << " (seed " << seed << ", " << how << ") got no answer: "
                   << httplib::to_string(res.error()) << "; engine running: " << engine.child().running() << "\n"
                   << engine.child().stderr_text().substr(engine.child().stderr_text().size() > 4000
                                                              ? engine.child().stderr_text().size() - 4000
                                                              : 0);
        }
        ++statuses[res->status];
        EXPECT_TRUE(res->status == 200 || res->status == 400 || res->status == 500)
            << "request " << i << " (" << how << "): " << res->status << " " << res->body;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const size_t peak = peak_rss_mib(engine.child().pid());

    std::ostringstream figures;
    figures << "fuzz" << (converted ? " with --convert" : "") << ": seed " << seed << ", " << requests << " requests in " << seconds << " s, answers:";
    for (const auto& [status, n] : statuses) {
        figures << " " << status << " x" << n;
    }
    figures << ", engine crashes: 0, peak RSS " << peak << " MiB";
    std::printf("%s\n", figures.str().c_str());
    RecordProperty("figures", figures.str());

    EXPECT_TRUE(engine.child().running());
    EXPECT_LT(peak, k_memory_ceiling_mib);
    EXPECT_EQ(conversion_leftovers(tmp.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Engine, Fuzz, testing::Values(Mode::Direct, Mode::Converted),
                         [](const auto& info) { return info.param == Mode::Converted ? "Converted" : "Direct"; });

}  // namespace
