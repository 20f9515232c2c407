// The answer formats and the console output: the text helpers directly, and every format as the
// real engine program sends it over HTTP, cross-checked against its verbose JSON answer.
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "speech/console_printers.h"
#include "engine_harness.h"
#include "routes/response_formats.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine;
using json = nlohmann::ordered_json;

// Times are passed in hundredths of a second. For example 372345 is 3723.45 s, which is 1 h, 2 min
// and 3.45 s, so it prints as 01:02:03,450. The boolean picks a comma (true, as SRT writes it) or
// a period (false, as VTT writes it) before the milliseconds.
TEST(Timestamp, FormatsHoursMinutesSecondsAndMilliseconds) {
    struct Case {
        int64_t t;
        std::string comma;
        std::string period;
    };
    const std::vector<Case> cases = {
        {0, "00:00:00,000", "00:00:00.000"},
        {250, "00:00:02,500", "00:00:02.500"},
        {372345, "01:02:03,450", "01:02:03.450"},
        {5999, "00:00:59,990", "00:00:59.990"},
        {36000000, "100:00:00,000", "100:00:00.000"},  // more than 99 hours prints more digits
    };
    // Each case is checked in both separator styles, so one table covers both outputs.
    for (const Case& c : cases) {
        EXPECT_EQ(to_timestamp(c.t, true), c.comma) << c.t;
        EXPECT_EQ(to_timestamp(c.t, false), c.period) << c.t;
    }
}

// The time is in hundredths of a second and is turned into a sample index at 16000 Hz, then kept
// inside the signal. For example 50 gives 0.5 s times 16000, which is 8000. 100 would be sample
// 16000, one past the end, so it becomes n - 1 = 15999.
TEST(Timestamp, SampleIndexIsClampedToTheSignal) {
    struct Case {
        int64_t t, n;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {0, 16000, 0}, {50, 16000, 8000}, {100, 16000, 15999}, {1000, 16000, 15999},
        {-100728, 16000, 0},  // the nonsense start times that come with no_timestamps
        {10, 0, 0},           // no samples at all
    };
    // The sample rate is always 16000 here; only the time and the signal length change between
    // cases.
    for (const Case& c : cases) {
        EXPECT_EQ(timestamp_to_sample(c.t, c.n, 16000), c.expected) << c.t << " of " << c.n;
    }
}

// The helper looks only at the end of the text and reports how many bytes the last multi-byte
// character still lacks. A result of 0 means either the text ends cleanly or its tail cannot be
// read as the start of a character.
TEST(Utf8, CountsTheBytesMissingFromTheLastCharacter) {
    const std::string euro = "\xE2\x82\xAC";    // three bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
    struct Case {
        std::string text;
        int needed;
    };
    // The cut cases count down as bytes are added. "pr" with one of the three bytes lacks 2, with
    // two lacks 1, and with all three lacks 0. The last three cases show that stray continuation
    // bytes, a byte that cannot start a character, or too many continuation bytes never ask for
    // more.
    const std::vector<Case> cases = {
        {"", 0},
        {"plain ascii", 0},
        {"pr" + euro.substr(0, 1), 2},
        {"pr" + euro.substr(0, 2), 1},
        {"pr" + euro, 0},
        {"\xC3", 1},
        {"\xC3\xA4", 0},
        {smile.substr(0, 1), 3},
        {smile.substr(0, 3), 1},
        {smile, 0},
        {"\x82\xAC", 0},            // only continuation bytes
        {"a\xFF", 0},               // not a lead byte
        {euro + "\x82\xAC\x82", 0},  // more continuation bytes than the lead asks for
    };
    // PrintToString shows the raw bytes on failure, because the text itself may not print as
    // readable characters.
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_trailing_bytes_needed(c.text), c.needed) << testing::PrintToString(c.text);
    }
}

// Each RGB triple must map to the nearest index of the xterm 256-colour palette. That index comes
// back inside the foreground escape ESC[38;5;<index>m.
TEST(ConsoleColours, NearestXterm256Colour) {
    struct Case {
        int r, g, b;
        int colour;
    };
    const std::vector<Case> cases = {
        {255, 255, 255, 231}, {128, 128, 128, 244}, {0, 0, 0, 16},     {255, 0, 0, 196},
        {220, 5, 12, 160},    {232, 96, 28, 166},   {241, 147, 45, 208}, {246, 193, 65, 215},
        {247, 240, 86, 227},  {144, 201, 135, 114}, {78, 178, 101, 71},
    };
    // The whole escape string is compared, so a change to its prefix or terminator fails here as
    // well as a wrong index.
    for (const Case& c : cases) {
        EXPECT_EQ(set_xterm256_foreground(c.r, c.g, c.b), "\033[38;5;" + std::to_string(c.colour) + "m")
            << c.r << "," << c.g << "," << c.b;
    }
}

