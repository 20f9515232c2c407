// Hostile requests against the real engine program, as any web page open on the same machine could
// send them (the engine answers CORS "*" and takes a plain multipart POST): uploads the audio
// library cannot take or that decode without end, field values the speech library cannot survive,
// uploads that keep the converter busy, and clients that give up while their request waits for
// the lock. After each one the engine must serve a normal request. Every request has the client's
// deadline, so one the engine would hold for minutes fails the test instead of hanging it; memory
// is compared with what normal requests take in the same run.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crafted_containers.h"
#include "engine_harness.h"
#include "hostile_audio.h"
#include "waiting_converter.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;

// The number of sockets the process has open: its listening socket and one per connection.
size_t open_socket_count(pid_t pid) {
    size_t sockets = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        sockets += fs::read_symlink(entry.path(), link_error).string().starts_with("socket:") ? 1 : 0;
    }
    return sockets;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Far above what the tiny model and a few seconds of audio need (about 200 MiB), far below what
// a runaway allocation reaches.
constexpr size_t k_memory_ceiling_mib = 1024;

// A field of the process's status in KiB (VmSize, its address space; VmRSS, its resident size);
// 0 when it cannot be read. Memory that is allocated and never touched shows in the address
// space only.
size_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// The resident memory that `step` adds at its peak to what the process holds when it starts, in
// MiB: the peak is first set back to the current resident size.
template <typename Step>
size_t added_peak_mib(pid_t pid, Step step) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5" << std::flush;
    EXPECT_TRUE(clear.good()) << "the peak resident size cannot be reset";
    const size_t before = status_kib(pid, "VmRSS") / 1024;
    step();
    const size_t peak = peak_rss_mib(pid);
    return peak > before ? peak - before : 0;
}

// Longer than the engine reads: nine hours at 16 kHz.
constexpr uint64_t k_nine_hours = uint64_t{9} * 3600 * 16000;

// Far longer than the engine reads, in 600 KB.
std::string hundred_hours_at_8khz() {
    return flac_silence(uint64_t{100} * 3600 * 8000, std::nullopt, 8000);
}

const std::string k_refused = R"({"error":"failed to read audio data"})";

// A normal request, a second of tone, that the engine must serve after a hostile one.
void expect_serving(RunningEngine& engine, Fixtures& fixtures) {
    const auto res = post_inference(*engine.client(), bounded({audio_part(fixtures.mono_wav(1.0, "check.wav"))}));
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(parse_json(res->body).contains("text")) << res->body;
}
const std::string k_too_long = R"({"error":"audio is longer than 8 hours"})";
const std::string k_conversion_failed = R"({"error":"FFmpeg conversion failed."})";

// Audio over the bound is refused with its own answer, whatever the requests around it, and the
// engine goes on serving: 100 hours of 8 kHz FLAC in turn with a 3 s clip. (How fast the refusal
// comes, against the clip, is measured by bench/engine_refusal_bench.)
void expect_refused_in_turn_with_a_short_clip(RunningEngine& engine, Fixtures& fixtures) {
    const std::string clip = fixtures.mono_wav(3.0, "clip.wav");
    const std::string hundred_hours = hundred_hours_at_8khz();
    for (int round = 0; round < 3; ++round) {
        for (const auto& [audio, status, body] :
             {std::tuple{&hundred_hours, 400, k_too_long}, std::tuple{&clip, 200, std::string()}}) {
            const auto res = post_inference(*engine.client(), bounded({audio_part(*audio)}));
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, status) << res->body;
            if (!body.empty()) {
                EXPECT_EQ(res->body, body);
            }
        }
    }
}

class HostileRequests : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.ready()) << engine.child().stderr_text(); }

    void TearDown() override {
        EXPECT_TRUE(engine.child().running());
        EXPECT_LT(peak_rss_mib(engine.child().pid()), k_memory_ceiling_mib);
    }

    // Bounded decoding unless the case sets the fields itself.
    httplib::Result send(const std::string& audio, const std::vector<std::pair<std::string, std::string>>& fields) {
        httplib::MultipartFormDataItems items = {audio_part(audio)};
        for (const auto& [name, value] : fields) {
            items.push_back(field(name, value));
        }
        for (const auto& [name, value] : {std::pair{"temperature_inc", "0"}, std::pair{"best_of", "1"}}) {
            if (std::none_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; })) {
                items.push_back(field(name, value));
            }
        }
        return post_inference(*engine.client(), items);
    }

    void expect_serving() { ::expect_serving(engine, fixtures); }

    RunningEngine engine;
    TempDir dir;
    Fixtures fixtures{dir.path()};
};

