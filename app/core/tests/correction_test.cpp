/*
 * Checks correct_online against local servers that the correction base-address variable points to.
 * On success the service's text comes back. On any failure the cleaned input comes back, and
 * exactly one fallback line is logged that ends in the fallback suffix. Every case also checks
 * that the key, the dictated text and the reply's text stay out of the log, and that a later call
 * still works. A raw socket server controls status, framing and length byte by byte. An httplib
 * server covers slow answers and requests that must never arrive.
 */
#include "core/text/correction.h"

#include <gtest/gtest.h>

#include "engine_test_env.h"
#include "local_servers.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using qw::test::LocalHttpServer;
using qw::test::RawHttpServer;

// This key must never appear in the log; each reply case searches the log for it.
constexpr const char* test_key = "sk-test-9f8e7d6c5b4a";
// The ending that every fallback log line carries.
constexpr const char* fallback_suffix = ") – Basis-Korrektur genutzt.";

// The correction service cannot be reached from here: a local server stands in for it, reached
// through the base address variable.
class CorrectionTest : public testing::Test {
protected:
    // The destructor clears the variable again, so tests that run later see the default address.
    void point_at(const std::string& base) { ::setenv(qw::CORRECTION_URL_VARIABLE, base.c_str(), 1); }
    ~CorrectionTest() override { ::unsetenv(qw::CORRECTION_URL_VARIABLE); }

    // Each match restarts the search one byte further on, so every fallback line is counted once.
    int fallback_log_lines() const
    {
        const std::string log = env_.log_text();
        int count = 0;
        for (std::size_t at = log.find("Claude-Korrektur nicht möglich ("); at != std::string::npos;
             at = log.find("Claude-Korrektur nicht möglich (", at + 1))
            ++count;
        return count;
    }

    qw::test::EngineTestEnv env_;
};

TEST_F(CorrectionTest, RequestHasTheFixedHeadersAndTheCompactSortedBody)
{
    std::string head;
    std::string body;
    // The raw server keeps the exact request head and body, so header spelling and byte order in
    // the body can be compared directly.
    RawHttpServer service([&](int socket, std::string& request_head) {
        body = RawHttpServer::read_body(socket, request_head);
        head = request_head;
        const std::string reply = R"({"content":[{"type":"text","text":"Korrigiert."}]})";
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                             + std::to_string(reply.size()) + "\r\n\r\n" + reply);
    });
    point_at("http://127.0.0.1:" + std::to_string(service.port()));

    // The quote, backslash and line feed must be escaped in the JSON, while the umlauts and the
    // dash are passed through as raw UTF-8.
    const std::string cleaned = "Er sagte \"Grüße\" – und\\ging.\n";
    EXPECT_EQ(qw::correct_online(cleaned, test_key), "Korrigiert.");

    EXPECT_TRUE(head.starts_with("POST /v1/messages HTTP/1.1\r\n")) << head;
    // Header names are matched in lower case, as they are sent.
    EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nx-api-key: " + std::string(test_key) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nanthropic-version: 2023-06-01\r\n"), std::string::npos) << head;

    // Keys appear in sorted order with no spaces: max_tokens, messages, model, system, and content
    // before role inside the message.
    const std::string expected =
        R"({"max_tokens":2048,"messages":[{"content":"Er sagte \"Grüße\" – und\\ging.\n","role":"user"}],)"
        R"("model":"claude-haiku-5-5","system":")"
        + std::string(qw::CORRECTION_SYSTEM_PROMPT) + R"("})";
    EXPECT_EQ(body, expected);
    // Pins the prompt's length, so any edit to it makes this test fail.
    EXPECT_EQ(qw::CORRECTION_SYSTEM_PROMPT.size(), 353u);
    EXPECT_EQ(fallback_log_lines(), 0);
}

// How the reply's body is framed on the wire.
enum class Framing {
    Length,   // Content-Length
    Chunked,  // chunks of 64 KiB
    Endless,  // neither: the body goes on (up to 64 MiB) until the client leaves
};

// expected "" means the cleaned text must come back. logged means exactly one fallback line,
// containing log_contains. kept_out is reply text that must not appear in the log.
struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // "" = the cleaned text comes back
    bool logged;
    std::string log_contains;
    std::string kept_out = "";  // reply text that must not reach the log
    Framing framing = Framing::Length;
};

// A well-formed reply of exactly `size` bytes whose one text is "Geheim " over and over.
std::string reply_of_size(std::size_t size)
{
    const std::string head = R"({"content":[{"type":"text","text":")";
    const std::string tail = R"("}]})";
    std::string text;
    // The filler grows in 7-byte steps and is then cut back, so the result is exactly size bytes.
    // The head is 35 bytes and the tail 4, so size 100 leaves 61 bytes of text: 63 are built, then
    // 2 are cut.
    while (text.size() < size - head.size() - tail.size())
        text += "Geheim ";
    text.resize(size - head.size() - tail.size());
    return head + text + tail;
}

