// The inference route: request fields and their conversions, the full parameters they become, and
// the real engine program over TCP and a local socket with good and bad requests, concurrent
// requests, clients that leave, and conversion through ffmpeg.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine_harness.h"
#include "routes/request_fields.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;
using json = nlohmann::ordered_json;

// Every part, the audio as well as plain fields, goes into req.files under its own name with empty
// filename and content type, because that is where get_req_parameters reads the request fields.
httplib::Request request_with(const std::vector<std::pair<std::string, std::string>>& parts) {
    httplib::Request req;
    for (const auto& [name, value] : parts) {
        req.files.emplace(name, httplib::MultipartFormData{name, value, "", ""});
    }
    return req;
}

// Starts from a default-constructed whisper_params, so each check sees only what the given parts
// change. Exceptions from get_req_parameters are not caught here; the conversion-failure test
// relies on them reaching the caller.
whisper_params parsed(const std::vector<std::pair<std::string, std::string>>& parts) {
    whisper_params params;
    get_req_parameters(request_with(parts), params);
    return params;
}

// --- request fields ---------------------------------------------------------------------------------

TEST(RequestFields, BooleansAreTrueOnlyForFourExactWords) {
    // Exactly these four spellings count as true.
    for (const char* yes : {"true", "1", "y", "yes"}) {
        EXPECT_TRUE(parse_str_to_bool(yes)) << yes;
    }
    // Matching is case-sensitive and nothing is trimmed, so "TRUE", " true" and "true " are false,
    // as are the empty string and any other word.
    for (const char* no : {"", "TRUE", "True", "on", "Y", "2", " true", "true ", "false", "0", "no"}) {
        EXPECT_FALSE(parse_str_to_bool(no)) << '"' << no << '"';
    }
}

// Each case sends a single part and checks only the field that part should set, so a part wired to
// the wrong field fails its own case.
TEST(RequestFields, EveryPartSetsItsField) {
    struct Case {
        std::string part;
        std::string value;
        std::function<bool(const whisper_params&)> check;
    };
    // Integer parts parse like std::stoi: leading blanks are skipped and trailing junk is dropped
    // ("12abc" gives 12). audio_ctx and the two vad millisecond parts are read as floats and cut
    // toward zero (2.9 gives 2, -2.9 gives -2, 120.7 gives 120). Float parts accept "inf" and
    // "nan". language is stored untrimmed. suppress_non_speech and suppress_nst set the same
    // field. An unknown part changes nothing, leaving offset_t at 0 and response_format at "json".
    const std::vector<Case> cases = {
        {"offset_t", "1500", [](auto& p) { return p.offset_t == 1500; }},
        {"offset_t", "12abc", [](auto& p) { return p.offset_t == 12; }},
        {"offset_t", "  -7", [](auto& p) { return p.offset_t == -7; }},
        {"offset_n", "10", [](auto& p) { return p.offset_n == 10; }},
        {"duration", "2000", [](auto& p) { return p.duration == 2000; }},
        {"max_context", "64", [](auto& p) { return p.max_context == 64; }},
        {"max_len", "-1", [](auto& p) { return p.max_len == -1; }},
        {"best_of", "3", [](auto& p) { return p.best_of == 3; }},
        {"beam_size", "4", [](auto& p) { return p.beam_size == 4; }},
        {"audio_ctx", "2.9", [](auto& p) { return p.audio_ctx == 2; }},
        {"audio_ctx", "-2.9", [](auto& p) { return p.audio_ctx == -2; }},
        {"word_thold", "0.25", [](auto& p) { return p.word_thold == 0.25f; }},
        {"entropy_thold", "1e1", [](auto& p) { return p.entropy_thold == 10.0f; }},
        {"logprob_thold", "-0.5", [](auto& p) { return p.logprob_thold == -0.5f; }},
        {"no_speech_thold", "0.75x", [](auto& p) { return p.no_speech_thold == 0.75f; }},
        {"debug_mode", "yes", [](auto& p) { return p.debug_mode; }},
        {"translate", "1", [](auto& p) { return p.translate; }},
        {"translate", "TRUE", [](auto& p) { return !p.translate; }},
        {"diarize", "y", [](auto& p) { return p.diarize; }},
        {"tinydiarize", "true", [](auto& p) { return p.tinydiarize; }},
        {"split_on_word", "true", [](auto& p) { return p.split_on_word; }},
        {"no_timestamps", "true", [](auto& p) { return p.no_timestamps; }},
        {"language", " de ", [](auto& p) { return p.language == " de "; }},
        {"detect_language", "true", [](auto& p) { return p.detect_language; }},
        {"prompt", "Hallo, Welt.", [](auto& p) { return p.prompt == "Hallo, Welt."; }},
        {"carry_initial_prompt", "true", [](auto& p) { return p.carry_initial_prompt; }},
        {"response_format", "srt", [](auto& p) { return p.response_format == "srt"; }},
        {"temperature", "0.4", [](auto& p) { return p.temperature == 0.4f; }},
        {"temperature", "inf", [](auto& p) { return std::isinf(p.temperature); }},
        {"temperature", "nan", [](auto& p) { return std::isnan(p.temperature); }},
        {"temperature_inc", "0", [](auto& p) { return p.temperature_inc == 0.0f; }},
        {"suppress_non_speech", "true", [](auto& p) { return p.suppress_nst; }},
        {"suppress_nst", "true", [](auto& p) { return p.suppress_nst; }},
        {"vad", "true", [](auto& p) { return p.vad; }},
        {"vad_threshold", "0.3", [](auto& p) { return p.vad_threshold == 0.3f; }},
        {"vad_min_speech_duration_ms", "120.7", [](auto& p) { return p.vad_min_speech_duration_ms == 120; }},
        {"vad_min_silence_duration_ms", "80.2", [](auto& p) { return p.vad_min_silence_duration_ms == 80; }},
        {"vad_max_speech_duration_s", "12.5", [](auto& p) { return p.vad_max_speech_duration_s == 12.5f; }},
        {"vad_speech_pad_ms", "45", [](auto& p) { return p.vad_speech_pad_ms == 45; }},
        {"vad_samples_overlap", "0.2", [](auto& p) { return p.vad_samples_overlap == 0.2f; }},
        {"no_language_probabilities", "1", [](auto& p) { return p.no_language_probabilities; }},
        {"unknown_part", "42", [](auto& p) { return p.offset_t == 0 && p.response_format == "json"; }},
    };
    // The message names the part and its value, so a failing case can be found among the many run
    // by this one loop.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.check(parsed({{c.part, c.value}}))) << c.part << " = \"" << c.value << '"';
    }
}