TEST_F(HostileRequests, UploadsTheAudioLibraryCannotTakeAreRefusedOrBounded) {
    fixtures.sox("tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"}, {"synth", "1", "sine", "440"});
    const std::string ogg = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.ogg", {"-c:a", "libvorbis"});
    const size_t vendor_at = vorbis_vendor_length_at(ogg);
    std::string ogg_vendor = ogg;
    ogg_vendor[vendor_at] ^= 0x01;  // one header byte changed: the vendor text now runs into the count
    std::string ogg_count = ogg;
    set_u32le(ogg_count, vendor_at + 4 + get_u32le(ogg, vendor_at), 0x01000000);
    const std::string adpcm =
        fixtures.sox("adpcm.wav", {"-r", "16000", "-c", "1", "-e", "ms-adpcm"}, {"synth", "1", "sine", "440"});
    const std::string tone = fixtures.mono_wav(1.0);
    std::string flipped_size = tone;  // one bit: the data chunk now claims 2 GB more than it holds
    const size_t data_size_at = riff_chunk_data(tone, "data") - 4;
    set_u32le(flipped_size, data_size_at, get_u32le(tone, data_size_at) | 0x80000000u);

    // What the whole engine holds after a normal request: no upload may add as much again.
    expect_serving();
    const size_t normal_peak = peak_rss_mib(engine.child().pid());

    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string body = k_refused;  // of a 400 answer
    };
    const std::vector<Case> cases = {
        {"255 channels", fixtures.sox("ch255.wav", {"-r", "16000", "-c", "255", "-b", "16"},
                                      {"synth", "0.1", "sine", "440"}), 400},
        {"256 channels", fixtures.sox("ch256.wav", {"-r", "16000", "-c", "256", "-b", "16"},
                                      {"synth", "0.1", "sine", "440"}), 400},
        {"FLAC of 42 bytes stating 0 Hz", flac_stream_info(0), 400},
        {"Ogg Vorbis with a vendor length byte changed", ogg_vendor, 400},
        {"Ogg Vorbis claiming 16 million comments", ogg_count, 400},
        {"3 KB at 1 Hz", wav_image({.sample_rate = 1}, std::string(3000, '\x10')), 400},
        {"a fact chunk shorter than its count", wav_with_fact_chunk(0), 400},
        {"3 KB claiming 4 GB", wav_image({}, tone.substr(riff_chunk_data(tone, "data"), 3000), 0xfffffff0u), 200},
        {"1 s with one bit flipped in its data size", flipped_size, 200},
        {"MS-ADPCM block with an unknown predictor", msadpcm_with_predictor(adpcm, 0x80), 200},
        // The decoder sets a buffer aside for the code lengths, then fails.
        {"Ogg Vorbis whose setup header fails in a sparse codebook", vorbis_with_broken_setup_header(ogg), 400},
        // A few bytes per four seconds of audio: refused once the limit is passed, whatever the
        // stream's header claims.
        {"FLAC of constant blocks holding 9 hours", flac_silence(k_nine_hours), 400, k_too_long},
        {"FLAC of constant blocks holding 9 hours, claiming 2 s", flac_silence(k_nine_hours, 32000), 200},
        {"FLAC of 2 s claiming 9 hours", flac_silence(32000, k_nine_hours), 200},
        {"FLAC of constant blocks holding 9 hours, claiming none", flac_silence(k_nine_hours, 0), 400},
        // 600 KB: the length is found at the stream's own rate, as early as it can be.
        {"FLAC of constant blocks holding 100 hours at 8 kHz", hundred_hours_at_8khz(), 400, k_too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const size_t added = added_peak_mib(engine.child().pid(), [&] {
            for (const char* diarize : {"false", "true"}) {
                const auto res = send(c.bytes, {{"diarize", diarize}});
                ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
                EXPECT_EQ(res->status, c.status) << res->body;
                if (c.status == 400) {
                    EXPECT_EQ(res->body, c.body);
                }
            }
        });
        EXPECT_LT(added, normal_peak);
        expect_serving();
    }
}

// An upload that is refused may leave no more memory behind than a normal one: over 200 of them the
// engine's address space grows by less than over 200 normal requests plus what the whole engine
// holds after one normal request (the allocator's caches, the sanitizer's quarantine, come and go
// within that). A decoder that leaks what it set aside for a broken header (16 MB per upload)
// makes it grow by gigabytes; a leak of a megabyte per upload already shows.
TEST_F(HostileRequests, RefusedUploadsLeaveNoMemoryBehind) {
    fixtures.sox("tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"}, {"synth", "1", "sine", "440"});
    const std::string ogg = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.ogg", {"-c:a", "libvorbis"});
    std::string ogg_vendor = ogg;
    ogg_vendor[vorbis_vendor_length_at(ogg)] ^= 0x01;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ogg Vorbis whose setup header fails in a sparse codebook", vorbis_with_broken_setup_header(ogg)},
        {"Ogg Vorbis with a vendor length byte changed", ogg_vendor},
        {"255 channels", fixtures.sox("ch255.wav", {"-r", "16000", "-c", "255", "-b", "16"},
                                      {"synth", "0.1", "sine", "440"})},
    };
    const std::string normal = fixtures.mono_wav(1.0, "normal.wav");
    constexpr int k_uploads = 200;

    // The growth of the address space over `count` uploads of `bytes`, each answered `status`.
    const auto growth_kib = [&](const std::string& bytes, int status, int count) -> long long {
        const size_t before = status_kib(engine.child().pid(), "VmSize");
        for (int i = 0; i < count; ++i) {
            const auto res = send(bytes, {});
            if (!res || res->status != status) {
                ADD_FAILURE() << "upload " << i << ": " << (res ? res->body : httplib::to_string(res.error()));
                return 0;
            }
        }
        return static_cast<long long>(status_kib(engine.child().pid(), "VmSize")) - static_cast<long long>(before);
    };

    // The first requests give the worker threads their allocator arenas, the model its buffers
    // and a sanitizer's quarantine its fill.
    growth_kib(normal, 200, 20);
    const auto normal_peak_kib = static_cast<long long>(peak_rss_mib(engine.child().pid()) * 1024);
    for (const auto& [name, bytes] : cases) {
        growth_kib(bytes, 400, 20);
    }
    const long long normal_growth = growth_kib(normal, 200, k_uploads);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const long long growth = growth_kib(bytes, 400, k_uploads);
        EXPECT_LT(growth, std::max(normal_growth, 0LL) + normal_peak_kib)
            << "normal requests: " << normal_growth << " KiB, engine after a normal request: " << normal_peak_kib
            << " KiB";
        std::printf("%s: address space %+lld KiB over %d uploads (normal requests: %+lld KiB)\n", name.c_str(),
                    growth, k_uploads, normal_growth);
    }
    expect_serving();
}

TEST_F(HostileRequests, AudioOverTheBoundIsRefusedAndAShortClipServedInTurn) {
    expect_refused_in_turn_with_a_short_clip(engine, fixtures);
    expect_serving();
}

