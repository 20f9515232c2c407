// Shared by the engine's route tests: starts the real engine program on a free port (or a local
// socket) with a synthetic model, talks to it with a real HTTP client, and makes audio fixtures
// with sox and ffmpeg. Every wait ends when the tests' patience does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace qw::test::engine {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The most memory the engine process has held (VmHWM), in MiB; 0 when it cannot be read.
inline size_t peak_rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stoul(line.substr(6)) / 1024;
        }
    }
    return 0;
}

inline fs::path engine_program(bool baseline = false) {
    return bin_dir() / (baseline ? "quenlo-whisper-engine" : "quenlo-whisper-engine-avx2");
}

// A synthetic model with an English-only vocabulary, cached beside the shared ones.
inline fs::path english_only_model() {
    const fs::path path = build_dir() / "test-models" / "synthetic-tiny-en.bin";
    if (fs::exists(path)) {
        return path;
    }
    fs::create_directories(path.parent_path());
    const fs::path mine = path.parent_path() / ("synthetic-tiny-en." + std::to_string(::getpid()) + ".bin");
    const int code = run({(bin_dir() / "make-synthetic-model").string(), "--shape", "tiny", "--english", "--out",
                          mine.string()});
    if (code != 0) {
        ADD_FAILURE() << "make-synthetic-model --english failed";
        return {};
    }
    fs::rename(mine, path);
    return path;
}

struct EngineOptions {
    std::vector<std::string> args;  // beyond -m, the address and -t
    fs::path model;                 // empty = the tiny synthetic model
    bool local_socket = false;
    bool baseline = false;
    std::map<std::string, std::string> env;
};

// The engine program, running until the object goes (then killed by its pid).
class RunningEngine {
public:
    explicit RunningEngine(EngineOptions options = {}) {
        const fs::path model = options.model.empty() ? synthetic_model(ModelShape::Tiny) : options.model;
        std::vector<std::string> argv = {engine_program(options.baseline).string(), "-m", model.string(), "-t", "2"};
        if (options.local_socket) {
            socket_path_ = (dir_ / "engine.sock").string();
            argv.insert(argv.end(), {"--host", socket_path_});
        } else {
            port_ = free_port();
            argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(port_)});
        }
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        Child::Options child_options;
        child_options.env = options.env;
        child_options.working_dir = dir_.path();
        child_ = std::make_unique<Child>(argv, child_options);
        ready_ = wait_until_healthy();
    }

    bool ready() const { return ready_; }
    Child& child() { return *child_; }
    int port() const { return port_; }
    const fs::path& folder() const { return dir_.path(); }

    // A client that waits for the answer as long as the tests wait for any event; a test of a
    // client that gives up (and leaves) sets a shorter `read_timeout`.
    std::unique_ptr<httplib::Client> client(std::chrono::milliseconds read_timeout = patience) const {
        std::unique_ptr<httplib::Client> c;
        if (!socket_path_.empty()) {
            c = std::make_unique<httplib::Client>(socket_path_);
            c->set_address_family(AF_UNIX);
        } else {
            c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        }
        c->set_connection_timeout(patience);
        c->set_read_timeout(read_timeout);
        c->set_write_timeout(patience);
        return c;
    }

    // Waits until the engine's standard error holds `needle`.
    bool wait_for_stderr(const std::string& needle) {
        return eventually([&] { return child_->stderr_text().find(needle) != std::string::npos; });
    }

private:
    bool wait_until_healthy() {
        bool healthy = false;
        (void)eventually([&] {
            const auto res = client()->Get("/health");
            healthy = res && res->status == 200;
            return healthy || !child_->running();
        });
        return healthy;
    }

    TempDir dir_;
    std::string socket_path_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

// One multipart part: a field (no file name) or the audio file.
inline httplib::MultipartFormData field(const std::string& name, const std::string& value) {
    return {name, value, "", ""};
}

inline httplib::MultipartFormData audio_part(const std::string& bytes, const std::string& filename = "audio.wav") {
    return {"file", bytes, filename, "application/octet-stream"};
}

// Decoding bounds for a random-weight model: no temperature fallback, one candidate.
inline httplib::MultipartFormDataItems bounded(httplib::MultipartFormDataItems items) {
    items.push_back(field("temperature_inc", "0"));
    items.push_back(field("best_of", "1"));
    return items;
}

inline httplib::Result post_inference(httplib::Client& client, const httplib::MultipartFormDataItems& items) {
    return client.Post("/inference", items);
}

// Audio fixtures, written into `dir` by sox / ffmpeg. Returns the file's bytes.
struct Fixtures {
    explicit Fixtures(const fs::path& dir) : dir(dir) {}

    // `spec` is sox's synthesis effect chain after the output file, e.g. {"synth", "1", "sine", "440"}.
    std::string sox(const std::string& name, std::vector<std::string> format, std::vector<std::string> effects) {
        const fs::path out = dir / name;
        std::vector<std::string> argv = {"sox", "-n"};
        argv.insert(argv.end(), format.begin(), format.end());
        argv.push_back(out.string());
        argv.insert(argv.end(), effects.begin(), effects.end());
        EXPECT_EQ(run(argv), 0) << name;
        return read_file(out);
    }

    std::string ffmpeg_from(const fs::path& input, const std::string& name, std::vector<std::string> codec) {
        const fs::path out = dir / name;
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", input.string()};
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.push_back(out.string());
        EXPECT_EQ(run(argv), 0) << name;
        return read_file(out);
    }

