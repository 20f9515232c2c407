/*
 * Tests the transcription client against a local HTTP server that stands in for the engine,
 * checking the request, the reply handling and the timeout. Each test builds an EngineTestEnv,
 * starts a RawHttpServer whose handler reads the request and writes a fixed reply, then records
 * that server's port in the shared engine-process slot before calling qw::transcribe or the
 * dictation worker. Request tests rebuild the expected multipart body byte for byte. Reply tests
 * map status codes and JSON bodies to the returned text or error text. The worker test also checks
 * that reply content never reaches the log.
 */
#include "core/speech/transcribe.h"

#include <gtest/gtest.h>

#include "core/capture/wav.h"
#include "core/dictation/dictation_worker.h"
#include "core/dictation/worker_services.h"
#include "engine_test_env.h"
#include "local_servers.h"

#include <cmath>

namespace {

using namespace std::chrono_literals;
using qw::test::RawHttpServer;

// A stand-in for the engine child: a real process that keeps running, stored with the port of
// a test server. The real engine cannot be made to answer these replies, so a local server
// answers in its place.
void use_stand_in_engine(int port)
{
    // A live process is needed in the slot, so a sleeping child is started; if it cannot start,
    // the assertion ends the calling test's helper early.
    auto child = qw::platform::ChildProcess::start("/bin/sleep", {"600"});
    ASSERT_TRUE(child) << child.error();
    qw::EngineProcessSlot& slot = qw::engine_process();
    // The slot is shared with the code under test, so it is replaced only while its mutex is held.
    std::lock_guard lock(slot.mutex);
    slot.process = qw::EngineProcess{std::move(*child), static_cast<std::uint16_t>(port)};
}

// Builds a sine at half amplitude, advancing 0.05 radians per sample, so the encoded WAV is
// neither silent nor clipped.
std::vector<float> tone(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    return samples;
}

// Formats one plain form field exactly as the body must contain it: the boundary line, the
// disposition header, a blank line, the value, then CRLF.
std::string part(const std::string& name, const std::string& value)
{
    return "--" + std::string(qw::MULTIPART_BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + name
        + "\"\r\n\r\n" + value + "\r\n";
}

// fields lists the form fields in the order they must appear before the file part.
struct RequestCase {
    const char* name;
    std::string language;
    std::vector<std::pair<std::string, std::string>> fields;
};

void PrintTo(const RequestCase& c, std::ostream* out)
{
    *out << c.name;
}

class TranscriptionRequest : public testing::TestWithParam<RequestCase> {};

// The canned reply's Content-Length of 14 is the exact length of its JSON, and the leading space
// in " ok" must be trimmed away in the result.
TEST_P(TranscriptionRequest, BodyIsExactlyTheMultipartForm)
{
    qw::test::EngineTestEnv env;
    std::string seen_head;
    std::string seen_body;
    RawHttpServer engine([&](int socket, std::string& head) {
        seen_body = RawHttpServer::read_body(socket, head);
        seen_head = head;
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"text\":\" ok\"}");
    });
    use_stand_in_engine(engine.port());

    const auto samples = tone(8000);
    auto text = qw::transcribe(samples, GetParam().language, qw::TranscriptionLength::Dictation);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "ok");

    // Expected body: the text fields in order, then the file part named diktat.wav carrying
    // encode_wav of the same samples, then the closing boundary with its trailing "--".
    std::string expected;
    for (const auto& [name, value] : GetParam().fields)
        expected += part(name, value);
    const auto wav = qw::encode_wav(samples);
    expected += "--" + std::string(qw::MULTIPART_BOUNDARY)
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"diktat.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
    expected.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    expected += "\r\n--" + std::string(qw::MULTIPART_BOUNDARY) + "--\r\n";