TEST_F(HostileRequests, FieldsTheSpeechLibraryCannotSurviveAreRefusedByName) {
    const std::string audio = fixtures.mono_wav(1.0);
    const std::string no_temperature =
        R"({"error":"temperature must be a number up to 1 when temperature_inc is above 0"})";
    const std::string too_many =
        R"({"error":"temperature and temperature_inc give more than 101 fallback temperatures"})";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
        int status;
        std::string body;  // empty: a transcript
    };
    const std::vector<Case> cases = {
        // Read before the start of the spectrogram (a heap overflow in the encoder).
        {"offset_t -500", {{"offset_t", "-500"}}, 400, R"({"error":"offset_t must not be negative"})"},
        {"offset_t -1000", {{"offset_t", "-1000"}}, 400, R"({"error":"offset_t must not be negative"})"},
        {"offset_t -100000", {{"offset_t", "-100000"}}, 400, R"({"error":"offset_t must not be negative"})"},
        // Logged by the library with a line too long for its logger.
        {"language of 1000 characters", {{"language", std::string(1000, 'x')}}, 400,
         R"({"error":"language is longer than 64 bytes"})"},
        // Split by a recursive pattern match that overflows the stack.
        {"prompt of 30000 characters without a blank", {{"prompt", std::string(30000, 'x')}}, 400,
         R"({"error":"prompt is longer than 2048 bytes"})"},
        // A list of fallback temperatures that never ends.
        {"temperature_inc 1e-9", {{"temperature_inc", "1e-9"}}, 400, too_many},
        {"temperature_inc 1e-30", {{"temperature_inc", "1e-30"}}, 400, too_many},
        {"temperature -inf", {{"temperature", "-inf"}, {"temperature_inc", "0.2"}}, 400, too_many},
        {"temperature -3e9", {{"temperature", "-3e9"}, {"temperature_inc", "0.2"}}, 400, too_many},
        // No temperature at all: the library answers with the previous request's text.
        {"temperature 5", {{"temperature", "5"}, {"temperature_inc", "0.2"}}, 400, no_temperature},
        {"temperature nan", {{"temperature", "nan"}, {"temperature_inc", "0.2"}}, 400, no_temperature},
        // Values that are served, within what the audio warrants.
        {"duration 10000000 on 1 s", {{"duration", "10000000"}}, 200, ""},
        {"duration 2147483647 on 1 s", {{"duration", "2147483647"}}, 200, ""},
        {"offset_t 2147483647", {{"offset_t", "2147483647"}, {"duration", "1000"}}, 200, ""},
        {"temperature 5 without fallback", {{"temperature", "5"}}, 200, ""},
        {"prompt of 2048 characters without a blank", {{"prompt", std::string(2048, 'x')}}, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = send(audio, c.fields);
        ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        if (!c.body.empty()) {
            EXPECT_EQ(res->body, c.body);
        } else {
            EXPECT_TRUE(parse_json(res->body).contains("text")) << res->body;
        }
        expect_serving();
    }
}

// A multipart form as browsers and the application send it, with a body of exactly `size` bytes:
// the audio, bounded decoding and a field the engine does not read, filled up to the size.
std::string form_of_size(const std::string& audio, size_t size, const std::string& boundary) {
    const auto part = [&](const std::string& name, const std::string& value, const std::string& file) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
               (file.empty() ? "" : "; filename=\"" + file + "\"\r\nContent-Type: audio/wav") + "\r\n\r\n" + value +
               "\r\n";
    };
    const std::string head = part("file", audio, "audio.wav") + part("temperature_inc", "0", "") +
                             part("best_of", "1", "");
    const std::string tail = "--" + boundary + "--\r\n";
    const size_t framing = head.size() + part("padding", "", "").size() + tail.size();
    EXPECT_LE(framing, size);
    return head + part("padding", std::string(size - std::min(size, framing), 'x'), "") + tail;
}

// The engine's answers on one connection of its own to `requests`, each sent once the answer to
// the one before has come (the HTTP library serves no pipelined requests), then what else comes
// until the engine ends the connection (the last request asks it to, or the engine ends it
// itself). A request whose answer comes before all of it is sent is sent only in part.
std::vector<std::string> answers_on_one_connection(int port, const std::vector<std::string>& requests) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const timeval wait{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(patience).count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    std::vector<std::string> answers;
    std::string received;
    char buffer[65536];
    const auto receive = [&] {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        return n;
    };
    // The length of the first whole answer in `received`, or 0.
    const auto whole_answer = [&]() -> size_t {
        const size_t head_end = received.find("\r\n\r\n");
        const size_t length_at = received.find("Content-Length: ");
        if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end) {
            return 0;
        }
        const size_t size = head_end + 4 + std::stoul(received.substr(length_at + 16));
        return received.size() >= size ? size : 0;
    };
    for (const std::string& request : requests) {
        for (size_t sent = 0; sent < request.size() && whole_answer() == 0;) {
            const ssize_t n = ::send(fd, request.data() + sent, std::min<size_t>(request.size() - sent, 1 << 16),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (errno == EAGAIN) {
                pollfd ready{.fd = fd, .events = POLLIN | POLLOUT, .revents = 0};
                ::poll(&ready, 1, -1);
                if ((ready.revents & POLLIN) != 0 && receive() <= 0) {
                    break;
                }
            } else if (errno == EPIPE || errno == ECONNRESET) {
                // The engine answered and ended the connection while the rest was on its way:
                // its answer is read below.
                break;
            } else {
                ADD_FAILURE() << "send: " << std::strerror(errno);
                break;
            }
        }
        while (whole_answer() == 0 && receive() > 0) {
        }
        const size_t size = whole_answer();
        EXPECT_GT(size, 0u) << "no whole answer: " << received;
        answers.push_back(received.substr(0, size));
        received.erase(0, size);
    }
    ssize_t n = 0;
    while ((n = receive()) > 0) {
    }
    // A connection the engine ended with part of a request unread ends with a reset.
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the connection did not end: " << std::strerror(errno);
    EXPECT_EQ(received, "") << "more than the answers";
    ::close(fd);
    return answers;
}