// The seven scale entries use the same indices that the previous test derives from the last seven
// RGB triples, from 220,5,12 giving 160 up to 78,178,101 giving 71. The scale therefore holds the
// nearest palette colours of those RGB values, in order.
TEST(ConsoleColours, ScaleRunsFromRedToGreen) {
    const std::vector<std::string> expected = {"\033[38;5;160m", "\033[38;5;166m", "\033[38;5;208m",
                                               "\033[38;5;215m", "\033[38;5;227m", "\033[38;5;114m",
                                               "\033[38;5;71m"};
    EXPECT_EQ(k_colors, expected);
    // The styles are the standard SGR escapes for reverse video (7), underline (4) and dim (2).
    EXPECT_EQ(k_styles, (std::vector<std::string>{"\033[7m", "\033[4m", "\033[2m"}));
}

// Both channels hold 16000 samples, one second at 16000 Hz, and segment times are in hundredths of
// a second, so 0..50 covers samples 0..8000. The final argument decides between a bare id and the
// "(speaker id)" wrapping that the second check expects.
TEST(Diarization, LouderChannelOverTheSegmentIsTheSpeaker) {
    // One second per channel: the first loud in the first half, the second loud in the second half.
    std::vector<std::vector<float>> stereo(2, std::vector<float>(16000, 0.1f));
    // For samples 0..7999, channel 0 is at 0.5 against channel 1's 0.1.
    for (int i = 0; i < 8000; ++i) {
        stereo[0][i] = 0.5f;
    }
    // For samples 8000..15999 the roles swap. Over the whole second each channel sums to 8000 ×
    // 0.5 + 8000 × 0.1 = 4800, which is why 0..100 gives "?".
    for (int i = 8000; i < 16000; ++i) {
        stereo[1][i] = -0.5f;  // absolute values count
    }
    struct Case {
        int64_t t0, t1;
        std::string id;
    };
    // The cases t0 > t1 and t0 == t1 cover no samples. 200..300 lies after the one-second signal,
    // and a negative start gets clamped to sample 0. None of these may name a speaker.
    const std::vector<Case> cases = {
        {0, 50, "0"},   {50, 100, "1"},  {0, 100, "?"},    // whole second: equal energy
        {60, 40, "?"},  {30, 30, "?"},   {200, 300, "?"},  // empty or beyond the end
        {-100728, 3000, "?"},                             // the nonsense times of no_timestamps
    };
    for (const Case& c : cases) {
        EXPECT_EQ(estimate_diarization_speaker(stereo, c.t0, c.t1, true), c.id) << c.t0 << ".." << c.t1;
        EXPECT_EQ(estimate_diarization_speaker(stereo, c.t0, c.t1, false), "(speaker " + c.id + ")");
    }
}

// Both channels hold 1600 samples and 0..10 hundredths covers all 1600. A channel 5 % louder
// (0.105 against 0.1) still gives "?", while 20 % louder (0.12) names channel 0. The winner needs
// a margin between those two, and the test name puts it at ten percent.
TEST(Diarization, TenPercentMarginGivesUnknown) {
    std::vector<std::vector<float>> stereo = {std::vector<float>(1600, 0.105f), std::vector<float>(1600, 0.1f)};
    EXPECT_EQ(estimate_diarization_speaker(stereo, 0, 10, true), "?");
    // Only channel 0 changes, so the second check differs from the first by the margin alone.
    stereo[0].assign(1600, 0.12f);
    EXPECT_EQ(estimate_diarization_speaker(stereo, 0, 10, true), "0");
}

// --- the formats as the engine sends them ---------------------------------------------------------