TEST(RequestFields, AbsentPartsKeepTheDefaults) {
    // The starting values differ from the defaults, so the test shows get_req_parameters writes
    // only fields whose parts are present; the "file" part alone leaves all three untouched.
    whisper_params defaults;
    defaults.language = "de";
    defaults.no_timestamps = true;
    defaults.best_of = 5;
    whisper_params params = defaults;
    get_req_parameters(request_with({{"file", "RIFF"}}), params);
    EXPECT_EQ(params.language, "de");
    EXPECT_TRUE(params.no_timestamps);
    EXPECT_EQ(params.best_of, 5);
}

TEST(RequestFields, SuppressNstDecidesOverSuppressNonSpeech) {
    // Whichever of the two is true, the value sent as suppress_nst is what ends up in the field.
    EXPECT_TRUE(parsed({{"suppress_non_speech", "false"}, {"suppress_nst", "true"}}).suppress_nst);
    EXPECT_FALSE(parsed({{"suppress_non_speech", "true"}, {"suppress_nst", "false"}}).suppress_nst);
}

// std::invalid_argument and std::out_of_range both derive from std::logic_error, so one catch
// covers junk and overflow alike. The test expects what() to be exactly the name of the failing
// conversion.
TEST(RequestFields, UnconvertibleNumbersThrowStoiOrStof) {
    struct Case {
        std::string part;
        std::string value;
        std::string what;
    };
    // "99999999999" and "3e10"-sized values do not fit an int, and "1e999" does not fit a float.
    // For audio_ctx and vad_min_speech_duration_ms, a value that std::stof does accept but that
    // has no int value (1e20, nan, -3e10) is expected to fail with the same "stof" text.
    const std::vector<Case> cases = {
        {"offset_t", "abc", "stoi"},          {"offset_t", "", "stoi"},
        {"duration", "99999999999", "stoi"},  {"vad_speech_pad_ms", "-", "stoi"},
        {"temperature", "warm", "stof"},      {"word_thold", "1e999", "stof"},
        {"audio_ctx", "x", "stof"},           {"audio_ctx", "1e20", "stof"},
        {"audio_ctx", "nan", "stof"},         {"vad_min_speech_duration_ms", "-3e10", "stof"},
    };
    for (const Case& c : cases) {
        // If no exception is thrown, ADD_FAILURE records the case. Any exception type other than
        // std::logic_error escapes and fails the whole test.
        try {
            parsed({{c.part, c.value}});
            ADD_FAILURE() << c.part << " = \"" << c.value << "\" converted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what) << c.part << " = \"" << c.value << '"';
        }
    }
}

