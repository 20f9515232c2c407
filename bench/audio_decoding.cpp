// The engine's audio reader against ffmpeg: a 10-minute FLAC, MP3 and Ogg Vorbis file decoded to
// 16 kHz mono 32-bit float, by read_audio_data in this process and by an ffmpeg process writing
// the samples into a pipe that this process reads. Runs alternate; the ratio of the medians is
// printed. Target: at most 1.0 (at least as fast as ffmpeg).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_reading.h"
#include "test_support.h"

namespace {

using namespace qw::test;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ffmpeg decoding the file to 16 kHz mono f32; returns the seconds and the sample count.
std::pair<double, size_t> ffmpeg_decode(const std::string& path) {
    const std::string command = "ffmpeg -nostdin -loglevel error -i '" + path + "' -ar 16000 -ac 1 -f f32le -";
    const auto start = Clock::now();
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<char> buffer(1 << 20);
    std::string samples;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        samples.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "ffmpeg failed on %s\n", path.c_str());
        std::exit(1);
    }
    return {seconds, samples.size() / sizeof(float)};
}

std::pair<double, size_t> reader_decode(const std::string& path) {
    std::vector<float> mono;
    std::vector<std::vector<float>> stereo;
    const auto start = Clock::now();
    if (!read_audio_data(path, mono, stereo, false)) {
        std::exit(1);
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), mono.size()};
}

}  // namespace

int main() {
    TempDir dir;
    // Ten minutes of a voice-like signal (tones under a wobbling envelope, plus noise), 44.1 kHz stereo,
    // as a recorder would deliver it.
    const std::string source = (dir / "source.wav").string();
    if (run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", "600", "sine", "180-3000", "sine",
             "300-900", "tremolo", "3", "80", "vol", "0.5"}) != 0 ||
        run({"sox", source, (dir / "noisy.wav").string(), "synth", "600", "whitenoise", "mix", "vol", "0.8"}) != 0) {
        return 1;
    }
    struct Format {
        std::string name;
        std::string file;
        std::vector<std::string> codec;
    };
    const std::vector<Format> formats = {
        {"FLAC", "ten.flac", {"-c:a", "flac"}},
        {"MP3", "ten.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"Ogg Vorbis", "ten.ogg", {"-c:a", "libvorbis", "-q:a", "4"}},
    };

    // The reader writes its progress lines to standard error; keep the report readable.
    std::freopen("/dev/null", "w", stderr);
    std::printf("audio decoding, 10 min 44.1 kHz stereo to 16 kHz mono f32 (read_audio_data / ffmpeg)\n");
    for (const Format& format : formats) {
        const std::string path = (dir / format.file).string();
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                         (dir / "noisy.wav").string()};
        argv.insert(argv.end(), format.codec.begin(), format.codec.end());
        argv.push_back(path);
        if (run(argv) != 0) {
            return 1;
        }

        ffmpeg_decode(path);  // warm the page cache for both
        std::vector<double> reader_times;
        std::vector<double> ffmpeg_times;
        size_t reader_samples = 0;
        size_t ffmpeg_samples = 0;
        for (int i = 0; i < 5; ++i) {
            const auto [rt, rn] = reader_decode(path);
            const auto [ft, fn] = ffmpeg_decode(path);
            reader_times.push_back(rt);
            ffmpeg_times.push_back(ft);
            reader_samples = rn;
            ffmpeg_samples = fn;
        }
        const double reader = median(reader_times);
        const double ffmpeg = median(ffmpeg_times);
        std::printf("  %-10s reader %.3f s (%zu samples), ffmpeg %.3f s (%zu samples), ratio %.3f\n",
                    format.name.c_str(), reader, reader_samples, ffmpeg, ffmpeg_samples, reader / ffmpeg);
        std::fflush(stdout);
    }
    return 0;
}
