// The engine's audio reader against ffmpeg: a FLAC, MP3 and Ogg Vorbis file (10 minutes of a
// voice-like signal, 44.1 kHz stereo) decoded to 16 kHz mono 32-bit float. Both sides run the same
// way: a process of its own that decodes the file and writes the samples into a pipe, which this
// process reads to the end; a side's time runs from just before its process is made until it
// has ended and every sample has arrived. The reader's process is this program started again
// with --decode, which calls read_audio_data. So both sides pay a process start-up and the pipe.
//
// Per format: one uncounted run of each side (the page cache, the dynamic loader), then rounds
// whose order turns each round. Both sides' samples are compared: about as many, and the same
// signal (the correlation at the best lag, the decoders' delays differing; and the level).
// Target: reader / ffmpeg at most 1.0.
//
// Usage: audio_decoding_bench [rounds (5)] [seconds of audio (600)]
//        audio_decoding_bench --short           (one round over 5 s of audio)
//        audio_decoding_bench --decode <file>   (the reader's side; started by the benchmark)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_reading.h"
#include "bench_run.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace qw::test;
using Clock = std::chrono::steady_clock;

constexpr const char* DECODE_FLAG = "--decode";
// How far apart the two decoders' outputs may start (encoder delay and padding of MP3 and
// Vorbis, resampler delays): 0.15 s.
constexpr int MOST_LAG = 2400;
// The outputs must follow the same signal this closely, and their levels must agree this well.
constexpr double LEAST_CORRELATION = 0.95;
constexpr double MOST_LEVEL_DIFFERENCE = 0.05;