    EXPECT_TRUE(seen_head.starts_with("POST /inference HTTP/1.1\r\n")) << seen_head;
    EXPECT_NE(seen_head.find("\r\nContent-Type: multipart/form-data; boundary=----QuenloWhisperGrenze7MA4YWxkTrZu0gW\r\n"),
              std::string::npos)
        << seen_head;
    // The declared length must match the rebuilt body, so any extra or missing byte in the
    // client's framing fails here as well.
    EXPECT_NE(seen_head.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(seen_body.size(), expected.size());
    // Compared with == inside EXPECT_TRUE, so a mismatch reports one line instead of printing the
    // binary WAV bytes.
    EXPECT_TRUE(seen_body == expected) << "multipart body differs";
    EXPECT_EQ(qw::MULTIPART_BOUNDARY.size(), 38u);
}

const std::string prompt_de(qw::DICTATION_PROMPT_DE);
const std::string prompt_en(qw::DICTATION_PROMPT_EN);

// Every case sends json and temperature 0.0; only lower-case "de" and "en" add a prompt, so "DE"
// shows that the prompt lookup is case-sensitive, while "auto" and "fr" are passed through with no
// prompt.
INSTANTIATE_TEST_SUITE_P(
    Languages, TranscriptionRequest,
    testing::Values(
        RequestCase{"German", "de", {{"response_format", "json"}, {"temperature", "0.0"}, {"language", "de"}, {"prompt", prompt_de}}},
        RequestCase{"English", "en", {{"response_format", "json"}, {"temperature", "0.0"}, {"language", "en"}, {"prompt", prompt_en}}},
        RequestCase{"Automatic", "auto", {{"response_format", "json"}, {"temperature", "0.0"}, {"language", "auto"}}},
        RequestCase{"UpperCaseGermanHasNoPrompt", "DE", {{"response_format", "json"}, {"temperature", "0.0"}, {"language", "DE"}}},
        RequestCase{"French", "fr", {{"response_format", "json"}, {"temperature", "0.0"}, {"language", "fr"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the prompt sizes, so any edit to either prompt text is caught here.
TEST(TranscriptionPrompts, HaveTheirFixedLengths)
{
    EXPECT_EQ(qw::DICTATION_PROMPT_DE.size(), 162u);
    EXPECT_EQ(qw::DICTATION_PROMPT_EN.size(), 92u);
}

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    bool succeeds;
    // On failure, the expected text only has to appear somewhere in the error.
    std::string expected;  // the text, or (for failures) the error text or its expected ending
};

void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class TranscriptionReply : public testing::TestWithParam<ReplyCase> {};

// The status line always uses the reason phrase "X", so the client is judged only on the status
// code and the body.
TEST_P(TranscriptionReply, GivesTheTextOrTheErrorText)
{
    qw::test::EngineTestEnv env;
    const ReplyCase& c = GetParam();
    RawHttpServer engine([&](int socket, std::string& head) {
        (void)RawHttpServer::read_body(socket, head);
        RawHttpServer::write_all(socket, "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                                             + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    });
    use_stand_in_engine(engine.port());
    auto text = qw::transcribe(tone(1600), "de", qw::TranscriptionLength::Dictation);
    if (c.succeeds) {
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.expected);
        return;
    }
    ASSERT_FALSE(text) << *text;
    EXPECT_NE(text.error().find(c.expected), std::string::npos) << text.error();
}

// Alternating one- and two-byte characters: an excerpt counted in bytes would differ.
std::string mixed_characters(int count)
{
    // Even indices add the one-byte "x" and odd indices the two-byte "ä", so 500 characters take
    // 750 bytes and 20 take 30.
    std::string text;
    for (int i = 0; i < count; ++i)
        text += i % 2 ? "ä" : "x";
    return text;
}

// Success cases show that blank lines are dropped, the remaining lines are joined with single
// spaces, and ASCII and Unicode spaces are trimmed. A body that is not an object, or a text that
// is not a string, gives an empty success. Any "error" member, even null, fails with its compact
// JSON, and the text beside it is ignored. Non-2xx statuses name the code and the URL, and
// unparsable bodies name a byte position.
INSTANTIATE_TEST_SUITE_P(
    Replies, TranscriptionReply,
    testing::Values(
        ReplyCase{"LinesJoined", 200, R"({"text":" Hallo Welt.\n\n \nWie geht es?\n"})", true, "Hallo Welt. Wie geht es?"},
        ReplyCase{"CarriageReturnsTrimmed", 200, R"({"text":"eins\r\nzwei\r\n"})", true, "eins zwei"},
        ReplyCase{"UnicodeSpaceTrimmed", 200, "{\"text\":\"\u00A0Grüße\u2003\\n\u3000\"}", true, "Grüße"},
        ReplyCase{"EmptyText", 200, R"({"text":""})", true, ""},
        ReplyCase{"EmptyObject", 200, "{}", true, ""},
        ReplyCase{"Array", 200, R"(["text"])", true, ""},
        ReplyCase{"TextNotAString", 200, R"({"text":5})", true, ""},
        ReplyCase{"OtherMembersIgnored", 200, R"({"language":"de","text":"ja"})", true, "ja"},
        ReplyCase{"ErrorString", 200, R"({"error":"failed to read audio data"})", false, "\"failed to read audio data\""},
        ReplyCase{"ErrorObjectCompact", 200, R"({"error": {"code": 7, "msg": "x"}, "text": "ignored"})", false, R"({"code":7,"msg":"x"})"},
        ReplyCase{"ErrorNull", 200, R"({"error":null,"text":"hi"})", false, "null"},
        ReplyCase{"Status400", 400, R"({"error":"bad audio"})", false, "400 von http://127.0.0.1"},
        ReplyCase{"Status500", 500, "internal", false, "500 von http://127.0.0.1"},
        ReplyCase{"NotJson", 200, "<html>kaputt</html>", false, "Antwort ist kein gültiges JSON (Byte 1)"},
        ReplyCase{"NotUtf8", 200, "{\"text\":\"\xff\xfe\"}", false, "(Byte 9)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker logs a failed transcription's error text: a reply that is no JSON, cut off inside
// the recognised text or not, gives the kind of failure and never a piece of the reply.
TEST(TranscriptionReply, ReplyThatIsNoJsonNeverReachesTheLog)
{
    // kept_out is reply content that must not appear anywhere in the log.
    struct Case {
        const char* name;
        std::string body;
        std::string kept_out;
    };
    // Each body is invalid JSON: it is truncated, markup, or bare text. The long case leaves out
    // quotes and braces, so any quoted excerpt of it would show up in the log.
    const std::vector<Case> cases = {
        {"cut off inside the text", R"({"text":" Vertrauliche Worte aus dem Diktat)", "Vertrauliche Worte"},
        {"cut off after the text", R"({"text":" Vertrauliche Worte aus dem Diktat.")", "Vertrauliche Worte"},
        {"markup", "<html>Vertrauliche Worte</html>", "Vertrauliche Worte"},
        {"long text", mixed_characters(500), mixed_characters(20)},
    };
    for (const Case& c : cases) {
        qw::test::EngineTestEnv env;
        RawHttpServer engine([&](int socket, std::string& head) {
            (void)RawHttpServer::read_body(socket, head);
            RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        });
        use_stand_in_engine(engine.port());
        // Runs the whole worker path on one job, so the failure is logged by the worker itself
        // rather than returned.
        qw::process_job(qw::test::test_app_state(), qw::DictationJob{tone(16'000)}, qw::default_worker_services());

        const std::string log = env.log_text();
        EXPECT_NE(log.find("] Fehler bei der Verarbeitung (App läuft weiter): Antwort ist kein gültiges JSON (Byte "),
                  std::string::npos)
            << c.name << ":\n" << log;
        EXPECT_EQ(log.find(c.kept_out), std::string::npos) << c.name << ": the reply reached the log:\n" << log;
    }
}

// The 400 body carries words that must stay out of the error, while the error must still give the
// full inference URL with the server's port.
TEST(TranscriptionReply, Status400DoesNotShowTheEngineBody)
{
    qw::test::EngineTestEnv env;
    RawHttpServer engine([&](int socket, std::string& head) {
        (void)RawHttpServer::read_body(socket, head);
        RawHttpServer::write_all(socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 24\r\n\r\n{\"error\":\"secret words\"}");
    });
    use_stand_in_engine(engine.port());
    auto text = qw::transcribe(tone(1600), "de", qw::TranscriptionLength::Dictation);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().find("secret words"), std::string::npos) << text.error();
    EXPECT_NE(text.error().find("http://127.0.0.1:" + std::to_string(engine.port()) + "/inference"), std::string::npos);
}

// free_port gives a port with no listener, so the connection is refused, and the error must still
// name the URL it tried.
TEST(TranscriptionReply, EngineThatRefusesTheConnectionGivesTheClientText)
{
    qw::test::EngineTestEnv env;
    const int port = qw::test::free_port();
    use_stand_in_engine(port);
    auto text = qw::transcribe(tone(1600), "de", qw::TranscriptionLength::Dictation);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find("http://127.0.0.1:" + std::to_string(port) + "/inference"), std::string::npos)
        << text.error();
}

struct TimeoutCase {
    std::size_t samples;
    qw::TranscriptionLength length;
    long seconds;
};

// Dictation stays at 120 s whatever the length, even 600 s of audio. Meetings start at 122 s and
// rise in 2 s steps: 31,999 samples still give 122, 32,000 give 124, and 9,600,000 samples give
// 1320.
TEST(TranscriptionTimeout, GrowsWithMeetingsOnly)
{
    const std::vector<TimeoutCase> cases = {
        {0, qw::TranscriptionLength::Dictation, 120},
        {16'000 * 600, qw::TranscriptionLength::Dictation, 120},
        {0, qw::TranscriptionLength::Meeting, 122},
        {8'000, qw::TranscriptionLength::Meeting, 122},
        {31'999, qw::TranscriptionLength::Meeting, 122},
        {32'000, qw::TranscriptionLength::Meeting, 124},
        {9'600'000, qw::TranscriptionLength::Meeting, 1320},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qw::transcription_timeout(c.samples, c.length).count(), c.seconds) << c.samples << " samples";
}

}  // namespace