// A request body over --max-request-bytes is never held, whether its length is stated or it comes
// in chunks: the engine answers 413 with a JSON error, its memory does not grow by the upload, and
// the same connection serves the next request. A body of exactly the bound is served. Before, the
// engine read any upload whole (a 500 MB upload took it from 66 MB to 1,088 MB). A long body to
// anything else than a route that takes one is refused before it is read, and the connection ends.
TEST(HostileRequestBodies, BodiesOverTheBoundAreNotHeldAndTheConnectionServesTheNext) {
    constexpr size_t k_bound = 2'000'000;
    RunningEngine engine({.args = {"--max-request-bytes", std::to_string(k_bound)}});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    TempDir dir;
    Fixtures fixtures{dir.path()};
    const std::string audio = fixtures.mono_wav(1.0);
    const std::string boundary = "qw-test-boundary";
    const std::string content_type = "multipart/form-data; boundary=" + boundary;
    const std::string too_large = nlohmann::ordered_json{
        {"error", "the request body is longer than the 2000000 bytes the engine takes (--max-request-bytes)"}}.dump();
    expect_serving(engine, fixtures);

    struct Case {
        std::string name;
        size_t size;
        bool chunked;
        int status;
    };
    const std::vector<Case> cases = {
        {"exactly the bound", k_bound, false, 200},
        {"a byte over the bound", k_bound + 1, false, 413},
        {"100 MiB", size_t{100} << 20, false, 413},
        {"the bound in chunks", k_bound, true, 200},
        {"100 MiB in chunks", size_t{100} << 20, true, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = form_of_size(audio, c.size, boundary);
        ASSERT_EQ(body.size(), c.size);
        const size_t added = added_peak_mib(engine.child().pid(), [&] {
            auto client = engine.client();
            const auto res =
                c.chunked ? client->Post("/inference",
                                         [&](size_t offset, httplib::DataSink& sink) {
                                             const size_t piece = std::min<size_t>(body.size() - offset, 1 << 16);
                                             sink.write(body.data() + offset, piece);
                                             if (offset + piece == body.size()) {
                                                 sink.done();
                                             }
                                             return true;
                                         },
                                         content_type)
                          : client->Post("/inference", body, content_type);
            ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
            EXPECT_EQ(res->status, c.status) << res->body;
            if (c.status == 413) {
                EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
                EXPECT_EQ(res->body, too_large);
            } else {
                EXPECT_TRUE(parse_json(res->body).contains("text")) << res->body;
            }
        });
        if (c.size > k_bound * 10) {
            EXPECT_LT(added, c.size >> 22) << "MiB added for a refused body (a quarter of it)";
        }
        expect_serving(engine, fixtures);
    }

    // One connection: the refused request, then a normal one.
    const std::string head = "Host: 127.0.0.1\r\nContent-Type: " + content_type + "\r\n";
    const auto post = [&](const std::string& path, const std::string& body, const char* connection) {
        return "POST " + path + " HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: " + connection + "\r\n\r\n" + body;
    };
    const std::vector<std::string> answers = answers_on_one_connection(
        engine.port(), {post("/inference", form_of_size(audio, k_bound + 1, boundary), "keep-alive"),
                        post("/inference", form_of_size(audio, k_bound, boundary), "close")});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 413 ")) << answers[0];
    EXPECT_TRUE(answers[0].ends_with("\r\n\r\n" + too_large)) << answers[0];
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 200 ")) << answers[1];
    EXPECT_NE(answers[1].find("\"text\":"), std::string::npos) << answers[1];

    // Elsewhere, the answer comes while most of a long body is unsent, and the connection ends.
    const std::string body_start = std::string(1 << 16, 'x');
    const std::vector<std::string> put = answers_on_one_connection(
        engine.port(),
        {"PUT /inference HTTP/1.1\r\n" + head + "Content-Length: 104857600\r\n\r\n" + body_start + body_start});
    ASSERT_EQ(put.size(), 1u);
    EXPECT_TRUE(put[0].starts_with("HTTP/1.1 413 ")) << put[0];
    EXPECT_NE(put[0].find("\r\nConnection: close\r\n"), std::string::npos) << put[0];
    EXPECT_TRUE(put[0].ends_with("\r\n\r\n" + too_large)) << put[0];
    const std::vector<std::string> chunks = answers_on_one_connection(
        engine.port(),
        {"POST /elsewhere HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + body_start});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].starts_with("HTTP/1.1 411 ")) << chunks[0];
    EXPECT_NE(chunks[0].find("\r\nConnection: close\r\n"), std::string::npos) << chunks[0];
    EXPECT_TRUE(chunks[0].ends_with(R"json({"error":"the request body must state its length (Content-Length)"})json"))
        << chunks[0];
    expect_serving(engine, fixtures);

    const std::string err = engine.child().stderr_text();
    EXPECT_EQ(count(err, "error: refused a request body of more than 2000000 bytes\n"), 5u) << err;
    EXPECT_EQ(count(err, "error: refused a request body of no stated length\n"), 1u) << err;
    EXPECT_TRUE(engine.child().running());
}

// Uploads that the converter (--convert) would take for something else than audio held in the
// upload itself (playlists and lists naming files on this machine, a FIFO, an address), uploads
// the direct path refuses by their header, uploads it turns into more audio than the engine reads,
// a converter that works or waits without end, and converted audio the engine cannot hold. The
// upload is refused or the converter stopped, its files are gone, and the engine serves the next
// request.
class HostileConvertedUploads : public testing::Test {
protected:
    RunningEngine start(std::map<std::string, std::string> env = {}) {
        return RunningEngine({.args = {"--convert", "--tmp-dir", tmp.path().string()}, .env = env});
    }

    static httplib::Result send(RunningEngine& engine, const std::string& audio,
                                httplib::MultipartFormDataItems fields = {}) {
        fields.push_back(audio_part(audio));
        fields.push_back(field("duration", "50"));
        return post_inference(*engine.client(), bounded(fields));
    }

    TempDir tmp;
    TempDir dir;
    Fixtures fixtures{dir.path()};
};

// A TCP port on this machine that the test listens on, to see whether anything connects.
class Listener {
public:
    Listener() : port_(free_port()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 8), 0) << std::strerror(errno);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

    // Whether a connection has come in (and is taken).
    bool connected() {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return false;
        }
        ::close(connection);
        return true;
    }

private:
    int port_;
    int fd_ = -1;
};

std::string hls_playlist(const std::string& segment) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n" + segment +
           "\n#EXT-X-ENDLIST\n";
}