TEST(RequestFields, TokenTimestampsFollowTheFormatUnlessSentExplicitly) {
    using Parts = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Parts parts;
        bool expected;
    };
    // token_timestamps is off by default. It turns on for verbose_json, for a nonzero max_len, or
    // for split_on_word, unless no_timestamps is also set ("1" is enough). An explicit
    // token_timestamps part decides both ways, even against no_timestamps or verbose_json.
    const std::vector<Case> cases = {
        {{}, false},
        {{{"response_format", "verbose_json"}}, true},
        {{{"response_format", "verbose_json"}, {"no_timestamps", "true"}}, false},
        {{{"response_format", "json"}, {"max_len", "1"}}, true},
        {{{"max_len", "0"}}, false},
        {{{"split_on_word", "true"}}, true},
        {{{"split_on_word", "true"}, {"no_timestamps", "1"}}, false},
        {{{"token_timestamps", "true"}, {"no_timestamps", "true"}}, true},
        {{{"token_timestamps", "false"}, {"response_format", "verbose_json"}}, false},
    };
    for (const Case& c : cases) {
        // PrintToString prints the whole list of parts, so the failing combination is shown.
        EXPECT_EQ(parsed(c.parts).token_timestamps, c.expected) << testing::PrintToString(c.parts);
    }
}

TEST(FullParams, RequestBecomesTheLibraryParameters) {
    // The library's own greedy defaults are the baseline for fields the engine does not set
    // itself.
    const whisper_full_params library = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);

    whisper_params params;
    // With no parts at all, make_full_params still overrides some library defaults: max_len and
    // print_timestamps differ, and the voice-detection limit becomes FLT_MAX.
    const whisper_full_params defaults = make_full_params(params);
    EXPECT_EQ(defaults.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(defaults.max_len, 60);  // no max_len given still passes 60
    EXPECT_EQ(defaults.n_max_text_ctx, library.n_max_text_ctx);
    EXPECT_TRUE(defaults.print_timestamps);
    EXPECT_FALSE(defaults.print_realtime);
    EXPECT_EQ(defaults.new_segment_callback, nullptr);
    EXPECT_EQ(defaults.max_tokens, library.max_tokens);
    EXPECT_EQ(defaults.suppress_blank, library.suppress_blank);
    EXPECT_EQ(defaults.vad_params.max_speech_duration_s, FLT_MAX);

    struct Case {
        std::vector<std::pair<std::string, std::string>> parts;
        std::function<bool(const whisper_full_params&)> check;
    };
    // max_len 0 maps to 60, the same as no value, while -1 passes through. beam_size above 1
    // switches to beam search with that width, and 1 stays greedy. no_timestamps also clears
    // print_timestamps, word_thold becomes thold_pt, and tinydiarize becomes tdrz_enable. language
    // and initial_prompt are C strings, so they are compared by content.
    const std::vector<Case> cases = {
        {{{"max_len", "0"}}, [](auto& w) { return w.max_len == 60; }},
        {{{"max_len", "-1"}}, [](auto& w) { return w.max_len == -1; }},
        {{{"max_len", "12"}}, [](auto& w) { return w.max_len == 12; }},
        {{{"beam_size", "1"}}, [](auto& w) { return w.strategy == WHISPER_SAMPLING_GREEDY; }},
        {{{"beam_size", "2"}},
         [](auto& w) { return w.strategy == WHISPER_SAMPLING_BEAM_SEARCH && w.beam_search.beam_size == 2; }},
        {{{"max_context", "0"}}, [](auto& w) { return w.n_max_text_ctx == 0; }},
        {{{"no_timestamps", "true"}}, [](auto& w) { return w.no_timestamps && !w.print_timestamps; }},
        {{{"offset_t", "300"}, {"duration", "900"}}, [](auto& w) { return w.offset_ms == 300 && w.duration_ms == 900; }},
        {{{"best_of", "1"}, {"temperature_inc", "0"}},
         [](auto& w) { return w.greedy.best_of == 1 && w.temperature_inc == 0.0f; }},
        {{{"language", "de"}, {"prompt", "Hallo"}},
         [](auto& w) { return std::string(w.language) == "de" && std::string(w.initial_prompt) == "Hallo"; }},
        {{{"tinydiarize", "true"}}, [](auto& w) { return w.tdrz_enable; }},
        {{{"word_thold", "0.3"}}, [](auto& w) { return w.thold_pt == 0.3f; }},
        {{{"vad_threshold", "0.1"},
          {"vad_min_speech_duration_ms", "1"},
          {"vad_min_silence_duration_ms", "2"},
          {"vad_max_speech_duration_s", "3"},
          {"vad_speech_pad_ms", "4"},
          {"vad_samples_overlap", "0.5"}},
         [](auto& w) {
             // All six voice-detection parts are sent together and copied into vad_params one for
             // one, including the float-to-int cut for the millisecond fields.
             return w.vad_params.threshold == 0.1f && w.vad_params.min_speech_duration_ms == 1 &&
                    w.vad_params.min_silence_duration_ms == 2 && w.vad_params.max_speech_duration_s == 3.0f &&
                    w.vad_params.speech_pad_ms == 4 && w.vad_params.samples_overlap == 0.5f;
         }},
    };
    for (const Case& c : cases) {
        // Kept in a named variable, so it outlives the check whatever the full parameters point
        // into.
        const whisper_params p = parsed(c.parts);
        EXPECT_TRUE(c.check(make_full_params(p))) << testing::PrintToString(c.parts);
    }
}