std::string srt_time(double seconds, char separator) {
    // Seconds are rounded to whole milliseconds before splitting. For example 3723.45 becomes
    // 3723450 ms: 3723450 / 3600000 = 1 h, / 60000 % 60 = 2 min, / 1000 % 60 = 3 s, % 1000 = 450.
    // That prints as 01:02:03,450.
    const long long ms = std::llround(seconds * 1000.0);
    char buffer[64];
    // The fields are %02lld, which sets a minimum width and not a maximum, so hours above 99 widen
    // the text instead of being cut.
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  separator, ms % 1000);
    return buffer;
}

// Members are built in declaration order, so dir exists before fixtures is given its path. Every
// test of this fixture shares one engine process for all of its requests.
class EngineFormats : public testing::Test {
protected:
    // If the engine never got ready, the test stops here and shows the engine's stderr, so no
    // request runs against a dead server.
    void SetUp() override { ASSERT_TRUE(engine.ready()) << engine.child().stderr_text(); }

    // The field list is taken by value, so the audio part is added to a copy and callers can reuse
    // their list.
    httplib::Result request(const std::string& audio, httplib::MultipartFormDataItems fields) {
        fields.push_back(audio_part(audio));
        return post_inference(*engine.client(), bounded(fields));
    }

    RunningEngine engine;
    TempDir dir;
    Fixtures fixtures{dir.path()};
};

TEST_F(EngineFormats, EveryFormatCarriesTheSameTranscript) {
    const std::string audio = fixtures.mono_wav(6.0);
    // Token timestamps on for all, so every request segments the audio alike.
    const httplib::MultipartFormDataItems common = {field("token_timestamps", "true")};

    // Each call copies the common fields, so the response_format of one request never leaks into
    // the next.
    auto with_format = [&](const std::string& format) {
        auto fields = common;
        fields.push_back(field("response_format", format));
        return request(audio, fields);
    };

    // The text answer carries the segment texts byte for byte; JSON replaces invalid UTF-8.
    const auto text_res = with_format("text");
    ASSERT_TRUE(text_res);
    ASSERT_EQ(text_res->status, 200) << text_res->body;
    const std::string expected_text = text_res->body;
    // The text answer has one line per segment. The line count is checked against the verbose
    // segments below, and each line becomes the text of an SRT and a VTT block.
    const std::vector<std::string> texts = split_lines(expected_text);

    const auto verbose_res = with_format("verbose_json");
    ASSERT_TRUE(verbose_res);
    ASSERT_EQ(verbose_res->status, 200) << verbose_res->body;
    EXPECT_EQ(verbose_res->get_header_value("Content-Type"), "application/json");
    // The verbose answer is the reference: its segment times build the expected SRT and VTT
    // bodies.
    const json verbose = parse_json(verbose_res->body);
    ASSERT_FALSE(verbose.is_discarded()) << verbose_res->body;
    const json& segments = verbose["segments"];
    ASSERT_GE(segments.size(), 1u);
    ASSERT_EQ(segments.size(), texts.size()) << expected_text;
    // Dumping with the replace handler turns invalid UTF-8 in the text answer into replacement
    // characters. Parsing it back gives the JSON string the engine should have sent.
    EXPECT_EQ(verbose["text"], parse_json(json(expected_text).dump(-1, ' ', false, json::error_handler_t::replace)));

    // SRT blocks are numbered from 1 and use a comma. VTT starts with its header and uses a
    // period. Both end each block with an empty line.
    std::string expected_srt;
    std::string expected_vtt = "WEBVTT\n\n";
    for (size_t i = 0; i < segments.size(); ++i) {
        const double start = segments[i]["start"];
        const double end = segments[i]["end"];
        expected_srt += std::to_string(i + 1) + "\n" + srt_time(start, ',') + " --> " + srt_time(end, ',') + "\n" +
                        texts[i] + "\n\n";
        expected_vtt += srt_time(start, '.') + " --> " + srt_time(end, '.') + "\n" + texts[i] + "\n\n";
    }

    struct Case {
        std::string format;
        std::string content_type;
        std::string body;  // empty = check the JSON "text"
    };
    // Unknown and upper-case format names fall back to the plain JSON answer, and the text answer
    // is labelled as HTML.
    const std::vector<Case> cases = {
        {"json", "application/json", ""},
        {"no-such-format", "application/json", ""},
        {"JSON", "application/json", ""},
        {"text", "text/html; charset=utf-8", expected_text},
        {"srt", "application/x-subrip", expected_srt},
        {"vtt", "text/vtt", expected_vtt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const auto res = with_format(c.format);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
        // The whole body is compared, so the compact JSON answer must carry no extra keys and no
        // whitespace.
        if (c.body.empty()) {
            // Compact, with "text" as the only key.
            EXPECT_EQ(res->body, json({{"text", expected_text}}).dump(-1, ' ', false, json::error_handler_t::replace));
        } else {
            EXPECT_EQ(res->body, c.body);
        }
    }
}

// The answer is parsed as ordered_json, so the key lists collected below follow the order in which
// the engine wrote the keys. A reordering fails these checks.
TEST_F(EngineFormats, VerboseJsonKeysAndValues) {
    const auto res = request(fixtures.mono_wav(1.0), {field("response_format", "verbose_json")});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = parse_json(res->body);
    ASSERT_FALSE(answer.is_discarded());

    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"task", "language", "duration", "text", "segments", "detected_language",
                                              "detected_language_probability", "language_probabilities"}));
    EXPECT_EQ(answer["task"], "transcribe");
    EXPECT_EQ(answer["language"], "english");
    EXPECT_EQ(answer["duration"], 1.0);
    // The raw body must spell the whole-number duration as 1.0 and not 1, which the parsed value
    // alone could not show.
    EXPECT_NE(res->body.find("\"duration\":1.0,"), std::string::npos);

    // The detected language is the most probable one, and only probabilities above 0.001 are listed.
    const json& probabilities = answer["language_probabilities"];
    ASSERT_FALSE(probabilities.empty());
    // The best probability starts at 0 because each listed probability must be above 0.001 anyway.
    double best = 0;
    for (const auto& [code, p] : probabilities.items()) {
        EXPECT_GT(p.get<double>(), 0.001) << code;
        best = std::max(best, p.get<double>());
    }
    // The detected probability is compared exactly with the largest listed value, so it must be
    // the very same number and not a recomputed one.
    EXPECT_EQ(answer["detected_language_probability"].get<double>(), best);

    for (const json& segment : answer["segments"]) {
        std::vector<std::string> segment_keys;
        for (const auto& [key, value] : segment.items()) {
            segment_keys.push_back(key);
        }
        EXPECT_EQ(segment_keys, (std::vector<std::string>{"id", "text", "start", "end", "tokens", "words", "temperature",
                                                          "avg_logprob", "no_speech_prob"}));
        EXPECT_EQ(segment["temperature"], 0.0);
        // There can be fewer words than tokens, because tokens that end inside a character are
        // merged into one word.
        ASSERT_GE(segment["tokens"].size(), segment["words"].size());
        std::string joined;
        for (const json& word : segment["words"]) {
            std::vector<std::string> word_keys;
            for (const auto& [key, value] : word.items()) {
                word_keys.push_back(key);
            }
            EXPECT_EQ(word_keys, (std::vector<std::string>{"word", "start", "end", "t_dtw", "probability"}));
            EXPECT_LE(word["start"].get<double>(), word["end"].get<double>());
            joined += word["word"].get<std::string>();
        }
        EXPECT_EQ(joined, segment["text"]);  // words are the segment's text tokens, in order
    }
}