std::string text_of(const std::string& reply)
{
    const auto parsed = nlohmann::json::parse(reply);
    std::string text = parsed["content"][0]["text"];
    // Only trailing spaces are removed, which matches the trimmed text that correct_online is
    // expected to return for the longest accepted reply.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void write_reply(int socket, const ReplyCase& c)
{
    const std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Type: application/json\r\n";
    switch (c.framing) {
    case Framing::Length:
        RawHttpServer::write_all(socket, head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        return;
    case Framing::Chunked: {
        if (!RawHttpServer::write_all(socket, head + "Transfer-Encoding: chunked\r\n\r\n"))
            return;
        // Each chunk's size is written in hex, so a full 65536-byte piece is announced as "10000".
        for (std::size_t at = 0; at < c.body.size(); at += 65536) {
            const std::string piece = c.body.substr(at, 65536);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!RawHttpServer::write_all(socket, size + piece + "\r\n"))
                return;
        }
        RawHttpServer::write_all(socket, "0\r\n\r\n");
        return;
    }
    case Framing::Endless: {
        if (!RawHttpServer::write_all(socket, head + "Connection: close\r\n\r\n" + c.body))
            return;
        const std::string more(65536, 'G');
        // Sends at most 1024 pieces of 64 KiB and stops early once a write fails, which happens
        // when the client has stopped reading and closed the connection.
        for (int piece = 0; piece < 1024 && RawHttpServer::write_all(socket, more); ++piece) {
        }
        return;
    }
    }
}

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class CorrectionReply : public CorrectionTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(CorrectionReply, UsesTheTextOrFallsBackQuietly)
{
    const ReplyCase& c = GetParam();
    // The case's reply first, then a normal one.
    const ReplyCase normal{"Normal", 200, R"({"content":[{"type":"text","text":"Danach korrigiert."}]})", "", false, ""};
    int answered = 0;
    // Only the first request gets the case's reply; every later one gets the normal reply.
    RawHttpServer service([&](int socket, std::string& head) {
        (void)RawHttpServer::read_body(socket, head);
        write_reply(socket, answered++ == 0 ? c : normal);
    });
    point_at("http://127.0.0.1:" + std::to_string(service.port()));

    const std::string cleaned = "Das ist der Text.";
    const std::string result = qw::correct_online(cleaned, test_key);
    EXPECT_EQ(result, c.expected.empty() ? cleaned : c.expected);
    EXPECT_EQ(fallback_log_lines(), c.logged ? 1 : 0) << env_.log_text();
    const std::string log = env_.log_text();
    if (c.logged) {
        EXPECT_NE(log.find(c.log_contains), std::string::npos) << log;
        EXPECT_NE(log.find(fallback_suffix), std::string::npos) << log;
    }
    EXPECT_EQ(log.find(test_key), std::string::npos) << "the key reached the log";
    EXPECT_EQ(log.find(cleaned), std::string::npos) << "the dictated text reached the log";
    if (!c.kept_out.empty())
        EXPECT_EQ(log.find(c.kept_out), std::string::npos) << "the reply's text reached the log:\n" << log;

    // Whatever the reply did, the next dictation is corrected as usual.
    EXPECT_EQ(qw::correct_online("Danach.", test_key), "Danach korrigiert.");
    // The follow-up call must not add a second fallback line.
    EXPECT_EQ(fallback_log_lines(), c.logged ? 1 : 0) << env_.log_text();
}

// Every case uses one request and one fallback check. Status, framing and length are varied
// independently, and any reply over the limit is refused whatever its framing.
INSTANTIATE_TEST_SUITE_P(
    Replies, CorrectionReply,
    testing::Values(
        ReplyCase{"TwoTextItemsJoinedAndTrimmed", 200, R"({"content":[{"type":"text","text":"Hallo "},{"type":"text","text":"Welt. "}]})", "Hallo Welt.", false, ""},
        ReplyCase{"OtherItemsIgnored", 200, R"({"content":[{"type":"text","text":"Nur das."},{"type":"tool_use","id":"x"},{"text":5},"s"]})", "Nur das.", false, ""},
        ReplyCase{"EmptyContent", 200, R"({"content":[]})", "", false, ""},
        ReplyCase{"OnlyBlanks", 200, R"({"content":[{"type":"text","text":" \n\u00a0 "}]})", "", false, ""},
        ReplyCase{"ContentNotAnArray", 200, R"({"content":"Hallo"})", "", false, ""},
        ReplyCase{"ServiceErrorObject", 200, R"({"type":"error","error":{"type":"overloaded_error"}})", "", false, ""},
        ReplyCase{"NotAnObject", 200, R"([1,2])", "", false, ""},
        ReplyCase{"Unauthorized", 401, R"({"type":"error"})", "", true, "HTTP-Status 401 von http://127.0.0.1:"},
        ReplyCase{"ServerError", 500, "oops", "", true, "HTTP-Status 500 von http://127.0.0.1:"},
        ReplyCase{"Garbage", 200, "<html>Bad Gateway</html>", "", true, "(Antwort ist kein gültiges JSON (Byte 1))", "Bad Gateway"},
        ReplyCase{"NotUtf8", 200, "{\"content\":[{\"text\":\"Geheim\xff\xfe\"}]}", "", true, "(Antwort ist kein gültiges JSON (Byte ", "Geheim"},
        ReplyCase{"CutOffInsideTheText", 200, R"({"content":[{"type":"text","text":"Das ist der korrigierte Satz)", "", true,
                  "(Antwort ist kein gültiges JSON (Byte ", "korrigierte Satz"},
        ReplyCase{"CutOffAfterTheText", 200, R"({"content":[{"type":"text","text":"Der korrigierte Satz."})", "", true,
                  "(Antwort ist kein gültiges JSON (Byte ", "korrigierte Satz"},
        // The longest reply a correction can be is taken; one byte more is no correction, however
        // it comes, and none of it is kept.
        ReplyCase{"LongestPossibleReply", 200, reply_of_size(qw::CORRECTION_REPLY_MAX_BYTES),
                  text_of(reply_of_size(qw::CORRECTION_REPLY_MAX_BYTES)), false, ""},
        ReplyCase{"LongerThanAnyCorrection", 200, reply_of_size(qw::CORRECTION_REPLY_MAX_BYTES + 1), "", true,
                  "fehlgeschlagen: Antwort länger als 262144 Bytes)", "Geheim"},
        ReplyCase{"LongerThanAnyCorrectionInChunks", 200, reply_of_size(qw::CORRECTION_REPLY_MAX_BYTES + 1), "", true,
                  "fehlgeschlagen: Antwort länger als 262144 Bytes)", "Geheim", Framing::Chunked},
        ReplyCase{"EndlessReply", 200, R"({"content":[{"type":"text","text":")", "", true,
                  "fehlgeschlagen: Antwort länger als 262144 Bytes)", "GGGG", Framing::Endless}),
    [](const auto& info) { return std::string(info.param.name); });