TEST(TempFilename, NamesFolderPrefixTimeAndRandomNumber) {
    // The expected shape is folder, then prefix, then an 8-digit and a 6-digit group, then a
    // decimal number, then the extension.
    const std::regex pattern(R"(/tmp/conv/whisper-server-(\d{8})-(\d{6})-(\d+)\.wav)");
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const std::string name = generate_temp_filename("/tmp/conv", "whisper-server", ".wav");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, pattern)) << name;
        // The trailing number is at most one billion.
        EXPECT_LE(std::stoll(m[3]), 1'000'000'000LL);
        names.insert(name);
    }
    // Twenty calls will likely fall in the same second. More than one distinct name shows that the
    // trailing number varies, though the test tolerates an occasional repeat.
    EXPECT_GT(names.size(), 1u);
}

// --- the engine program -----------------------------------------------------------------------------

class Inference : public testing::Test {
protected:
    // If the engine never became ready, its stderr is shown so start-up failures are readable.
    void SetUp() override { ASSERT_TRUE(engine.ready()) << engine.child().stderr_text(); }

    // fields is taken by value, so appending the audio part does not change the caller's list. The
    // audio always goes last.
    httplib::Result transcribe(const std::string& audio, httplib::MultipartFormDataItems fields = {}) {
        fields.push_back(audio_part(audio));
        return post_inference(*engine.client(), bounded(fields));
    }

    // The engine still serves after whatever came before.
    void expect_serving() {
        // Any non-empty JSON object with a "text" key counts as serving, whatever the model
        // transcribed.
        const auto res = transcribe(fixtures.mono_wav(1.0, "check.wav"));
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(parse_json(res->body).contains("text")) << res->body;
    }

    RunningEngine engine;
    TempDir dir;
    // Members are built in declaration order, and fixtures uses dir.path(), so dir must stay
    // declared above it.
    Fixtures fixtures{dir.path()};
};

TEST_F(Inference, DictationRequestOfTheApplicationGetsText) {
    // These three fields with a two-second clip are the request shape this test treats as the
    // application's dictation call.
    const auto res = transcribe(fixtures.mono_wav(2.0),
                                {field("response_format", "json"), field("temperature", "0.0"), field("language", "de")});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json answer = parse_json(res->body);
    ASSERT_TRUE(answer.is_object()) << res->body;
    EXPECT_TRUE(answer["text"].is_string());
    // The json format answers with exactly one key, so any extra key fails the test.
    EXPECT_EQ(answer.size(), 1u);
}