std::string concat_list(const std::string& file) {
    return "ffconcat version 1.0\nfile " + file + "\n";
}

// An ID3v2.3 tag without frames, as MP3 files begin.
std::string empty_id3_tag() {
    return std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10);
}

// Before, the converter opened what these name and the engine answered with its transcript.
TEST_F(HostileConvertedUploads, UploadsNamingOtherFilesOrAddressesAreRefused) {
    RunningEngine engine = start();
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    // The user's files: seven seconds each, in the temporary folder and elsewhere.
    const std::string secret_wav = fixtures.sox("secret.wav", {"-r", "16000", "-c", "1", "-b", "16"},
                                                {"synth", "7", "sine", "300"});
    write_file(tmp / "secret.wav", secret_wav);
    fs::create_directories(tmp / "sub");
    write_file(tmp / "sub" / "meeting.wav", secret_wav);
    fixtures.ffmpeg_from(fixtures.path("secret.wav"), "secret.mp3", {"-c:a", "libmp3lame"});
    fixtures.ffmpeg_from(fixtures.path("secret.wav"), "secret.ts", {"-c:a", "mp2", "-f", "mpegts"});
    const fs::path fifo = dir / "live.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    Listener listener;
    const std::string address = "http://127.0.0.1:" + std::to_string(listener.port()) + "/secret.ts";

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HLS playlist naming a local MP3 by its absolute path", hls_playlist(fixtures.path("secret.mp3").string())},
        {"HLS playlist naming a local MPEG-TS by its absolute path", hls_playlist(fixtures.path("secret.ts").string())},
        {"ffconcat list naming a file in the temporary folder", concat_list("secret.wav")},
        {"ffconcat list naming a file in a folder inside the temporary folder", concat_list("sub/meeting.wav")},
        {"ffconcat list naming a local file by its absolute path", concat_list(fixtures.path("secret.wav").string())},
        {"HLS playlist naming a FIFO", hls_playlist(fifo.string())},
        {"HLS playlist naming an address on this machine", hls_playlist(address)},
        {"ID3 tag followed by an ffconcat list", empty_id3_tag() + concat_list("secret.wav")},
        {"session description of a stream on this machine",
         "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=stream\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
             std::to_string(listener.port()) + " RTP/AVP 0\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto res = send(engine, bytes, {field("response_format", "verbose_json")});
        ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
        EXPECT_EQ(res->status, 500) << res->body;
        EXPECT_EQ(res->body, k_conversion_failed);
        EXPECT_FALSE(listener.connected());
        EXPECT_EQ(conversion_leftovers(tmp.path()), (std::vector<std::string>{"secret.wav", "sub"}));
        expect_serving(engine, fixtures);
    }
    EXPECT_EQ(read_file(tmp / "secret.wav"), secret_wav);
    EXPECT_EQ(read_file(tmp / "sub" / "meeting.wav"), secret_wav);
}

// Uploads the direct path refuses by their header are refused before they are converted (a 24 KB
// WAV claiming 1 Hz became 3.3 hours of audio), and so are containers only the converter reads
// that declare what the direct path refuses (a 60 KB AU at 1 Hz kept it busy for 5 to 11 s, a
// 9-hour Matroska for up to 103 s); audio over the bound is refused before it is converted where
// its length can be told, by the converter's bound where the container lies about it. Neither
// grows the engine nor leaves a file.
TEST_F(HostileConvertedUploads, BadHeadersAndAudioOverTheBoundAreRefusedWithoutGrowingTheEngine) {
    RunningEngine engine = start();
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    fixtures.sox("tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"}, {"synth", "1", "sine", "440"});
    std::string ogg_count = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.ogg", {"-c:a", "libvorbis"});
    const size_t vendor_at = vorbis_vendor_length_at(ogg_count);
    set_u32le(ogg_count, vendor_at + 4 + get_u32le(ogg_count, vendor_at), 0x01000000);
    // A container the engine's own decoder does not read: only the converter finds its length.
    write_file(fixtures.path("nine-hours.flac"), flac_silence(k_nine_hours));
    const std::string matroska =
        fixtures.ffmpeg_from(fixtures.path("nine-hours.flac"), "nine-hours.mka", {"-c", "copy"});
    const std::string matroska_lying = matroska_with_float(matroska, "\x2a\xd7\xb1", "\x44\x89", 1000);
    // Real files of the containers only the converter reads, their declarations changed.
    const std::string aiff = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.aiff", {});
    const std::string caf = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.caf", {"-c:a", "alac"});
    const std::string mkv = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.mkv", {"-c:a", "flac"});
    const std::string m4a = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.m4a", {"-c:a", "aac"});
    const std::string opus = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.opus", {"-c:a", "libopus"});
    const std::string avi = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.avi", {"-c:a", "pcm_s16le"});
    const std::string wma = fixtures.ffmpeg_from(fixtures.path("tone44.wav"), "tone.wma", {"-c:a", "wmav2"});
    // What the whole engine holds after a normal request: no upload may add as much again.
    expect_serving(engine, fixtures);
    const size_t normal_peak = peak_rss_mib(engine.child().pid());

    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"WAV of 24 KB at 1 Hz", wav_image({.sample_rate = 1}, std::string(24000, '\x10')), 500, k_conversion_failed},
        {"WAV of 493 KB at 4 Hz", wav_image({.sample_rate = 4}, std::string(493000, '\x10')), 500,
         k_conversion_failed},
        {"256 channels",
         fixtures.sox("ch256.wav", {"-r", "16000", "-c", "256", "-b", "16"}, {"synth", "0.1", "sine", "440"}), 500,
         k_conversion_failed},
        {"FLAC stating 0 Hz", flac_stream_info(0), 500, k_conversion_failed},
        {"Ogg Vorbis claiming 16 million comments", ogg_count, 500, k_conversion_failed},
        {"FLAC of constant blocks holding 9 hours", flac_silence(k_nine_hours), 400, k_too_long},
        {"FLAC of constant blocks holding 100 hours at 8 kHz", hundred_hours_at_8khz(), 400, k_too_long},
        {"AU of 60 KB at 1 Hz", au_file(1, 1, std::string(60000, '\x10')), 500, k_conversion_failed},
        {"AIFF at 1 Hz", aiff_with_rate(aiff, 1), 500, k_conversion_failed},
        {"CAF at 1 Hz", caf_with_rate(caf, 1), 500, k_conversion_failed},
        {"Matroska at 1 Hz", matroska_with_float(mkv, "A_FLAC", "\xb5", 1), 500, k_conversion_failed},
        {"M4A of 300 channels", mp4_with_channels(m4a, "mp4a", 300), 500, k_conversion_failed},
        {"AVI at 1 Hz", avi_with_rate(avi, 1), 500, k_conversion_failed},
        {"Matroska holding 9 hours of FLAC", matroska, 400, k_too_long},
        {"M4A declaring 9 hours", mp4_with_media_seconds(m4a, 9 * 3600), 400, k_too_long},
        {"Ogg Opus declaring 9 hours", ogg_with_last_granule(opus, uint64_t{9} * 3600 * 48000), 400, k_too_long},
        {"WMA declaring 9 hours", asf_with_seconds(wma, 9 * 3600), 400, k_too_long},
        {"AAC of 9 hours of empty frames", adts_frames(uint64_t{9} * 3600 * 8000 / 4096 + 1, 11), 400, k_too_long},
        {"AMR of 9 hours without speech", amr_without_speech(uint64_t{9} * 3600 * 50), 400, k_too_long},
        {"Matroska holding 9 hours of FLAC, declaring 1 s", matroska_lying, 400, k_too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t added = added_peak_mib(engine.child().pid(), [&] {
            const auto res = send(engine, c.bytes);
            ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
            EXPECT_EQ(res->status, c.status) << res->body;
            EXPECT_EQ(res->body, c.body);
        });
        EXPECT_LT(added, normal_peak);
        EXPECT_EQ(conversion_leftovers(tmp.path()), std::vector<std::string>{});
        expect_serving(engine, fixtures);
    }
    // Only the Matroska file that lies about its length reaches the converter.
    const std::string err = engine.child().stderr_text();
    EXPECT_EQ(count(err, "error: the audio header is refused: "), 5u) << err;
    EXPECT_EQ(count(err, "error: the container's declarations are refused: "), 12u) << err;
    EXPECT_EQ(count(err, "error: the converted audio is longer than 8 hours\n"), 1u) << err;
}