// The handler answers after 16 s, past the client's time-out. The 14.5 s lower bound shows the
// call waited for its time-out instead of failing early. The logged address includes the request
// path.
TEST_F(CorrectionTest, TooLateAnswerEndsAfter15SecondsWithTheCleanedText)
{
    LocalHttpServer service([&](httplib::Server& s) {
        s.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(16s);
            response.set_content(R"({"content":[{"type":"text","text":"zu spät"}]})", "application/json");
        });
    });
    point_at(service.url());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qw::correct_online("Basis.", test_key), "Basis.");
    auto took = std::chrono::steady_clock::now() - start;
    // It gave up at its time-out: the cleaned text came back, not the answer sent at 16 s.
    EXPECT_GE(took, 14500ms);
    EXPECT_EQ(fallback_log_lines(), 1);
    EXPECT_NE(env_.log_text().find(service.url("/v1/messages")), std::string::npos) << env_.log_text();
}

TEST_F(CorrectionTest, NoServiceLogsTheConnectionFailure)
{
    // Nothing listens on this port. The trailing "/" in the base must not double the slash in the
    // logged address.
    const int port = qw::test::free_port();
    point_at("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(qw::correct_online("Basis.", test_key), "Basis.");
    EXPECT_EQ(fallback_log_lines(), 1);
    EXPECT_NE(env_.log_text().find("http://127.0.0.1:" + std::to_string(port) + "/v1/messages"), std::string::npos)
        << env_.log_text();
}

// A key containing CR LF is refused before any request is sent. No part of the key reaches the
// log.
TEST_F(CorrectionTest, KeyThatWouldSplitTheRequestIsNeitherSentNorLogged)
{
    int requests = 0;
    LocalHttpServer service([&](httplib::Server& s) {
        s.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.set_content(R"({"content":[{"type":"text","text":"x"}]})", "application/json");
        });
    });
    point_at(service.url());
    EXPECT_EQ(qw::correct_online("Basis.", "sk-abc\r\nX-Evil: 1"), "Basis.");
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(fallback_log_lines(), 1);
    EXPECT_EQ(env_.log_text().find("sk-abc"), std::string::npos);
}

// Without the variable the built-in base address is used. When the variable is set, its value is
// returned unchanged.
TEST(CorrectionAddress, DefaultsToThePublicHostUnlessOverridden)
{
    ::unsetenv(qw::CORRECTION_URL_VARIABLE);
    EXPECT_EQ(qw::correction_base_url(), "https://api.anthropic.com");
    ::setenv(qw::CORRECTION_URL_VARIABLE, "http://mirror.example:8080", 1);
    EXPECT_EQ(qw::correction_base_url(), "http://mirror.example:8080");
    ::unsetenv(qw::CORRECTION_URL_VARIABLE);
}

}  // namespace