// Turning off timestamps removes segment and word times. Turning off language probabilities
// removes all three language keys. Each word still keeps its probability.
TEST_F(EngineFormats, VerboseJsonLeavesOutWhatTheRequestSwitchesOff) {
    const std::string audio = fixtures.mono_wav(2.0);
    const auto plain = request(audio, {field("response_format", "verbose_json"), field("no_timestamps", "true"),
                                       field("no_language_probabilities", "true")});
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200) << plain->body;
    const json answer = parse_json(plain->body);
    for (const char* key : {"detected_language", "detected_language_probability", "language_probabilities"}) {
        EXPECT_FALSE(answer.contains(key)) << key;
    }
    ASSERT_FALSE(answer["segments"].empty());
    for (const json& segment : answer["segments"]) {
        EXPECT_FALSE(segment.contains("start"));
        EXPECT_FALSE(segment.contains("end"));
        for (const json& word : segment["words"]) {
            EXPECT_FALSE(word.contains("start"));
            EXPECT_FALSE(word.contains("t_dtw"));
            EXPECT_TRUE(word.contains("probability"));
        }
    }

    // Segment times stay, word times go when token timestamps are switched off explicitly.
    const auto no_words = request(audio, {field("response_format", "verbose_json"), field("token_timestamps", "false")});
    ASSERT_TRUE(no_words);
    const json answer2 = parse_json(no_words->body);
    ASSERT_FALSE(answer2["segments"].empty());
    for (const json& segment : answer2["segments"]) {
        EXPECT_TRUE(segment.contains("start"));
        for (const json& word : segment["words"]) {
            EXPECT_FALSE(word.contains("start"));
        }
    }
}