// The upload's length is checked before the converter runs: no 100 hours reach it.
TEST_F(HostileConvertedUploads, AudioOverTheBoundIsRefusedBeforeConvertingAndAShortClipServedInTurn) {
    RunningEngine engine = start();
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    expect_refused_in_turn_with_a_short_clip(engine, fixtures);
    const std::string err = engine.child().stderr_text();
    EXPECT_EQ(count(err, "error: audio is longer than 8 hours\n"), 3u) << err;
    EXPECT_EQ(count(err, "error: the converted audio is longer than 8 hours\n"), 0u) << err;
    EXPECT_EQ(conversion_leftovers(tmp.path()), std::vector<std::string>{});
    expect_serving(engine, fixtures);
}

// No small upload is known that keeps this converter busy without writing: a stand-in on the
// search path works without end instead (it answers the engine's start-up check), appending its
// own processor time, as its shell counts it, to a record as it goes. The engine stops it by its
// processor time, or on a machine too busy to give it a third of a core, by the clock; either way
// the processor time the engine counted when it stopped it is no less than what the converter
// had recorded by then (give or take the last moments before the stop). An engine that counts no
// processor time would let it run until the clock, having counted none.
TEST_F(HostileConvertedUploads, ConverterThatWorksWithoutEndIsStoppedByTheProcessorTimeItUsed) {
    const fs::path bin = dir.path() / "bin";
    const fs::path record = dir.path() / "processor-time";
    fs::create_directories(bin);
    write_file(bin / "ffmpeg", "#!/bin/sh\n"
                               "[ \"$1\" = -version ] && exit 0\n"
                               "while :; do\n"
                               "  i=0; while [ $i -lt 1000 ]; do i=$((i+1)); done\n"
                               "  times >> '" + record.string() + "'\n"
                               "done\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    const char* search_path = std::getenv("PATH");
    RunningEngine engine =
        start({{"PATH", bin.string() + ":" + (search_path != nullptr ? search_path : "/usr/bin:/bin")}});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();

    const auto res = send(engine, fixtures.mono_wav(1.0));
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, k_conversion_failed);
    EXPECT_EQ(conversion_leftovers(tmp.path()), std::vector<std::string>{});

    // The engine's stop line: by processor time (used, bound), or by the clock (ran, bound, used).
    const std::string err = engine.child().stderr_text();
    std::smatch stop;
    double counted = 0;
    if (std::regex_search(err, stop, std::regex(R"(error: the converter used ([0-9.]+) s of processor time, )"
                                                R"(more than the ([0-9.]+) s it may use for what it read and wrote; )"
                                                R"(stopped\n)"))) {
        counted = std::stod(stop[1]);
        EXPECT_GT(counted, std::stod(stop[2])) << err;
    } else if (std::regex_search(err, stop, std::regex(R"(error: the converter ran for [0-9.]+ s, longer than the )"
                                                       R"([0-9.]+ s it may take for what it read and wrote, and )"
                                                       R"(used ([0-9.]+) s of processor time; stopped\n)"))) {
        counted = std::stod(stop[1]);
    } else {
        FAIL() << "no line says which bound stopped the converter:\n" << err;
    }
    // `times` writes two lines, the shell's own time ("0m1.230000s 0m0.010000s") and its
    // children's: the last whole first line is the shell's last record.
    std::vector<std::string> lines;
    std::istringstream text(read_file(record));
    for (std::string line; std::getline(text, line) && !text.eof();) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 1u);
    std::smatch own;
    const std::string& last = lines[(lines.size() - 1) / 2 * 2];
    ASSERT_TRUE(std::regex_match(last, own, std::regex(R"((\d+)m([0-9.]+)s (\d+)m([0-9.]+)s)"))) << last;
    const double recorded = std::stod(own[1]) * 60 + std::stod(own[2]) + std::stod(own[3]) * 60 + std::stod(own[4]);
    EXPECT_GE(counted + 1.0, recorded) << "the engine counted " << counted << " s, the converter recorded " << recorded
                                       << " s\n" << err;
}

