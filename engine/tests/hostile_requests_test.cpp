// Hostile requests against the real engine program, as any web page open on the same machine could
// send them (the engine answers CORS "*" and takes a plain multipart POST): uploads the audio
// library cannot take, field values the speech library cannot survive, and clients that give up
// while their request waits for the lock. After each one the engine must serve a normal request.
// Every request has the client's deadline, so one the engine would hold for minutes fails the test
// instead of hanging it.
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "engine_harness.h"
#include "hostile_audio.h"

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

    void expect_serving() {
        const auto res = send(fixtures.mono_wav(1.0, "check.wav"), {});
        ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(parse_json(res->body).contains("text")) << res->body;
    }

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

    const std::string refused = R"({"error":"failed to read audio data"})";
    struct Case {
        std::string name;
        std::string bytes;
        int status;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        for (const char* diarize : {"false", "true"}) {
            const auto res = send(c.bytes, {{"diarize", diarize}});
            ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << engine.child().stderr_text();
            EXPECT_EQ(res->status, c.status) << res->body;
            if (c.status == 400) {
                EXPECT_EQ(res->body, refused);
            }
        }
        expect_serving();
    }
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
    ASSERT_TRUE(engine.wait_for_stderr("processing 'long.wav'", 60s)) << engine.child().stderr_text();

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
    ASSERT_TRUE(eventually([&] { return open_socket_count(engine.child().pid()) > sockets_before; }, 30s));
    holder->stop();

    const auto served = next.get();
    ASSERT_TRUE(served) << httplib::to_string(served.error());
    EXPECT_EQ(served->status, 200) << served->body;
    EXPECT_FALSE(held.get());
    ASSERT_TRUE(eventually([&] {
        return count(engine.child().stderr_text(), "client disconnected, aborted processing\n") >= k_abandoned + 1;
    }, 60s)) << engine.child().stderr_text();
    const std::string out = engine.child().stdout_text();
    EXPECT_EQ(count(out, "Received request: abandoned"), static_cast<size_t>(k_abandoned)) << out;
    EXPECT_EQ(count(out, "Successfully loaded abandoned"), 0u) << out;
}

INSTANTIATE_TEST_SUITE_P(Transports, AbandonedRequests, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LocalSocket" : "Tcp"; });

}  // namespace