// The first SRT number is offset_n + 1: 10 gives 11, -5 gives -4, and 2147483647 gives 2147483648.
TEST_F(EngineFormats, SrtNumberingStartsAfterTheSegmentOffset) {
    const std::string audio = fixtures.mono_wav(2.0);
    // The largest offset counts on past the 32-bit range instead of wrapping to a negative number.
    for (const auto& [offset, first] : std::vector<std::pair<std::string, std::string>>{
             {"10", "11\n"}, {"-5", "-4\n"}, {"2147483647", "2147483648\n"}}) {
        const auto res = request(audio, {field("response_format", "srt"), field("offset_n", offset)});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        // rfind with position 0 only matches at the very start, so this checks that the body
        // begins with the expected number and its line feed.
        EXPECT_EQ(res->body.rfind(first, 0), 0u) << offset << ": " << res->body;
    }
}

// Each format shows its own empty form: JSON keeps the "text" key with an empty string, and VTT
// keeps its header. Text and SRT stay fully empty.
TEST_F(EngineFormats, NoSegmentsGiveEmptyAnswers) {
    // An offset past the end of the audio leaves nothing to transcribe.
    const std::string audio = fixtures.mono_wav(1.0);
    struct Case {
        std::string format;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"json", R"({"text":""})"}, {"text", ""}, {"srt", ""}, {"vtt", "WEBVTT\n\n"},
    };
    for (const Case& c : cases) {
        const auto res = request(audio, {field("response_format", c.format), field("offset_t", "5000")});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << c.format;
        EXPECT_EQ(res->body, c.body) << c.format;
    }
    // Language probabilities are switched off here, so the answer carries only the keys the check
    // reads.
    const auto verbose = request(audio, {field("response_format", "verbose_json"), field("offset_t", "5000"),
                                         field("no_language_probabilities", "true")});
    ASSERT_TRUE(verbose);
    ASSERT_EQ(verbose->status, 200) << verbose->body;
    // The segments must be an empty array, not absent and not null.
    EXPECT_EQ(parse_json(verbose->body)["segments"], json::array());
}

// A German language field is sent along with detect_language.
TEST_F(EngineFormats, DetectLanguageNamesTheLanguageInJson) {
    const auto res = request(fixtures.mono_wav(1.0), {field("detect_language", "true"), field("language", "de")});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = parse_json(res->body);
    ASSERT_TRUE(answer.contains("language"));
    // The detect_language answer has exactly two keys, one of them a "language" string, and no
    // transcript fields.
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_TRUE(answer["language"].is_string());
    // The stderr line shows the language the library was asked for.
    EXPECT_TRUE(engine.wait_for_stderr("lang = auto, task = transcribe"));
}