// The reader's side: decodes the file and writes the samples to standard output.
int decode_to_stdout(const std::string& path)
{
    std::vector<float> mono;
    std::vector<std::vector<float>> stereo;
    if (!read_audio_data(path, mono, stereo, false))
        return 1;
    const std::size_t written = std::fwrite(mono.data(), sizeof(float), mono.size(), stdout);
    return written == mono.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

struct Decoded {
    double seconds = 0;
    std::vector<float> samples;
};

// Runs the program (found on PATH when it has no slash) with its standard output into a pipe
// read here; nullopt when it could not start or did not end well.
std::optional<Decoded> decode_in_process(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return std::nullopt;
    }
    std::vector<char> bytes;
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const ssize_t n = ::read(pipe_ends[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    Decoded decoded{seconds, std::vector<float>(bytes.size() / sizeof(float))};
    std::memcpy(decoded.samples.data(), bytes.data(), decoded.samples.size() * sizeof(float));
    return decoded;
}

struct Agreement {
    int lag = 0;
    double correlation = -1;
    double level_ratio = 0;  // reader's RMS / ffmpeg's
};

// The lag (reader against ffmpeg) at which a stretch of one second from the middle correlates
// best, then the correlation and the levels over everything both hold at that lag.
Agreement compare(const std::vector<float>& reader, const std::vector<float>& ffmpeg)
{
    Agreement agreement;
    const std::size_t window = std::min<std::size_t>(16000, ffmpeg.size() / 4);
    const std::size_t at = ffmpeg.size() / 2;
    if (window == 0 || at + window + MOST_LAG > reader.size() || at < std::size_t(MOST_LAG))
        return agreement;
    double best = -2;
    for (int lag = -MOST_LAG; lag <= MOST_LAG; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = at; i < at + window; ++i) {
            const double x = reader[std::size_t(std::ptrdiff_t(i) + lag)];
            const double y = ffmpeg[i];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1;
        if (c > best) {
            best = c;
            agreement.lag = lag;
        }
    }
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = std::size_t(MOST_LAG); i + MOST_LAG < ffmpeg.size(); ++i) {
        const std::ptrdiff_t j = std::ptrdiff_t(i) + agreement.lag;
        if (j < 0 || std::size_t(j) >= reader.size())
            continue;
        const double x = reader[std::size_t(j)];
        const double y = ffmpeg[i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    if (aa > 0 && bb > 0) {
        agreement.correlation = ab / std::sqrt(aa * bb);
        agreement.level_ratio = std::sqrt(aa / bb);
    }
    return agreement;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], DECODE_FLAG) == 0) {
        // The reader writes its progress lines to standard error, which goes nowhere here.
        return decode_to_stdout(argv[2]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const qw::bench::Run run(argc, argv);
    const int rounds = run.number(0, 5, 1);
    const int seconds = run.number(1, 600, 5);
    qw::bench::Report report;

    TempDir dir;
    // A voice-like signal (tones under a wobbling envelope, plus noise), 44.1 kHz stereo, as a
    // recorder would deliver it; the noise kept below what 16 kHz can hold, so that the two
    // resamplers' different filters do not make the outputs differ.
    const std::string length = std::to_string(seconds);
    const std::string source = (dir / "source.wav").string();
    const std::string noisy = (dir / "noisy.wav").string();
    if (qw::test::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", length, "sine", "180-3000", "sine",
             "300-900", "tremolo", "3", "80", "vol", "0.5"}) != 0 ||
        qw::test::run({"sox", source, noisy, "synth", length, "whitenoise", "mix", "vol", "0.8", "lowpass", "6000"}) != 0) {
        std::fprintf(stderr, "sox could not make the source audio\n");
        return 1;
    }
    struct Format {
        std::string name;
        std::string file;
        std::vector<std::string> codec;
        std::vector<double> reader;
        std::vector<double> ffmpeg;
        std::vector<double> ratios;
    };
    std::vector<Format> formats = {
        {"FLAC", "audio.flac", {"-c:a", "flac"}, {}, {}, {}},
        {"MP3", "audio.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, {}, {}, {}},
        {"Ogg Vorbis", "audio.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, {}, {}, {}},
    };

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf("audio decoding, %d s of 44.1 kHz stereo to 16 kHz mono f32, each side a process writing into a "
                "pipe;\n%d rounds per format after one uncounted run of each, order turning each round\n",
                seconds, rounds);
    std::printf("format       round   reader s   ffmpeg s   reader / ffmpeg   load\n");
    for (Format& format : formats) {
        const std::string path = (dir / format.file).string();
        std::vector<std::string> encode = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", noisy};
        encode.insert(encode.end(), format.codec.begin(), format.codec.end());
        encode.push_back(path);
        if (qw::test::run(encode) != 0) {
            report.missing(format.name + ": ffmpeg could not write the file");
            continue;
        }
        const std::vector<std::string> reader_side = {self, DECODE_FLAG, path};
        // ffmpeg's own mix to one channel is (L + R) / sqrt(2) for float output; the reader's is the
        // mean, which ffmpeg is told to use, so both deliver the same level.
        const std::vector<std::string> ffmpeg_side = {"ffmpeg", "-nostdin", "-loglevel", "error",
                                                      "-i",     path,       "-af",       "pan=mono|c0=0.5*c0+0.5*c1",
                                                      "-ar",    "16000",    "-f",        "f32le",
                                                      "-"};

        // Uncounted: both read the file once and load their libraries; their outputs are compared.
        const auto reader_first = decode_in_process(reader_side);
        const auto ffmpeg_first = decode_in_process(ffmpeg_side);
        if (!reader_first || !ffmpeg_first) {
            report.missing(format.name + ": " + (reader_first ? "ffmpeg" : "the reader") + " could not decode the file");
            continue;
        }
        const std::size_t reader_count = reader_first->samples.size();
        const std::size_t ffmpeg_count = ffmpeg_first->samples.size();
        const Agreement agreement = compare(reader_first->samples, ffmpeg_first->samples);
        std::printf("%-12s samples: reader %zu, ffmpeg %zu; same signal at a lag of %d samples: correlation %.4f, "
                    "level %.3f\n",
                    format.name.c_str(), reader_count, ffmpeg_count, agreement.lag, agreement.correlation,
                    agreement.level_ratio);
        const std::size_t larger = std::max(reader_count, ffmpeg_count);
        if (larger - std::min(reader_count, ffmpeg_count) > std::size_t(MOST_LAG) ||
            agreement.correlation < LEAST_CORRELATION ||
            std::abs(agreement.level_ratio - 1.0) > MOST_LEVEL_DIFFERENCE) {
            report.missing(format.name + ": the two sides did not decode the same audio");
            continue;
        }

        for (int round = 0; round < rounds; ++round) {
            std::optional<Decoded> reader;
            std::optional<Decoded> ffmpeg;
            const bool decoded = qw::bench::in_turn(
                round, {[&] { return (reader = decode_in_process(reader_side)).has_value(); },
                        [&] { return (ffmpeg = decode_in_process(ffmpeg_side)).has_value(); }});
            if (!decoded || reader->samples.size() != reader_count || ffmpeg->samples.size() != ffmpeg_count) {
                report.missing(format.name + ": a decoding run failed or gave another length");
                break;
            }
            format.reader.push_back(reader->seconds);
            format.ffmpeg.push_back(ffmpeg->seconds);
            format.ratios.push_back(reader->seconds / ffmpeg->seconds);
            std::printf("%-12s %5d   %8.3f   %8.3f   %15.3f   %s\n", format.name.c_str(), round + 1, reader->seconds,
                        ffmpeg->seconds, format.ratios.back(), qw::bench::load_average().c_str());
        }
    }

    for (const Format& format : formats) {
        qw::bench::Report::heads(format.name + ", per round");
        report.figure("reader", format.reader, "s", "", 3);
        report.figure("ffmpeg", format.ffmpeg, "s", "", 3);
        report.figure("reader / ffmpeg", format.ratios, "", "   target <= 1.0", 3);
    }
    return report.end();
}
