// The engine's small routes on the real programs over TCP and a local socket: "/health", "/load",
// the built-in page, static files, the request-path prefix, the default headers and the answers
// of the exception and error handlers.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "damaged_models.h"
#include "engine_runner.h"
#include "server/error_handlers.h"
#include "test_support.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine_runner;
using qw::test::engine::damaged_models;
using qw::test::engine::DamagedModel;

// One way of reaching the engine: the printed name, the program to start, and whether it listens
// on a local socket instead of TCP.
struct Transport {
    const char* name;
    std::string program;
    bool local_socket;
};

// Lets googletest print a parameter by its name in failure messages, instead of as raw bytes.
void PrintTo(const Transport& transport, std::ostream* out) {
    *out << transport.name;
}

// Gives each instantiated test a readable suffix, such as ".../Avx2LocalSocket".
std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    return info.param.name;
}

// Runs every TEST_P below once for each transport, and builds the server options from the current
// parameter.
class Routes : public ::testing::TestWithParam<Transport> {
protected:
    // Extra command-line arguments pass through unchanged. The socket name is set only for the
    // local-socket transports.
    ServerOptions options(std::vector<std::string> args = {}) const {
        ServerOptions o;
        o.program = GetParam().program;
        o.args = std::move(args);
        if (GetParam().local_socket) {
            o.socket_name = "engine.sock";
        }
        return o;
    }
};

// Two programs times two transports gives four runs of every parameterised test.
INSTANTIATE_TEST_SUITE_P(Engine, Routes,
                         ::testing::Values(Transport{"Avx2Tcp", k_avx2_program, false},
                                           Transport{"Avx2LocalSocket", k_avx2_program, true},
                                           Transport{"BaselineTcp", k_baseline_program, false},
                                           Transport{"BaselineLocalSocket", k_baseline_program, true}),
                         transport_name);

// A form with a single part that is neither "model" nor "file", so routes that look for those
// fields find nothing.
httplib::MultipartFormDataItems other_field() {
    return {{"other", "value", "", ""}};
}

httplib::MultipartFormDataItems model_field(const std::string& path) {
    return {{"model", path, "", ""}};
}

// Checks the headers that every answer must carry, whatever its status or route.
void expect_default_headers(const httplib::Response& res, const std::string& what) {
    EXPECT_EQ(res.get_header_value("Server"), "quenlo-whisper-engine") << what;
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"), "content-type, authorization") << what;
}