// Diarisation: the speaker of each segment follows the louder channel over the segment's time.
TEST_F(EngineFormats, DiarizationLabelsSegmentsByTheLouderChannel) {
    // Eight seconds at 16000 Hz gives n = 128000 samples, the signal length used to clamp segment
    // times below.
    const double seconds = 8.0;
    const int64_t n = static_cast<int64_t>(seconds * 16000);
    struct Case {
        bool first_louder;
        std::string speaker;
    };
    // Each case is the speaker label expected for segments that hold samples, depending on which
    // channel the fixture makes louder.
    for (const Case& c : std::vector<Case>{{true, "0"}, {false, "?"}}) {
        SCOPED_TRACE(c.speaker);
        const std::string audio = fixtures.stereo_wav(seconds, c.first_louder, "stereo.wav");
        const auto verbose_res = request(audio, {field("diarize", "true"), field("response_format", "verbose_json"),
                                                 field("no_language_probabilities", "true")});
        ASSERT_TRUE(verbose_res);
        ASSERT_EQ(verbose_res->status, 200) << verbose_res->body;
        const json answer = parse_json(verbose_res->body);
        ASSERT_FALSE(answer["segments"].empty());
        EXPECT_EQ(answer["duration"], seconds);

        std::string expected_text;
        int labelled = 0;
        for (const json& segment : answer["segments"]) {
            // Segments that fall past the end of the audio have no samples to compare.
            const int64_t is0 = timestamp_to_sample(std::llround(segment["start"].get<double>() * 100), n, 16000);
            const int64_t is1 = timestamp_to_sample(std::llround(segment["end"].get<double>() * 100), n, 16000);
            const std::string expected = is0 < is1 ? c.speaker : "?";
            // This counts the segments that are expected to carry the case's own label.
            labelled += expected == c.speaker;
            EXPECT_EQ(segment["speaker"], expected);
            // With diarize on, the verbose "text" becomes one line per segment, each starting with
            // the segment's bracketed speaker label.
            expected_text += "(speaker " + expected + ")" + segment["text"].get<std::string>() + "\n";
        }
        // At least one segment must fall inside the audio, or the label check above would only
        // ever test "?".
        EXPECT_GT(labelled, 0);
        EXPECT_EQ(answer["text"], expected_text);

        // With diarize on, the VTT answer marks the speaker with a "<v Speaker...>" voice tag
        // followed by the label.
        const auto vtt = request(audio, {field("diarize", "true"), field("response_format", "vtt"),
                                         field("token_timestamps", "true")});
        ASSERT_TRUE(vtt);
        EXPECT_NE(vtt->body.find("<v Speaker" + c.speaker + ">"), std::string::npos) << vtt->body;
    }
}

// A second engine is started with its own console flags. The shared fixture engine stays
// untouched, so its stdout does not mix with this one's.
TEST_F(EngineFormats, ConsolePrintersShowSegmentsColoursAndProgress) {
    RunningEngine printing({.args = {"-pr", "-pc", "-pp"}});
    ASSERT_TRUE(printing.ready()) << printing.child().stderr_text();
    httplib::MultipartFormDataItems items = bounded({audio_part(fixtures.mono_wav(4.0), "console.wav")});
    const auto res = post_inference(*printing.client(), items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;

    const std::string out = printing.child().stdout_text();
    // Only the output after this engine's "Running speech inference" line is checked, so the
    // start-up output cannot match the patterns.
    const auto running = out.find("Running speech inference on console.wav\n");
    ASSERT_NE(running, std::string::npos) << out;
    const std::string segments = out.substr(running);
    // The pattern expects a blank line, a bracketed period-separated start and end time, and then
    // two spaces before the segment text.
    EXPECT_TRUE(std::regex_search(segments, std::regex(R"(\n\n\[00:00:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\]  )")))
        << segments;
    EXPECT_NE(segments.find("\033[38;5;"), std::string::npos);
    EXPECT_NE(segments.find("\033[0m"), std::string::npos);

    // Progress goes up in steps of 5 %, one line per step at most.
    const std::string err = printing.child().stderr_text();
    // The pattern allows any number of padding spaces before the percentage.
    const std::regex progress_line(R"(whisper_print_progress_callback: progress = +(\d+)%)");
    int lines = 0;
    int last = -1;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), progress_line); it != std::sregex_iterator(); ++it) {
        const int value = std::stoi((*it)[1]);
        // The k-th progress line must show at least 5 × k percent, so the third line must be at
        // least 15 %. Together with the strictly rising check, no step is printed twice.
        EXPECT_GE(value, 5 * (lines + 1));
        EXPECT_GT(value, last);
        last = value;
        ++lines;
    }
    EXPECT_GT(lines, 0) << err;
}