TEST_F(Inference, BadRequestsGetTheirAnswerAndTheEngineGoesOn) {
    // A fixed seed makes the "random" upload the same bytes on every run.
    std::mt19937 generator(3);
    std::string random_bytes(8192, '\0');
    for (char& c : random_bytes) {
        // Each 32-bit output is truncated to a char, which gives arbitrary byte values including
        // zeros.
        c = static_cast<char>(generator());
    }
    const std::string audio = fixtures.mono_wav(1.0);
    // A conversion exception is answered as plain text: the status line, a newline, then the
    // exception's what().
    const std::string stoi_body = "500 Internal Server Error\nstoi";
    const std::string stof_body = "500 Internal Server Error\nstof";

    struct Case {
        std::string name;
        std::function<httplib::Result(httplib::Client&)> send;
        int status;
        std::string content_type;
        std::string body;
    };
    // Only a multipart part named "file" counts as audio; url-encoded fields and raw bodies get
    // the same 400. Undecodable audio, whether empty or random, gets its own 400. Bad numbers get
    // the 500 text bodies. The random-bytes case with a bad best_of shows that fields are parsed
    // before the audio is decoded.
    const std::vector<Case> cases = {
        {"no file part",
         [&](auto& c) { return c.Post("/inference", httplib::MultipartFormDataItems{field("language", "de")}); }, 400,
         "application/json", R"({"error":"no 'file' field in the request"})"},
        {"file sent as a plain field of a url-encoded body",
         [&](auto& c) { return c.Post("/inference", httplib::Params{{"file", "RIFF0000WAVE"}}); }, 400,
         "application/json", R"({"error":"no 'file' field in the request"})"},
        // The HTTP library itself refuses url-encoded bodies beyond 8 KB; the error handler answers.
        {"oversized url-encoded body",
         [&](auto& c) { return c.Post("/inference", httplib::Params{{"file", audio}}); }, 404, "text/plain",
         "File Not Found (/inference)"},
        {"raw audio body", [&](auto& c) { return c.Post("/inference", audio, "audio/wav"); }, 400, "application/json",
         R"({"error":"no 'file' field in the request"})"},
        {"empty audio", [&](auto& c) { return post_inference(c, {audio_part("")}); }, 400, "application/json",
         R"({"error":"failed to read audio data"})"},
        {"random bytes", [&](auto& c) { return post_inference(c, {audio_part(random_bytes)}); }, 400,
         "application/json", R"({"error":"failed to read audio data"})"},
        {"offset_t not a number",
         [&](auto& c) { return post_inference(c, {audio_part(audio), field("offset_t", "abc")}); }, 500, "text/plain",
         stoi_body},
        {"duration out of range",
         [&](auto& c) { return post_inference(c, {audio_part(audio), field("duration", "3000000000")}); }, 500,
         "text/plain", stoi_body},
        {"temperature not a number",
         [&](auto& c) { return post_inference(c, {audio_part(audio), field("temperature", "warm")}); }, 500,
         "text/plain", stof_body},
        {"audio_ctx beyond any integer",
         [&](auto& c) { return post_inference(c, {audio_part(audio), field("audio_ctx", "1e30")}); }, 500,
         "text/plain", stof_body},
        {"a bad number is found before a missing decode",
         [&](auto& c) { return post_inference(c, {audio_part(random_bytes), field("best_of", "many")}); }, 500,
         "text/plain", stoi_body},
        {"voice detection without a model",
         [&](auto& c) {
             // The test expects this 500 JSON answer when voice detection is requested without a
             // voice-detection model; temperature_inc 0 is sent with it.
             return post_inference(c, {audio_part(audio), field("vad", "true"), field("temperature_inc", "0")});
         },
         500, "application/json", R"({"error":"failed to process audio"})"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case name to every failure reported inside this iteration,
        // including those from expect_serving.
        SCOPED_TRACE(c.name);
        // A fresh client per case keeps one case's connection state from carrying into the next.
        auto client = engine.client();
        const auto res = c.send(*client);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
        EXPECT_EQ(res->body, c.body);
        // Checking service after each case, not once at the end, pins a hang or crash to the
        // request that caused it.
        expect_serving();
    }
    // The processing failure is logged with the program path as prefix, while the missing-part
    // error uses an "error: " prefix.
    EXPECT_NE(engine.child().stderr_text().find(engine_program().string() + ": failed to process audio\n"),
              std::string::npos);
    EXPECT_NE(engine.child().stderr_text().find("error: no 'file' field in the request\n"), std::string::npos);
}

TEST_F(Inference, UnknownLanguageIsLeftToTheLibrary) {
    const auto res = transcribe(fixtures.mono_wav(1.0), {field("language", "xx")});
    ASSERT_TRUE(res);
    // Either status is accepted; the only requirement is that the engine goes on serving
    // afterwards.
    EXPECT_TRUE(res->status == 200 || res->status == 500) << res->status;
    expect_serving();
}

TEST_F(Inference, QueryParametersAreNotRequestFields) {
    httplib::MultipartFormDataItems items = bounded({audio_part(fixtures.mono_wav(1.0))});
    // Had the query string been read, offset_t=abc would give a 500 and response_format=text would
    // change the content type. A 200 with JSON shows both were ignored.
    const auto res = engine.client()->Post("/inference?response_format=text&offset_t=abc", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(Inference, OnlyTheFourTrueWordsSwitchTranslationOn) {
    const std::string audio = fixtures.mono_wav(1.0);
    // Only the four exact true words give task "translate"; other spellings leave it at
    // "transcribe".
    for (const auto& [value, task] : std::vector<std::pair<std::string, std::string>>{
             {"TRUE", "transcribe"}, {"on", "transcribe"}, {"yes", "translate"}, {"y", "translate"},
             {"1", "translate"}, {"true", "translate"}}) {
        const auto res = transcribe(audio, {field("translate", value), field("response_format", "verbose_json"),
                                            field("no_language_probabilities", "true")});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(parse_json(res->body)["task"], task) << value;
    }
}

TEST_F(Inference, OptionsPreflightIsEmpty) {
    // An OPTIONS request on the route gets an empty 200 answer that allows any origin.
    const auto res = engine.client()->Options("/inference");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(Inference, ConsoleLinesNameTheUploadAndTheRun) {
    const auto res = post_inference(*engine.client(), bounded({audio_part(fixtures.mono_wav(1.0), "diktat.wav"),
                                                               field("language", "de"), field("translate", "true")}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string out = engine.child().stdout_text();
    // The three stdout lines appear in this order and name the upload by its multipart filename.
    EXPECT_NE(out.find("Received request: diktat.wav\nSuccessfully loaded diktat.wav\n"
                       "Running speech inference on diktat.wav\n"),
              std::string::npos)
        << out;
    const std::string err = engine.child().stderr_text();
    // The system line reports 2 threads out of the machine's total; the digits after the slash are
    // not checked.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\nsystem_info: n_threads = 2 / \d+ \| .+\n\n)"))) << err;
    // One second of audio gives 16000 samples at 16 kHz, shown as 1.0 sec. The line also echoes
    // the language and the translate task from the request fields.
    EXPECT_NE(err.find("operator(): processing 'diktat.wav' (16000 samples, 1.0 sec), 2 threads, 1 processors, "
                       "lang = de, task = translate, timestamps = 1 ...\n\n"),
              std::string::npos)
        << err;
}

TEST(InferenceEnglishOnly, OtherLanguagesAndTranslationFallBackToEnglish) {
    // With a model that is not multilingual, every answer must come back as English transcription
    // whatever was asked.
    RunningEngine engine({.model = english_only_model()});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    TempDir dir;
    Fixtures fixtures(dir.path());
    const std::string audio = fixtures.mono_wav(1.0);
    const std::string warning =
        "operator(): WARNING: model is not multilingual, ignoring language and translation options\n";
    auto count_warnings = [&] {
        const std::string err = engine.child().stderr_text();
        size_t n = 0;
        // Searching again from one past each hit counts every occurrence of the warning in the
        // stderr seen so far.
        for (size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) {
            ++n;
        }
        return n;
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        bool warns;
    };
    const std::vector<Case> cases = {
        {{{"language", "en"}}, false},
        {{{"language", "de"}}, true},
        {{{"language", "en"}, {"translate", "true"}}, true},
    };
    for (const Case& c : cases) {
        httplib::MultipartFormDataItems items = {audio_part(audio), field("response_format", "verbose_json"),
                                                 field("no_language_probabilities", "true")};
        for (const auto& [name, value] : c.fields) {
            items.push_back(field(name, value));
        }
        // The count before each request is subtracted afterwards, so each case is judged only by
        // the warning its own request added.
        const size_t before = count_warnings();
        const auto res = post_inference(*engine.client(), bounded(items));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const json answer = parse_json(res->body);
        EXPECT_EQ(answer["language"], "english");
        EXPECT_EQ(answer["task"], "transcribe");
        // Plain "en" gives no warning. Another language, or translation even with "en", gives
        // exactly one.
        EXPECT_EQ(count_warnings() - before, c.warns ? 1u : 0u) << testing::PrintToString(c.fields);
    }
}

// Requests that arrive together run one after the other: the second starts only after the first
// has been answered, even though it is much shorter.
TEST(InferenceConcurrency, SimultaneousRequestsAreSerialised) {
    RunningEngine engine({.args = {"-pr"}});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    TempDir dir;
    Fixtures fixtures(dir.path());
    const std::string long_audio = fixtures.long_noise_wav(30.0, "long.wav");
    const std::string short_audio = fixtures.mono_wav(2.0, "short.wav");

    // ++finished returns the new value atomically, so the thread that completes first gets place 1
    // and the other gets 2.
    std::atomic<int> finished{0};
    int long_place = 0;
    int short_place = 0;
    std::optional<httplib::Result> long_res;
    std::optional<httplib::Result> short_res;
    std::thread first([&] {
        // With temperature fallback, a random-weight model works on this for seconds.
        long_res = post_inference(*engine.client(), {audio_part(long_audio, "long.wav"), field("response_format", "text")});
        long_place = ++finished;
    });
    // The second request is started only once the engine logs that it is processing the long one.
    // So it truly arrives while the first is running, and still finishing second shows it waited.
    ASSERT_TRUE(engine.wait_for_stderr("processing 'long.wav'"));
    std::thread second([&] {
        short_res = post_inference(*engine.client(),
                                   bounded({audio_part(short_audio, "short.wav"), field("response_format", "text")}));
        short_place = ++finished;
    });
    first.join();
    second.join();
    // Each check first requires the optional to be set, then the Result to hold a response.
    ASSERT_TRUE(long_res && *long_res);
    ASSERT_TRUE(short_res && *short_res);
    ASSERT_EQ((*long_res)->status, 200);
    ASSERT_EQ((*short_res)->status, 200);
    EXPECT_EQ(long_place, 1);
    EXPECT_EQ(short_place, 2);

    // The console shows each request's whole run, its segments included, before the next begins.
    const std::vector<std::string> out = split_lines(engine.child().stdout_text());
    std::vector<std::string> expected;
    // Pointers to the optionals are used so the results are not copied, and the expected log is
    // built in the order the requests were sent.
    for (const auto& [name, res] : {std::pair{std::string("long.wav"), &long_res},
                                    std::pair{std::string("short.wav"), &short_res}}) {
        expected.push_back("Received request: " + name);
        expected.push_back("Successfully loaded " + name);
        expected.push_back("Running speech inference on " + name);
        expected.push_back("");
        // The text format is taken to put one segment per line. So the count of body lines gives
        // the number of segment lines expected on the console.
        const size_t segments = split_lines((**res)->body).size();
        for (size_t i = 0; i < segments; ++i) {
            expected.push_back("<segment>");
        }
    }
    std::vector<std::string> seen;
    bool requests_began = false;  // the start-up notice has blank lines of its own
    for (const std::string& line : out) {
        // Once the first request marker has been seen, every later line is considered.
        requests_began |= line.starts_with("Received request");
        if (!requests_began) {
            continue;
        }
        // Only the request markers and blank lines are kept verbatim, and lines starting with "["
        // become a segment placeholder; all other console lines are ignored so their wording
        // cannot break the order check.
        if (line.starts_with("Received request") || line.starts_with("Successfully loaded") ||
            line.starts_with("Running speech inference") || line.empty()) {
            seen.push_back(line);
        } else if (line.starts_with("[")) {
            seen.push_back("<segment>");
        }
    }
    EXPECT_EQ(seen, expected);
}

// A client that gives up mid-transcription stops it; the engine then serves the next request.
void expect_abort_when_client_leaves(bool local_socket) {
    // The same scenario runs over either transport, chosen by the caller.
    RunningEngine engine({.local_socket = local_socket});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    TempDir dir;
    Fixtures fixtures(dir.path());
    // Two minutes of noise keeps the engine busy well past the client's one-second read limit.
    const std::string audio = fixtures.long_noise_wav(120.0, "long.wav");

    // The client's read time-out ends its wait long before the transcription could finish.
    const auto impatient = engine.client(1s);
    const auto gone = post_inference(*impatient, {audio_part(audio, "long.wav")});
    // A false Result means the client got no response before its time-out.
    EXPECT_FALSE(gone);
    // Stopping the client closes its connection, which lets the engine notice the departure and
    // log the abort.
    impatient->stop();
    EXPECT_TRUE(engine.wait_for_stderr("client disconnected, aborted processing\n"))
        << engine.child().stderr_text();

    // The next request on a new client must still get a 200, and the engine process must still be
    // running.
    const auto next = post_inference(*engine.client(), bounded({audio_part(fixtures.mono_wav(1.0, "next.wav"))}));
    ASSERT_TRUE(next) << httplib::to_string(next.error());
    EXPECT_EQ(next->status, 200);
    EXPECT_TRUE(engine.child().running());
}

TEST(InferenceDisconnect, ClientLeavingOverTcpAbortsTheTranscription) {
    expect_abort_when_client_leaves(false);
}

TEST(InferenceDisconnect, ClientLeavingOverLocalSocketAbortsTheTranscription) {
    expect_abort_when_client_leaves(true);
}

TEST(InferenceLocalSocket, TranscribesOverALocalSocket) {
    RunningEngine engine({.local_socket = true});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    TempDir dir;
    Fixtures fixtures(dir.path());
    const auto res = post_inference(*engine.client(), bounded({audio_part(fixtures.mono_wav(1.0))}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(parse_json(res->body).contains("text"));
}

// --- conversion through ffmpeg ------------------------------------------------------------------------

class InferenceConvert : public testing::Test {
protected:
    RunningEngine start(std::map<std::string, std::string> env = {}) {
        // Conversion is switched on, with its temporary files directed into tmp. env adds
        // variables to the engine's environment.
        return RunningEngine({.args = {"--convert", "--tmp-dir", tmp.path().string()}, .env = env});
    }

    // Nothing but the running engine's lock file.
    bool tmp_is_empty() const { return conversion_leftovers(tmp.path()).empty(); }

    // tmp is kept apart from dir, so the fixtures' own files never count as conversion leftovers.
    TempDir tmp;
    TempDir dir;
    Fixtures fixtures{dir.path()};
};

// The containers that recorders, telephones and browsers write, each converted by the converter
// for it alone.
TEST_F(InferenceConvert, ConvertedUploadsAreTranscribedAndLeaveNoFiles) {
    RunningEngine engine = start();
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();

    // A two-second 440 Hz sine at 44.1 kHz stereo 16-bit, which must be resampled and downmixed
    // before the engine can use it.
    fixtures.sox("tone44.wav", {"-r", "44100", "-c", "2", "-b", "16"}, {"synth", "2", "sine", "440"});
    // Each entry gives a case name, its demuxer and the encoded bytes, all made from the same
    // sine.
    const std::vector<EncodedContainer> cases = encoded_containers(fixtures, fixtures.path("tone44.wav"));
    for (const auto& [name, demuxer, bytes] : cases) {
        SCOPED_TRACE(name);
        // The filename "upload" carries no extension, so the container has to be recognised from
        // its content.
        const auto res = post_inference(*engine.client(), bounded({audio_part(bytes, "upload"),
                                                                   field("response_format", "verbose_json"),
                                                                   field("no_language_probabilities", "true")}));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body << "\n" << engine.child().stdout_text();
        // A duration within 0.1 s of 2.0 shows the whole clip survived conversion, whatever the
        // container's rate and channels.
        EXPECT_NEAR(parse_json(res->body)["duration"].get<double>(), 2.0, 0.1);
        // Checked after every upload, so a file left by one container is blamed on that case.
        EXPECT_TRUE(tmp_is_empty());
    }
    // The engine announces on stdout that ffmpeg is available.
    EXPECT_NE(engine.child().stdout_text().find("ffmpeg is available.\n"), std::string::npos);
}

TEST_F(InferenceConvert, DiarisationConvertsToTwoChannels) {
    RunningEngine engine = start();
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    // Only a two-channel conversion keeps the first channel louder; one channel would give "?".
    const std::string stereo = fixtures.stereo_wav(8.0, true, "stereo.wav");
    // Diarisation is requested on an eight-second stereo clip.
    const auto res = post_inference(*engine.client(), bounded({audio_part(stereo), field("diarize", "true"),
                                                               field("response_format", "verbose_json"),
                                                               field("no_language_probabilities", "true")}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    bool first_speaker = false;
    const json answer = parse_json(res->body);
    for (const json& segment : answer["segments"]) {
        // One segment with speaker "0" is enough to pass.
        first_speaker |= segment["speaker"] == "0";
    }
    EXPECT_TRUE(first_speaker) << res->body;
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(InferenceConvert, FailedConversionAnswersAndLeavesNoFiles) {
    RunningEngine engine = start();
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    // Even with a .wav name, the junk goes through ffmpeg, which fails. The answer is a 500 JSON
    // error, and no temporary file remains.
    const auto res = post_inference(*engine.client(), bounded({audio_part("not audio at all", "junk.wav")}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, R"({"error":"FFmpeg conversion failed."})");
    EXPECT_TRUE(tmp_is_empty());

    // A good upload right after the failed conversion still gets a 200.
    const auto next = post_inference(*engine.client(), bounded({audio_part(fixtures.mono_wav(1.0))}));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(InferenceConvert, SkippedDecoderFailsEveryConvertedUpload) {
    // This variable makes the audio reader skip miniaudio, as the stderr line checked below
    // confirms. So even the WAV produced by conversion cannot be read, and the answer is 400.
    RunningEngine engine = start({{"WHISPER_COMMON_MINIAUDIO_SKIP", "1"}});
    ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
    const auto res = post_inference(*engine.client(), bounded({audio_part(fixtures.mono_wav(1.0))}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"failed to read WAV file"})");
    EXPECT_TRUE(tmp_is_empty());
    const std::string err = engine.child().stderr_text();
    EXPECT_NE(err.find("read_audio_data: skipping miniaudio\n"), std::string::npos);
    // Named after the engine's process, so that an engine starting later can tell whose it is.
    // Made in its private folder, named the same way.
    const std::string prefix = "whisper-server-" + std::to_string(engine.child().pid());
    // The expected path is tmp, then a folder named with the pid-based prefix and six letters or
    // digits, then a file named with the same prefix, two digit groups and a number, ending in
    // .wav.
    EXPECT_TRUE(std::regex_search(err, std::regex("error: failed to read WAV file '" + tmp.path().string() + "/" +
                                                  prefix + "-[A-Za-z0-9]{6}/" + prefix +
                                                  R"(-\d{8}-\d{6}-\d+\.wav'\n)")))
        << err;
}

}  // namespace