TEST_P(Routes, EveryAnswerCarriesItsStatusBodyAndTheDefaultHeaders) {
    Server server(options());
    ASSERT_TRUE(server.listening()) << server.child().stderr_text();
    auto client = server.client();
    // Created in the server's own folder, so it is removed along with it.
    const auto fifo = server.folder() / "model.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each step adds 101 bytes, a slash and 100 'd's, until the path reaches at least 1100 bytes,
    // well above the 512-byte limit under test.
    std::string long_path = server.folder().string();
    while (long_path.size() < 1100) {
        long_path += "/" + std::string(100, 'd');
    }

    // One request and its expected answer. The request is a closure, so it runs only inside the
    // loop, in table order.
    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        int status;
        std::string content_type;
        std::string body;  // empty: not compared
    };
    // The rejected loads come before the health check at the end, which shows that none of them
    // unloaded the running model.
    const std::vector<Case> cases = {
        {"health", [&] { return client->Get("/health"); }, 200, "application/json", R"({"status":"ok"})"},
        {"index", [&] { return client->Get("/"); }, 200, "text/html", ""},
        {"pre-flight", [&] { return client->Options("/inference"); }, 200, "", ""},
        {"no route", [&] { return client->Get("/nothing"); }, 404, "text/plain", "File Not Found (/nothing)"},
        {"no route, query ignored", [&] { return client->Get("/nothing?x=1"); }, 404, "text/plain",
         "File Not Found (/nothing)"},
        {"no POST route", [&] { return client->Post("/health", "x", "text/plain"); }, 404, "text/plain",
         "File Not Found (/health)"},
        {"load without model", [&] { return client->Post("/load", other_field()); }, 400,
         "application/json", R"({"error":"no 'model' field in the request"})"},
        {"load, model only in the query", [&] { return client->Post("/load?model=/x", "", "text/plain"); }, 400,
         "application/json", R"({"error":"no 'model' field in the request"})"},
        {"load of a missing file", [&] { return client->Post("/load", model_field("/nonexistent/m.bin")); }, 400,
         "application/json", R"({"error":"model not found!"})"},
        {"load of a folder", [&] { return client->Post("/load", model_field(server.folder().string())); }, 400,
         "application/json", R"({"error":"model not found!"})"},
        // Opening a FIFO for reading would wait for a writer, holding the inference lock meanwhile.
        {"load of a FIFO", [&] { return client->Post("/load", model_field(fifo.string())); }, 400,
         "application/json", R"({"error":"model not found!"})"},
        {"load of a device", [&] { return client->Post("/load", model_field("/dev/zero")); }, 400,
         "application/json", R"({"error":"model not found!"})"},
        // The library logs the path, and its logger fails on long lines.
        {"load of a path of 1100 bytes", [&] { return client->Post("/load", model_field(long_path)); }, 400,
         "application/json", R"({"error":"model path is longer than 512 bytes"})"},
        {"inference without file", [&] { return client->Post("/inference", other_field()); }, 400,
         "application/json", R"({"error":"no 'file' field in the request"})"},
        {"inference, body not multipart", [&] { return client->Post("/inference", "file=x", "text/plain"); }, 400,
         "application/json", R"({"error":"no 'file' field in the request"})"},
        {"multipart body without any part", [&] { return client->Post("/load", httplib::MultipartFormDataItems{}); },
         400, "text/plain", "Invalid request"},
    };
    // Fails fast on a transport error, since there is no response to inspect.
    for (const Case& test : cases) {
        const auto res = test.send();
        ASSERT_TRUE(res) << test.what << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, test.status) << test.what;
        if (!test.content_type.empty()) {
            EXPECT_EQ(res->get_header_value("Content-Type"), test.content_type) << test.what;
        }
        if (!test.body.empty()) {
            EXPECT_EQ(res->body, test.body) << test.what;
        }
        expect_default_headers(*res, test.what);
    }
    // The pre-flight answer must also have an empty body, which the table could not express
    // because an empty body there means "not compared".
    EXPECT_TRUE(client->Options("/inference")->body.empty());

    // Rejected reloads keep the old model in service.
    EXPECT_TRUE(server.stderr_has("error: no 'model' field in the request\n"));
    // The same refusals are also logged on stderr with the path that was refused.
    EXPECT_TRUE(server.stderr_has("error: 'model': /nonexistent/m.bin not found!\n"));
    // Still 200 after every rejected load: the old model stays in service.
    const auto health = client->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// The inference route's conversions fail by exception; the exception handler answers them, and
// the engine (its lock included) serves the next request.
TEST_P(Routes, ExceptionsInAHandlerBecomePlainTextAnswers) {
    Server server(options());
    ASSERT_TRUE(server.listening());
    auto client = server.client();
    TempDir dir;
    // Writes a one-second 440 Hz tone, mono, 16-bit at 16 kHz, for the inference requests.
    ASSERT_EQ(run({"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "tone.wav").string(), "synth", "1",
                   "sine", "440", "vol", "0.5"}),
              0);
    const std::string audio = read_file(dir / "tone.wav");
    // Every request carries the same audio and the same fixed decoding fields; only the field
    // under test varies.
    const auto request = [&](const std::string& name, const std::string& value) {
        return client->Post("/inference",
                            httplib::MultipartFormDataItems{{"file", audio, "tone.wav", "audio/wav"},
                                                            {"temperature_inc", "0", "", ""},
                                                            {"best_of", "1", "", ""},
                                                            {name, value, "", ""}});
    };
    struct Case {
        std::string field;
        std::string value;
        std::string what;
    };
    // "abc" cannot be converted at all, 99999999999 is beyond int, and 1e99 is beyond float, so
    // the standard conversions throw. The body is expected to end with the exception's text.
    for (const Case& test : std::vector<Case>{{"offset_t", "abc", "stoi"},
                                              {"beam_size", "99999999999", "stoi"},
                                              {"temperature", "warm", "stof"},
                                              {"word_thold", "1e99", "stof"}}) {
        // Each failing request must leave the engine able to answer the next one.
        const auto res = request(test.field, test.value);
        ASSERT_TRUE(res) << test.field;
        EXPECT_EQ(res->status, 500) << test.field;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << test.field;
        EXPECT_EQ(res->body, "500 Internal Server Error\n" + test.what) << test.field;
        expect_default_headers(*res, test.field);
    }
    // A valid request after the four failures returns 200, so the lock taken for inference was
    // released each time.
    const auto res = request("offset_t", "0");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
}