// A converter that waits (an upload naming a FIFO made ffmpeg wait for a writer with 0.09 s of
// processor time) is stopped by the clock: the lock is free again, and a request sent meanwhile
// is served.
TEST_F(HostileConvertedUploads, ConverterThatWaitsIsStoppedAndTheRequestBehindItServed) {
    WaitingConverter converter;
    RunningEngine engine = start(converter.env());
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    const std::string audio = fixtures.mono_wav(1.0);

    auto waiting = std::async(std::launch::async, [&] {
        return post_inference(*engine.client(std::chrono::duration_cast<std::chrono::seconds>(patience)),
                              bounded({audio_part(audio, "waits.wav"), field("diarize", "true")}));
    });
    ASSERT_TRUE(eventually([&] { return conversion_leftovers(tmp.path()).size() == 2; }))
        << engine.child().stderr_text();
    const auto behind = post_inference(*engine.client(std::chrono::duration_cast<std::chrono::seconds>(patience)), bounded({audio_part(audio)}));
    ASSERT_TRUE(behind) << httplib::to_string(behind.error()) << "\n" << engine.child().stderr_text();
    EXPECT_EQ(behind->status, 200) << behind->body;

    const auto stopped = waiting.get();
    ASSERT_TRUE(stopped) << httplib::to_string(stopped.error());
    EXPECT_EQ(stopped->status, 500);
    EXPECT_EQ(stopped->body, k_conversion_failed);
    EXPECT_NE(engine.child().stderr_text().find("error: the converter ran for "), std::string::npos)
        << engine.child().stderr_text();
    EXPECT_EQ(conversion_leftovers(tmp.path()), std::vector<std::string>{});
}

// The converter gets no descriptor of the engine's but its standard ones and its private folder:
// before, it inherited the client's connection and the listening socket, and kept them past the
// answer. A stand-in records what the process that becomes ffmpeg has open, then hands over to it.
TEST_F(HostileConvertedUploads, ConverterGetsNoDescriptorOfTheEngine) {
    const fs::path record = dir.path() / "descriptors";
    WaitingConverter converter("ls -l /proc/$$/fd > '" + record.string() + "'");
    RunningEngine engine = start(converter.env());
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    expect_serving(engine, fixtures);

    // "lr-x------ 1 user group 64 Dec 16 09:00 3 -> /tmp/.../whisper-server-<pid>-XXXXXX"
    std::map<int, std::string> open;
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos) {
            const size_t number = line.rfind(' ', arrow - 1) + 1;
            open[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
        }
    }
    ASSERT_TRUE(open.contains(0) && open.contains(1) && open.contains(2)) << read_file(record);
    EXPECT_EQ(open[0], "/dev/null");
    const std::string prefix = "whisper-server-" + std::to_string(engine.child().pid()) + "-";
    for (const auto& [fd, target] : open) {
        SCOPED_TRACE(std::to_string(fd) + " -> " + target);
        EXPECT_FALSE(target.starts_with("socket:") || target.starts_with("pipe:"));
        if (fd == 3) {
            EXPECT_EQ(fs::path(target).parent_path(), tmp.path());
            EXPECT_TRUE(fs::path(target).filename().string().starts_with(prefix));
        } else if (fd > 3) {
            // The shell running the stand-in keeps its own above 9: the stand-in it reads, and its
            // standard output (the engine's) while it is redirected.
            EXPECT_GE(fd, 10);
            EXPECT_TRUE(target.ends_with("/ffmpeg") || target == open[2]);
        }
    }
}