    // Mono 16 kHz 16-bit WAV, a tone of `seconds`.
    std::string mono_wav(double seconds, const std::string& name = "mono16k.wav") {
        return sox(name, {"-r", "16000", "-c", "1", "-b", "16"},
                   {"synth", std::to_string(seconds), "sine", "440", "vol", "0.5"});
    }

    // Noise long enough that a random-weight model decodes for several seconds.
    std::string long_noise_wav(double seconds, const std::string& name = "noise.wav") {
        return sox(name, {"-r", "16000", "-c", "1", "-b", "16"},
                   {"synth", std::to_string(seconds), "whitenoise", "vol", "0.3"});
    }

    // Two channels at 16 kHz: a loud first channel and a quiet second one (or equal channels).
    std::string stereo_wav(double seconds, bool first_louder, const std::string& name) {
        return sox(name, {"-r", "16000", "-c", "2", "-b", "16"},
                   {"synth", std::to_string(seconds), "sine", "440", "sine", "660", "remix",
                    first_louder ? "1v0.8" : "1v0.5", first_louder ? "2v0.05" : "2v0.5"});
    }

    fs::path path(const std::string& name) const { return dir / name; }

    fs::path dir;
};

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether `name` in a temporary folder is a running engine's private folder
// ("whisper-server-<pid>-XXXXXX", a folder).
inline bool is_private_folder(const fs::path& folder, const std::string& name) {
    const std::string_view prefix = "whisper-server-";
    const size_t dash = name.find('-', prefix.size());
    return name.starts_with(prefix) && dash != std::string::npos && name.size() == dash + 7 &&
           fs::is_directory(fs::symlink_status(folder / name));
}

// The files of engines' private folders in the temporary folder, as "<folder>/<name>", sorted.
inline std::vector<std::string> private_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : folder_names(folder)) {
        if (is_private_folder(folder, name)) {
            for (const std::string& file : folder_names(folder / name)) {
                names.push_back(name + "/" + file);
            }
        }
    }
    return names;
}

// What conversions left behind in an engine's temporary folder: its names but for the lock file
// and the private folder that a running engine holds there while it runs
// ("whisper-server-<pid>.lock", "whisper-server-<pid>-XXXXXX"), and the files in such folders.
inline std::vector<std::string> conversion_leftovers(const fs::path& folder) {
    std::vector<std::string> names = folder_names(folder);
    std::erase_if(names, [&](const std::string& name) {
        return (name.starts_with("whisper-server-") && name.ends_with(".lock")) || is_private_folder(folder, name);
    });
    const std::vector<std::string> inside = private_files(folder);
    names.insert(names.end(), inside.begin(), inside.end());
    std::sort(names.begin(), names.end());
    return names;
}

// One file of each container that the converter reads, as recorders, telephones and browsers
// write them: the WAV file `source` and what ffmpeg encodes from it. `demuxer` is the converter's
// name for the container.
struct EncodedContainer {
    std::string name;
    std::string demuxer;
    std::string bytes;
};

inline std::vector<EncodedContainer> encoded_containers(Fixtures& fixtures, const fs::path& source) {
    const auto encoded = [&](const std::string& name, std::vector<std::string> codec) {
        return fixtures.ffmpeg_from(source, name, std::move(codec));
    };
    return {
        {"wav", "wav", read_file(source)},
        {"mp3", "mp3", encoded("tone.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0"})},
        {"mp3 after an ID3 tag", "mp3",
         encoded("tagged.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "4", "-metadata", "title=Diktat"})},
        {"flac", "flac", encoded("tone.flac", {})},
        {"ogg vorbis", "ogg", encoded("tone.ogg", {"-c:a", "libvorbis"})},
        {"ogg opus", "ogg", encoded("tone.opus", {"-c:a", "libopus"})},
        {"aac", "aac", encoded("tone.aac", {"-c:a", "aac", "-f", "adts"})},
        // Written with its index at the end: read from a file the converter can seek in.
        {"m4a", "mov", encoded("tone.m4a", {"-c:a", "aac"})},
        {"3gp", "mov", encoded("tone.3gp", {"-c:a", "aac"})},
        {"mov", "mov", encoded("tone.mov", {"-c:a", "aac"})},
        {"webm", "matroska", encoded("tone.webm", {"-c:a", "libopus"})},
        {"mkv", "matroska", encoded("tone.mkv", {"-c:a", "flac"})},
        {"aiff", "aiff", encoded("tone.aiff", {})},
        {"caf", "caf", encoded("tone.caf", {"-c:a", "alac"})},
        {"wma", "asf", encoded("tone.wma", {"-c:a", "wmav2"})},
        {"avi", "avi", encoded("tone.avi", {"-c:a", "pcm_s16le"})},
        {"au", "au", encoded("tone.au", {})},
        {"flv", "flv", encoded("tone.flv", {"-c:a", "libmp3lame"})},
        {"mpeg-ts", "mpegts", encoded("tone.ts", {"-c:a", "aac", "-f", "mpegts"})},
        {"mpeg-ps", "mpeg", encoded("tone.mpg", {"-c:a", "mp2", "-f", "vob"})},
    };
}

inline nlohmann::ordered_json parse_json(const std::string& body) {
    return nlohmann::ordered_json::parse(body, nullptr, false);
}

using qw::test::split_lines;

}  // namespace qw::test::engine