// Uses a raw TCP socket, because a client library would not send a malformed request line. The
// default server listens on TCP.
TEST(Routes, MalformedRequestsGetInvalidRequest) {
    Server server;
    ASSERT_TRUE(server.listening());
    for (const std::string& request : {std::string("GARBAGE\r\n\r\n"), std::string("GET\r\n\r\n")}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Bounds each recv by the shared patience, so a missing answer fails the test instead of
        // hanging it.
        timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(patience).count(), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // MSG_NOSIGNAL makes a peer that already closed return an error instead of raising SIGPIPE
        // in the test process.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string answer;
        char buffer[4096];
        // The connection stays open for a next request, so reading stops at the expected body.
        for (ssize_t got; !answer.ends_with("Invalid request") && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            // Appends only the bytes recv reported, since the buffer is reused.
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        // The status line, content type and server header show that the error handler answered in
        // plain text.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Server: quenlo-whisper-engine\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nInvalid request")) << answer;
    }
}

// Error statuses of the HTTP library itself other than 400 and 500 become 404 with the path.
TEST(Routes, OtherLibraryErrorsBecomeFileNotFound) {
    // A default server on TCP, not parameterised.
    Server server;
    ASSERT_TRUE(server.listening());
    // A 9000-byte path exceeds the library's URI limit, so no route is reached and the error
    // handler answers.
    const auto res = server.client()->Get("/" + std::string(9000, 'a'));  // URI too long for the library
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    // Only the start and end are checked, because the path inside the parentheses may be
    // shortened.
    EXPECT_TRUE(res->body.starts_with("File Not Found (")) << res->body;
    EXPECT_TRUE(res->body.ends_with(")")) << res->body;
}

// The page's parts in order, with the request path, the inference path and the port filled in.
void expect_index_page(const std::string& page, const std::string& rp, const std::string& ip, int port) {
    // Each part is searched for after the end of the one before, so the check fails both on a
    // missing part and on parts out of order.
    const std::string p = std::to_string(port);
    const std::vector<std::string> parts = {
        "<title>Quenlo Whisper Engine</title>",
        "charset=\"utf-8\"",
        "name=\"viewport\" content=\"width=device-width\"",
        "<h1>Quenlo Whisper Engine</h1>",
        "<h2>" + rp + ip + "</h2>",
        "curl 127.0.0.1:" + p + rp + ip + " \\",
        "-H \"Content-Type: multipart/form-data\" \\",
        "-F file=\"@&lt;file-path&gt;\" \\",
        "-F temperature=\"0.0\" \\",
        "-F temperature_inc=\"0.2\" \\",
        "-F no_speech_thold=\"0.6\" \\",
        "-F response_format=\"json\"\n",
        "<h2>/load</h2>",
        "curl 127.0.0.1:" + p + rp + "/load \\",
        "-H \"Content-Type: multipart/form-data\" \\",
        "-F model=\"&lt;path-to-model-file&gt;\"\n",
        "<h2>Try it out</h2>",
        "action=\"" + rp + ip + "\" method=\"POST\" enctype=\"multipart/form-data\"",
        "Choose an audio file:",
        "<input type=\"file\" id=\"file\" name=\"file\" accept=\"audio/*\" required>",
        "Temperature:",
        "<input type=\"number\" id=\"temperature\" name=\"temperature\" value=\"0.0\" step=\"0.01\" placeholder=\"e.g., 0.0\">",
        "Response Format:",
        "<select id=\"response_format\" name=\"response_format\">",
        "<option value=\"verbose_json\" selected>Verbose JSON</option>",
        "<option value=\"json\">JSON</option>",
        "<option value=\"text\">Text</option>",
        "<option value=\"srt\">SRT</option>",
        "<option value=\"vtt\">VTT</option>",
        "<button type=\"submit\">Submit</button>",
    };
    // The page is expected to begin with a newline.
    EXPECT_TRUE(page.starts_with("\n")) << page;
    std::size_t at = 0;
    for (const std::string& part : parts) {
        const std::size_t found = page.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << page;
        at = found + part.size();
    }
    // The selection is the only preselected one, and there are exactly five options.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\\'), 8);
    std::size_t options = 0;
    // Moving one past each match means the same "<option " is never counted twice.
    for (std::size_t pos = 0; (pos = page.find("<option ", pos)) != std::string::npos; pos++) {
        options++;
    }
    EXPECT_EQ(options, 5u);
}

// Runs with the default paths: no request-path prefix and "/inference".
TEST_P(Routes, BuiltInPageDescribesTheRoutes) {
    Server server(options());
    ASSERT_TRUE(server.listening());
    const auto res = server.client()->Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
    // On a local socket the port keeps its default, and the page shows it.
    expect_index_page(res->body, "", "/inference", GetParam().local_socket ? 8080 : server.port());
}

// Renames the inference route as well, so both the prefix and the renamed path are checked.
TEST_P(Routes, RequestPathPrefixesEveryRoute) {
    Server server(options({"--request-path", "/api", "--inference-path", "/transcribe"}));
    ASSERT_TRUE(server.listening());
    auto client = server.client();

    // With a prefix, the built-in page moves to "/api/".
    const auto page = client->Get("/api/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    expect_index_page(page->body, "/api", "/transcribe", GetParam().local_socket ? 8080 : server.port());

    struct Case {
        std::string what;
        httplib::Result res;
        int status;
        std::string body;
    };
    // The requests are sent as the vector is filled, in push order, and checked afterwards.
    std::vector<Case> cases;
    cases.push_back({"/api/health", client->Get("/api/health"), 200, R"({"status":"ok"})"});
    cases.push_back({"/api/load", client->Post("/api/load", other_field()), 400,
                     R"({"error":"no 'model' field in the request"})"});
    cases.push_back({"/api/transcribe", client->Post("/api/transcribe", other_field()), 400,
                     R"({"error":"no 'file' field in the request"})"});
    cases.push_back({"OPTIONS /api/transcribe", client->Options("/api/transcribe"), 200, ""});
    // Unprefixed paths, and the default inference path under the prefix, no longer reach any
    // route.
    cases.push_back({"/health", client->Get("/health"), 404, "File Not Found (/health)"});
    cases.push_back({"/", client->Get("/"), 404, "File Not Found (/)"});
    cases.push_back({"/api/inference", client->Post("/api/inference", other_field()), 404,
                     "File Not Found (/api/inference)"});
    cases.push_back({"/load", client->Post("/load", other_field()), 404, "File Not Found (/load)"});
    for (const Case& test : cases) {
        ASSERT_TRUE(test.res) << test.what;
        EXPECT_EQ(test.res->status, test.status) << test.what;
        EXPECT_EQ(test.res->body, test.body) << test.what;
    }
}

// The public folder holds a root page, a plain file and a subfolder index. A file is also placed
// just outside it.
TEST_P(Routes, StaticFilesComeFirstFromThePublicFolder) {
    TempDir dir;
    const auto public_dir = dir / "www";
    std::filesystem::create_directories(public_dir / "sub");
    write_file(public_dir / "index.html", "<p>own page</p>");
    write_file(public_dir / "hello.txt", "hello");
    write_file(public_dir / "sub" / "index.html", "<p>sub page</p>");
    write_file(dir / "secret.txt", "secret");

    // The request path is set to check that it does not move the static files.
    Server server(options({"--public", public_dir.string(), "--request-path", "/api"}));
    ASSERT_TRUE(server.listening());
    auto client = server.client();
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // Static files stay mounted at "/" whatever the request path.
    for (const Case& test : std::vector<Case>{{"/", 200, "<p>own page</p>"},
                                              {"/hello.txt", 200, "hello"},
                                              {"/sub/", 200, "<p>sub page</p>"},
                                              {"/../secret.txt", 404, "File Not Found (/../secret.txt)"},
                                              {"/missing.txt", 404, "File Not Found (/missing.txt)"},
                                              {"/api/health", 200, R"({"status":"ok"})"}}) {
        const auto res = client->Get(test.path);
        ASSERT_TRUE(res) << test.path;
        EXPECT_EQ(res->status, test.status) << test.path;
        EXPECT_EQ(res->body, test.body) << test.path;
    }
    // The prefixed built-in page stays reachable even though the public folder has its own index.
    const auto page = client->Get("/api/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<h1>Quenlo Whisper Engine</h1>"), std::string::npos);
}

// A public folder that does not exist must not stop the engine from starting; "/" then shows the
// built-in page.
TEST(Routes, PublicFolderThatDoesNotExistServesNoFiles) {
    Server server({.args = {"--public", "/nonexistent/www"}});
    ASSERT_TRUE(server.listening()) << server.child().stderr_text();
    const auto page = server.client()->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<h1>Quenlo Whisper Engine</h1>"), std::string::npos);
}

// Uses EXPECT rather than ASSERT because googletest's ASSERT macros can only be used in functions
// that return void.
std::filesystem::path english_only_model(const TempDir& dir) {
    const auto path = dir / "tiny-en.bin";
    EXPECT_EQ(run({(bin_dir() / "make-synthetic-model").string(), "--shape", "tiny", "--english", "--out",
                   path.string()}),
              0);
    return path;
}

// After a reload the next inference runs on the new model: with an English-only model a German
// request gets the library's language warning.
TEST_P(Routes, LoadReplacesTheModelForLaterRequests) {
    TempDir dir;
    const auto english = english_only_model(dir);
    Server server(options());
    ASSERT_TRUE(server.listening());
    auto client = server.client();
    ASSERT_EQ(run({"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "tone.wav").string(), "synth", "1",
                   "sine", "440", "vol", "0.5"}),
              0);
    // Asks for German, which an English-only model cannot serve; temperature_inc 0 and best_of 1
    // keep decoding to a single pass.
    const httplib::MultipartFormDataItems german = {{"file", read_file(dir / "tone.wav"), "tone.wav", "audio/wav"},
                                                    {"language", "de", "", ""},
                                                    {"temperature_inc", "0", "", ""},
                                                    {"best_of", "1", "", ""}};
    const std::string warning = "WARNING: model is not multilingual";

    const auto before = client->Post("/inference", german);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);
    // The default model raises no warning for German, so the warning seen later can only come from
    // the reloaded model.
    EXPECT_FALSE(server.stderr_has(warning));

    const auto load = client->Post("/load", model_field(english.string()));
    ASSERT_TRUE(load);
    EXPECT_EQ(load->status, 200);
    EXPECT_EQ(load->body, "Load was successful!");
    // A successful load answers with this content type, unlike the JSON errors.
    EXPECT_EQ(load->get_header_value("Content-Type"), "application/text");
    expect_default_headers(*load, "load");

    const auto after = client->Post("/inference", german);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    // The warning appears after the reload, showing that the second inference ran on the
    // English-only model.
    EXPECT_TRUE(server.stderr_has(warning));
    const auto health = client->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// The old model is gone once a reload starts, so a file the library cannot load ends the engine.
// A damaged one is refused after a walk over its records, before the library would allocate
// from its counts (a token length of 0xF0000000 grows memory until the process is killed).
TEST(Routes, LoadOfAFileThatIsNoModelEndsTheEngineWithCodeOne) {
    // What one engine run produced, gathered in its thread and checked afterwards on the main
    // thread.
    struct Outcome {
        bool listening = false;
        bool answered = true;
        std::optional<int> code;
        std::string err;
        std::string path;
    };
    // One engine per file, all at once.
    std::vector<std::future<Outcome>> outcomes;
    // Every damaged variant of the tiny model gets its own engine.
    const std::vector<DamagedModel> models = damaged_models(read_file(synthetic_model(ModelShape::Tiny)));
    for (const DamagedModel& damaged : models) {
        // Each task starts its own server, so the engines do not share a port or a folder.
        outcomes.push_back(std::async(std::launch::async, [&damaged] {
            Outcome outcome;
            Server server;
            outcome.listening = server.listening();
            if (!outcome.listening) {
                return outcome;
            }
            const auto not_a_model = server.folder() / "not-a-model.bin";
            write_file(not_a_model, damaged.bytes);
            // A Result converts to false when no response arrived, which is the expected outcome
            // here because the engine exits.
            outcome.answered = static_cast<bool>(server.client()->Post("/load", model_field(not_a_model.string())));
            // Waits for the engine's exit code after the failed load.
            outcome.code = server.child().wait();
            outcome.err = server.child().stderr_text();
            outcome.path = not_a_model.string();
            return outcome;
        }));
    }
    // Results are read in the order the tasks were started, so index i matches models[i];
    // SCOPED_TRACE names the variant in every failure.
    for (size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(models[i].name);
        const Outcome outcome = outcomes[i].get();
        ASSERT_TRUE(outcome.listening);
        EXPECT_FALSE(outcome.answered) << "the connection closes without an answer";
        EXPECT_EQ(outcome.code, 1);
        EXPECT_NE(outcome.err.find("load_model: refusing model file '" + outcome.path + "': "), std::string::npos);
        // The expected line, with its double space, is compared exactly.
        EXPECT_NE(outcome.err.find("error: model init  failed, no model loaded must exit\n"), std::string::npos);
    }
}

// The base model takes about a second to load: "/health" answers 503 meanwhile, and an inference
// that arrives then waits for the reload and runs on the new model.
TEST(Routes, ReloadInProgressAnswersHealthWith503AndHoldsInference) {
    TempDir dir;
    // The base shape is used because its load lasts long enough to be observed.
    const auto base = synthetic_model(ModelShape::Base);
    ASSERT_EQ(run({"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "tone.wav").string(), "synth", "1",
                   "sine", "440", "vol", "0.5"}),
              0);

    Server server;
    ASSERT_TRUE(server.listening());
    // The load runs on its own thread, so the main thread can poll "/health" while it is in
    // progress.
    auto load = std::async(std::launch::async, [&] {
        const auto res = server.client()->Post("/load", model_field(base.string()));
        return res ? res->status : 0;
    });

    auto client = server.client();
    std::string health_body;
    std::string health_type;
    // Polls until one health answer is 503 and keeps that answer's body and type for the checks
    // below.
    ASSERT_TRUE(eventually([&] {
            const auto health = client->Get("/health");
            if (!health || health->status != 503) {
                return false;
            }
            health_body = health->body;
            health_type = health->get_header_value("Content-Type");
            return true;
        }));
    EXPECT_EQ(health_body, R"({"status":"loading model"})");
    EXPECT_EQ(health_type, "application/json");

    // The base model is slow to run in a sanitised build; the client waits for it.
    const auto transcribed = server.client()->Post(
        "/inference", httplib::MultipartFormDataItems{{"file", read_file(dir / "tone.wav"), "tone.wav", "audio/wav"},
                                                      {"duration", "500", "", ""},
                                                      {"temperature_inc", "0", "", ""},
                                                      {"best_of", "1", "", ""}});
    // The load must finish with 200 even though an inference arrived during it.
    EXPECT_EQ(load.get(), 200);
    ASSERT_TRUE(transcribed);
    EXPECT_EQ(transcribed->status, 200) << transcribed->body;
    // The inference began only once the new model was set up: its console lines come after the
    // library's last line about the new model.
    const std::string err = server.child().stderr_text();
    // Position of the reload's first line in the engine's stderr.
    const size_t reload = err.find("loading model from '" + base.string() + "'");
    ASSERT_NE(reload, std::string::npos) << err;
    // rfind takes the last "compute buffer (decode)" line, so the inference's first line must come
    // after the entire model setup.
    EXPECT_GT(err.find("processing 'tone.wav'"), err.rfind("compute buffer (decode)")) << err;
    EXPECT_GT(err.rfind("compute buffer (decode)"), reload) << err;
    const auto ready = client->Get("/health");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
}

// A reload that arrives during a transcription waits for it; "/health" does not.
TEST(Routes, LoadDuringAnInferenceWaitsForIt) {
    TempDir dir;
    // A 10-second tone, so the transcription is still running when the load arrives.
    ASSERT_EQ(run({"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "long.wav").string(), "synth",
                   "10", "sine", "300", "vol", "0.5"}),
              0);
    // The base-shaped model spends seconds in its encoder; bounded decoding keeps the rest short.
    Server server({.model = synthetic_model(ModelShape::Base)});
    ASSERT_TRUE(server.listening());

    using Clock = std::chrono::steady_clock;
    auto inference = std::async(std::launch::async, [&] {
        auto res = server.client()->Post(
            "/inference", httplib::MultipartFormDataItems{{"file", read_file(dir / "long.wav"), "long.wav", "audio/wav"},
                                                          {"temperature_inc", "0", "", ""},
                                                          {"best_of", "1", "", ""}});
        return std::make_pair(std::move(res), Clock::now());
    });
    // The load is sent only once the inference has started, so it has to wait for it.
    ASSERT_TRUE(eventually([&] { return server.stdout_has("Running speech inference on long.wav"); }));

    auto load = std::async(std::launch::async, [&] {
        auto res = server.client()->Post("/load", model_field(synthetic_model(ModelShape::Tiny).string()));
        return std::make_pair(std::move(res), Clock::now());
    });
    // The health check is answered at once with 200 while the inference holds the engine.
    const auto health = server.client()->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The load must still be pending 300 ms after it was sent.
    EXPECT_TRUE(never_within(300ms, [&] { return load.wait_for(0s) == std::future_status::ready; }))
        << "the reload did not wait";

    // Each side records when its answer arrived.
    auto [transcribed, transcribed_at] = inference.get();
    auto [loaded, loaded_at] = load.get();
    ASSERT_TRUE(transcribed);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(transcribed->status, 200) << transcribed->body;
    EXPECT_EQ(loaded->status, 200) << loaded->body;
    // The transcription answer must arrive no later than the load answer.
    EXPECT_LE(transcribed_at, loaded_at);
}

// The exception handler's text: the exception's message, "Unknown Exception" for anything that is
// no standard exception, cut so that the answer fits 511 bytes. Served by a real HTTP server with
// routes that throw, since the engine's own routes throw only the short conversion errors.
TEST(ExceptionHandler, FormatsAndCutsTheExceptionText) {
    // A bare server wired with the engine's handlers, with routes that throw whatever the test
    // needs.
    httplib::Server svr;
    svr.Get("/long", [](const httplib::Request&, httplib::Response&) { throw std::runtime_error(std::string(600, 'x')); });
    svr.Get("/other", [](const httplib::Request&, httplib::Response&) { throw 42; });
    svr.Get("/short", [](const httplib::Request&, httplib::Response&) { throw std::invalid_argument("stof"); });
    svr.set_exception_handler(handle_http_exception);
    // The error handler is wrapped as the kind of handler that receives the response.
    svr.set_error_handler(httplib::Server::HandlerWithResponse(handle_http_error));
    // Binds to a free loopback port. A failure to bind would leave the port not above 0.
    const int port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks, so it runs on its own thread until stop().
    std::thread loop([&] { svr.listen_after_bind(); });
    ASSERT_TRUE(eventually([&] { return svr.is_running(); }));

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(patience);
    const std::string head = "500 Internal Server Error\n";
    struct Case {
        std::string path;
        std::string body;
    };
    // The head line is 26 bytes, so a 600-character message is cut to 485 'x's, giving 511 bytes
    // in all.
    for (const Case& test : std::vector<Case>{{"/long", head + std::string(511 - head.size(), 'x')},
                                              {"/other", head + "Unknown Exception"},
                                              {"/short", head + "stof"}}) {
        const auto res = client.Get(test.path);
        ASSERT_TRUE(res) << test.path;
        EXPECT_EQ(res->status, 500) << test.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain") << test.path;
        EXPECT_EQ(res->body, test.body) << test.path;
    }
    // stop() ends listen_after_bind, which lets the thread be joined.
    svr.stop();
    loop.join();
}

}  // namespace