// The temporary folder may be one that other users can write to without the sticky bit. Another
// user, acting while a conversion runs (the stand-in converter lets it act first), goes after the
// engine's files: it replaces uploads with audio of its own and conversions with a link to a file
// of the engine's user, and moves any folder of the engine's aside for a link to its own. Before,
// the converter overwrote that file and the engine answered with the other user's audio. Now the
// engine's files are out of its reach: the answer is the upload's, the file and the other user's
// folder are as they were, and the next request is served.
TEST_F(HostileConvertedUploads, AnotherUserCannotSwapTheConversionsFiles) {
    fs::permissions(tmp.path(), fs::perms::all);  // 0777: anyone may add, rename and remove names
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path users_file = dir.path() / "users-file.txt";
    write_file(users_file, "the user's");
    fs::permissions(users_file, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path others = dir.path() / "others";
    fs::create_directories(others);
    fs::permissions(others, fs::perms::all);
    const fs::path others_audio = dir.path() / "others.wav";
    write_file(others_audio, fixtures.sox("seven.wav", {"-r", "16000", "-c", "1", "-b", "16"},
                                          {"synth", "7", "sine", "300"}));
    fs::permissions(others_audio, fs::perms::owner_all | fs::perms::others_read);
    const fs::path log = dir.path() / "attack.log";
    write_file(log, "");
    fs::permissions(log, fs::perms::all);
    const std::string attack =
        "cd '" + tmp.path().string() + "' || exit 1\n"
        "echo attacked\n"
        "for name in whisper-server-* whisper-server-*/* moved-*/*; do\n"
        "  case \"$name\" in\n"
        "    *.lock) ;;\n"
        "    *_temp.wav) rm -f \"$name\" && ln -s '" + users_file.string() + "' \"$name\" && echo \"linked $name\" ;;\n"
        "    *.wav) rm -f \"$name\" && cp '" + others_audio.string() + "' \"$name\" && echo \"replaced $name\" ;;\n"
        "    *) [ -d \"$name\" ] && mv \"$name\" \"moved-$name\" && ln -s '" + others.string() +
        "' \"$name\" && echo \"moved $name\" ;;\n"
        "  esac\n"
        "done\n";
    write_file(dir.path() / "attack.sh", attack);
    fs::permissions(dir.path() / "attack.sh", fs::perms::all);
    WaitingConverter converter("setpriv --reuid=65534 --regid=65534 --clear-groups -- sh '" +
                               (dir.path() / "attack.sh").string() + "' >> '" + log.string() + "' 2>&1");
    RunningEngine engine = start(converter.env());
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto res = send(engine, fixtures.mono_wav(3.0), {field("response_format", "verbose_json")});
        ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
        ASSERT_EQ(res->status, 200) << res->body << "\n" << engine.child().stderr_text();
        EXPECT_NEAR(parse_json(res->body)["duration"].get<double>(), 3.0, 0.1) << res->body;
        EXPECT_TRUE(read_file(users_file) == "the user's") << "the user's file was overwritten";
        EXPECT_EQ(folder_names(others), std::vector<std::string>{});
    }
    const std::string attacks = read_file(log);
    EXPECT_EQ(count(attacks, "attacked\n"), 2u) << attacks;
    EXPECT_EQ(attacks.find("linked "), std::string::npos) << attacks;
    EXPECT_EQ(attacks.find("replaced "), std::string::npos) << attacks;
    std::printf("the other user's attempts:\n%s", attacks.c_str());
}

// Decoding the converted audio can throw (out of memory): the converted file goes all the same.
// The engine's address space is limited to what it holds now and an eighth more: room for a normal
// request, not for the samples of the audio sent (an hour, or longer where an eighth is more than
// half of that hour's 230 MB).
TEST_F(HostileConvertedUploads, DecodingThatThrowsLeavesNoFiles) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
#endif
    RunningEngine engine = start();
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    expect_serving(engine, fixtures);
    const rlim_t in_use = status_kib(engine.child().pid(), "VmSize") * 1024;
    const rlimit limit{in_use + in_use / 8, in_use + in_use / 8};
    ASSERT_EQ(prlimit(engine.child().pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

    const auto res = send(engine, flac_silence(std::max<uint64_t>(3600 * 16000, in_use / 8 / 2)));
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
    EXPECT_EQ(res->status, 500) << res->body;
    EXPECT_NE(res->body.find("bad_alloc"), std::string::npos) << res->body;
    EXPECT_EQ(conversion_leftovers(tmp.path()), std::vector<std::string>{});
    expect_serving(engine, fixtures);
}

// Clients that give up while their request waits for the lock are seen as gone when the request's
// turn comes, before its upload is decoded, also when the same client process keeps another
// connection open (which, on a local socket, looks just like theirs).
class AbandonedRequests : public testing::TestWithParam<bool> {};

TEST_P(AbandonedRequests, AreDroppedBeforeTheirAudioIsDecoded) {
    RunningEngine engine({.local_socket = GetParam()});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    TempDir dir;
    Fixtures fixtures(dir.path());
    const std::string long_audio = fixtures.long_noise_wav(60.0, "long.wav");
    const std::string short_audio = fixtures.mono_wav(1.0, "short.wav");
    const httplib::MultipartFormDataItems short_fields = bounded({field("response_format", "json")});

    // A random-weight model retries every window at 101 temperatures: this holds the lock until
    // its client is stopped below.
    const auto holder = engine.client();
    auto held = std::async(std::launch::async, [&] {
        return post_inference(*holder, {audio_part(long_audio, "long.wav"), field("temperature_inc", "0.01")});
    });
    ASSERT_TRUE(engine.wait_for_stderr("processing 'long.wav'")) << engine.child().stderr_text();

    constexpr int k_abandoned = 5;
    std::vector<std::future<bool>> abandoned;
    for (int i = 0; i < k_abandoned; ++i) {
        abandoned.push_back(std::async(std::launch::async, [&, i] {
            auto impatient = engine.client(1s);
            httplib::MultipartFormDataItems items = short_fields;
            items.push_back(audio_part(short_audio, "abandoned" + std::to_string(i) + ".wav"));
            const bool answered = static_cast<bool>(post_inference(*impatient, items));
            impatient->stop();
            return answered;
        }));
    }
    for (auto& gone : abandoned) {
        EXPECT_FALSE(gone.get()) << "an abandoned request was answered while the lock was held";
    }

    // The next request comes from the same process and stays connected throughout. The lock is
    // let go once the engine holds its connection beside the holder's and the abandoned ones.
    const size_t sockets_before = open_socket_count(engine.child().pid());
    auto next = std::async(std::launch::async, [&] {
        httplib::MultipartFormDataItems items = short_fields;
        items.push_back(audio_part(short_audio, "next.wav"));
        return post_inference(*engine.client(), items);
    });
    ASSERT_TRUE(eventually([&] { return open_socket_count(engine.child().pid()) > sockets_before; }));
    holder->stop();

    const auto served = next.get();
    ASSERT_TRUE(served) << httplib::to_string(served.error());
    EXPECT_EQ(served->status, 200) << served->body;
    EXPECT_FALSE(held.get());
    ASSERT_TRUE(eventually([&] {
        return count(engine.child().stderr_text(), "client disconnected, aborted processing\n") >= k_abandoned + 1;
    })) << engine.child().stderr_text();
    const std::string out = engine.child().stdout_text();
    EXPECT_EQ(count(out, "Received request: abandoned"), static_cast<size_t>(k_abandoned)) << out;
    EXPECT_EQ(count(out, "Successfully loaded abandoned"), 0u) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, AbandonedRequests, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LocalSocket" : "Tcp"; });

}  // namespace