// This run uses -nt, and the request asks for the text format, so its answer lines can be compared
// with what the console printed.
TEST_F(EngineFormats, ConsoleWithoutTimestampsRunsSegmentsOnOneLine) {
    RunningEngine printing({.args = {"-pr", "-nt"}});
    ASSERT_TRUE(printing.ready()) << printing.child().stderr_text();
    const auto res = post_inference(*printing.client(), bounded({audio_part(fixtures.mono_wav(4.0), "plain.wav"),
                                                                 field("response_format", "text")}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string out = printing.child().stdout_text();
    const auto running = out.find("Running speech inference on plain.wav\n");
    ASSERT_NE(running, std::string::npos) << out;
    // The part after the "Running speech inference" line is taken on its own, and it must hold
    // neither time arrows nor escape sequences.
    const std::string printed = out.substr(running + std::string("Running speech inference on plain.wav\n").size());
    EXPECT_EQ(printed.find("-->"), std::string::npos);
    EXPECT_EQ(printed.find("\033["), std::string::npos);
    // A line feed before the first segment, then every segment's text without line feeds.
    std::string expected = "\n";
    // Joining the text answer's lines without separators rebuilds what the console should have
    // printed after its single leading line feed.
    for (const auto& line : split_lines(res->body)) {
        expected += line;
    }
    EXPECT_EQ(printed, expected);
}

// Both programs, over TCP and over a local socket, answer every format alike.
TEST(EngineBuilds, BothProgramsAnswerEveryFormatOverBothTransports) {
    // Both programs and both transports share one audio file, so their answers can be compared.
    TempDir dir;
    Fixtures fixtures(dir.path());
    const std::string audio = fixtures.mono_wav(2.0);
    struct Format {
        std::string name;
        std::string content_type;
    };
    const std::vector<Format> formats = {{"json", "application/json"},
                                         {"text", "text/html; charset=utf-8"},
                                         {"srt", "application/x-subrip"},
                                         {"vtt", "text/vtt"},
                                         {"verbose_json", "application/json"}};
    // The bodies are kept per format name. The TCP run of the AVX2 program comes first and fills
    // this map, and its local-socket run is then compared with those bodies.
    std::map<std::string, std::string> first_bodies;
    for (const bool baseline : {false, true}) {
        for (const bool local_socket : {false, true}) {
            // The trace names the program and the transport, so a failure says which of the four
            // runs broke.
            SCOPED_TRACE(std::string(baseline ? "baseline" : "avx2") + (local_socket ? " over a local socket" : " over TCP"));
            RunningEngine engine({.local_socket = local_socket, .baseline = baseline});
            ASSERT_TRUE(engine.ready()) << engine.child().stderr_text();
            for (const Format& format : formats) {
                const auto res = post_inference(
                    *engine.client(), bounded({audio_part(audio), field("response_format", format.name),
                                               field("token_timestamps", "true"),
                                               field("no_language_probabilities", "true")}));
                ASSERT_TRUE(res) << format.name;
                EXPECT_EQ(res->status, 200) << format.name;
                EXPECT_EQ(res->get_header_value("Content-Type"), format.content_type);
                EXPECT_FALSE(res->body.empty()) << format.name;
                // The transport never changes an answer; the builds may differ in the last bits of the maths.
                if (!baseline) {
                    // emplace does not overwrite an existing entry: inserted is false when the
                    // format has been seen, and the new body must then match the stored one.
                    auto [it, inserted] = first_bodies.emplace(format.name, res->body);
                    EXPECT_TRUE(inserted || it->second == res->body) << format.name;
                }
            }
        }
    }
}

// --- words of verbose JSON segments ------------------------------------------------------------------

segment_token token(whisper_token id, std::string text, int64_t t0, int64_t t1, float p = 0.5f, float plog = -1.0f) {
    // The token data starts zeroed, and only the fields that add_tokens_and_words reads in these
    // tests are set.
    whisper_token_data data{};
    data.id = id;
    data.p = p;
    data.plog = plog;
    data.t0 = t0;
    data.t1 = t1;
    // Every token gets the same t_dtw of 7, so a word's t_dtw shows up as 7 whichever of its
    // tokens it came from.
    data.t_dtw = 7;
    return {id, std::move(text), data};
}

// In these tests, tokens whose id is eot or above are the special ones that are skipped; text
// tokens use ids below it.
constexpr whisper_token eot = 100;

// The log probability is -1 - 2 - 4 - 8 = -15, with the skipped token's -0.1 left out. Tokens 1
// and 2 end inside a character, so tokens 1 to 3 form one word. Token 4 starts a new word because
// token 3 completes the character.
TEST(VerboseWords, TokensEndingInsideACharacterJoinTheFollowingOnes) {
    whisper_params params;
    params.token_timestamps = true;
    // "Grüße" split across tokens in the middle of both two-byte characters.
    const std::vector<segment_token> tokens = {
        token(eot + 1, "[_BEG_]", 0, 0, 0.9f, -0.1f),  // special: skipped, its log probability not counted
        token(1, " Gr\xC3", 10, 20, 0.25f, -1.0f),
        token(2, "\xBC\xC3", 20, 30, 0.5f, -2.0f),
        token(3, "\x9F", 30, -1, 0.5f, -4.0f),  // no end time of its own: the word keeps 30
        token(4, "e", 40, 50, 0.75f, -8.0f),
    };
    json segment;
    const float logprob = add_tokens_and_words(tokens, eot, params, segment);
    EXPECT_EQ(logprob, -15.0f);
    EXPECT_EQ(segment["tokens"], json({1, 2, 3, 4}));
    ASSERT_EQ(segment["words"].size(), 2u);
    const json& word = segment["words"][0];
    EXPECT_EQ(word["word"], " Gr\xC3\xBC\xC3\x9F");
    // The word starts at its first token's t0 of 10 hundredths, which is 0.1 s. Its end is token
    // 2's t1 of 30, because token 3's -1 does not count.
    EXPECT_EQ(word["start"], 0.1);
    EXPECT_EQ(word["end"], 0.3);
    EXPECT_EQ(word["t_dtw"], 7);
    EXPECT_EQ(word["probability"], 0.25);  // the first token's
    EXPECT_EQ(segment["words"][1]["word"], "e");
    // The strict handler throws on invalid UTF-8, so matching the default dump shows that every
    // merged word holds complete characters.
    EXPECT_EQ(segment.dump(), segment.dump(-1, ' ', false, json::error_handler_t::strict));  // valid UTF-8
}

TEST(VerboseWords, JoiningStopsAtSpecialTokensAndTheSegmentEnd) {
    whisper_params params;
    params.token_timestamps = true;
    struct Case {
        std::string name;
        std::vector<segment_token> tokens;
        json ids;
        std::vector<std::string> words;
    };
    // A special token between the pieces of a cut character stops the merging, so each piece stays
    // its own word. At the end of the segment, an unfinished character is also left as it is.
    const std::vector<Case> cases = {
        {"special token after a cut character",
         {token(1, "\xE2\x82", 0, 10), token(eot, "[_TT_]", 10, 10), token(2, "\xAC", 10, 20)},
         {1, 2},
         {"\xE2\x82", "\xAC"}},
        {"segment ends inside a character", {token(1, "ab", 0, 5), token(2, "\xF0\x9F", 5, 10)}, {1, 2},
         {"ab", "\xF0\x9F"}},
        {"complete tokens stay separate", {token(1, " ein", 0, 5), token(2, " Wort", 5, 10)}, {1, 2}, {" ein", " Wort"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json segment;
        add_tokens_and_words(c.tokens, eot, params, segment);
        EXPECT_EQ(segment["tokens"], c.ids);
        ASSERT_EQ(segment["words"].size(), c.words.size());
        for (size_t i = 0; i < c.words.size(); ++i) {
            EXPECT_EQ(segment["words"][i]["word"].get<std::string>(), c.words[i]);
        }
    }
}

// A segment holding only special tokens gets neither a "tokens" nor a "words" key, so it stays the
// empty object it started as.
TEST(VerboseWords, SegmentWithoutTextTokensHasNeitherKey) {
    json segment = json::object();
    whisper_params params;
    add_tokens_and_words({token(eot, "[_SOT_]", 0, 0), token(eot + 5, "[_EOT_]", 0, 0)}, eot, params, segment);
    EXPECT_EQ(segment, json::object());
}

// Word times appear only when token_timestamps is set and no_timestamps is not. The probability is
// written in all three cases.
TEST(VerboseWords, WordTimesOnlyWithTokenTimestampsAndTimestamps) {
    struct Case {
        bool no_timestamps;
        bool token_timestamps;
        bool times;
    };
    for (const Case& c : std::vector<Case>{{false, true, true}, {true, true, false}, {false, false, false}}) {
        whisper_params params;
        params.no_timestamps = c.no_timestamps;
        params.token_timestamps = c.token_timestamps;
        json segment;
        add_tokens_and_words({token(1, " Hallo", 0, 40)}, eot, params, segment);
        const json& word = segment["words"][0];
        EXPECT_EQ(word.contains("start"), c.times);
        EXPECT_EQ(word.contains("end"), c.times);
        EXPECT_EQ(word.contains("t_dtw"), c.times);
        EXPECT_TRUE(word.contains("probability"));
    }
}

}  // namespace
