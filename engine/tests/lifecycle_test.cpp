// The engine's life cycle: graceful stop on the first interrupt or termination request (requests
// in hand are finished), immediate end on the second, other signals at their defaults, local
// sockets, the stop action on a server whose accept loop has not started yet, and what an engine
// that was killed during a conversion leaves for the next one to remove.
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "engine_harness.h"
#include "engine_runner.h"
#include "server/server_lifecycle.h"
#include "test_support.h"
#include "waiting_converter.h"
#include "speech/whisper_params.h"

namespace {

using namespace qw::test;
using namespace qw::test::engine_runner;

std::string stop_notice(int signal) {
    return "\nCaught signal " + std::to_string(signal) + ", shutting down gracefully...\n";
}
const std::string k_stop_notice = stop_notice(SIGINT);
const std::string k_second_interrupt = "Received second interrupt, terminating immediately.\n";
const std::string k_timings = "whisper_print_timings:";

// A raw TCP connection to the engine, for requests that are sent only in part.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(patience).count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes the connection or 30 s pass.
    std::string receive_all() {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A "/load" request without a "model" part, split where the body is half sent.
struct SplitRequest {
    std::string head_and_first_half;
    std::string second_half;
};

SplitRequest load_request_without_model() {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n" + std::string(2000, 'a') + "\r\n--XyZ--\r\n";
    const std::string head = "POST /load HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    return {head + body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
}

bool connection_refused(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
}

class Lifecycle : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Engine, Lifecycle, ::testing::Values(k_avx2_program, k_baseline_program));

TEST_P(Lifecycle, OneStopSignalStopsGracefullyWithTheTimingSummary) {
    for (const int stop_signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(stop_signal);
        Server server({.program = GetParam()});
        ASSERT_TRUE(server.listening()) << server.child().stderr_text();
        ASSERT_TRUE(server.client()->Get("/health"));

        server.child().signal(stop_signal);
        EXPECT_EQ(server.child().wait(), 0);
        const std::string out = server.child().stdout_text();
        EXPECT_NE(out.find(stop_notice(stop_signal)), std::string::npos) << out;
        EXPECT_NE(server.child().stderr_text().find(k_timings), std::string::npos);
        EXPECT_EQ(server.child().stderr_text().find(k_second_interrupt), std::string::npos);
    }
}

// Sends the first half of `request`: it is in hand once the server has answered another request
// after it, and a graceful stop then waits for its second half.
bool hold_in_hand(Server& server, RawConnection& connection, const SplitRequest& request) {
    return connection.connected() && connection.send(request.head_and_first_half) &&
           static_cast<bool>(server.client()->Get("/health"));
}

// Sends the stop signal; true once the server has printed the stop notice for it, false when it
// ended without.
bool stops_gracefully(Server& server, int stop_signal) {
    server.child().signal(stop_signal);
    (void)eventually([&] { return server.stdout_has(stop_notice(stop_signal)) || !server.child().running(); });
    return server.stdout_has(stop_notice(stop_signal));
}

// After the first interrupt (or termination request) the listening socket is closed, but a
// request that was already being received is finished and answered before the program ends.
TEST(Lifecycle, FirstStopSignalFinishesTheRequestInHand) {
    for (const int stop_signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(stop_signal);
        Server server;
        ASSERT_TRUE(server.listening());
        RawConnection connection(server.port());
        const SplitRequest request = load_request_without_model();
        ASSERT_TRUE(hold_in_hand(server, connection, request));

        ASSERT_TRUE(stops_gracefully(server, stop_signal));
        EXPECT_TRUE(eventually([&] { return connection_refused(server.port()); }));
        EXPECT_TRUE(never_within(200ms, [&] { return !server.child().running(); })) << "ended with a request still in hand";

        ASSERT_TRUE(connection.send(request.second_half));
        const std::string answer = connection.receive_all();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"error":"no 'model' field in the request"})")) << answer;
        EXPECT_EQ(server.child().wait(), 0);
        EXPECT_NE(server.child().stderr_text().find(k_timings), std::string::npos);
    }
}

// A service manager or the system's shutdown ends the engine with SIGTERM: it stops as on an
// interrupt, and a second stop signal of either kind ends it at once.
TEST_P(Lifecycle, SecondStopSignalOfEitherKindEndsAtOnceWithCodeOne) {
    for (const auto& [first, second] : {std::pair{SIGINT, SIGINT}, std::pair{SIGTERM, SIGTERM},
                                        std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGTERM}}) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        Server server({.program = GetParam()});
        ASSERT_TRUE(server.listening());
        // The request in hand keeps the graceful stop waiting, so the second signal finds the
        // program still running.
        RawConnection connection(server.port());
        ASSERT_TRUE(hold_in_hand(server, connection, load_request_without_model()));

        ASSERT_TRUE(stops_gracefully(server, first));
        server.child().signal(second);
        EXPECT_EQ(server.child().wait(), 1);
        const std::string err = server.child().stderr_text();
        EXPECT_TRUE(err.ends_with(k_second_interrupt)) << err;
        EXPECT_EQ(err.find(k_timings), std::string::npos) << err;
    }
}

TEST(Lifecycle, InterruptDuringATranscriptionAnswersItFirst) {
    // The base-shaped model spends seconds in its encoder on every 30 s window, and bounded
    // decoding keeps the rest short, so the interrupt reliably comes while the transcription runs.
    Server server({.model = synthetic_model(ModelShape::Base)});
    ASSERT_TRUE(server.listening());
    TempDir dir;
    ASSERT_EQ(run({"sox", "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir / "long.wav").string(), "synth",
                   "10", "sine", "300", "vol", "0.5"}),
              0);
    const std::string audio = read_file(dir / "long.wav");

    auto answer = std::async(std::launch::async, [&] {
        httplib::MultipartFormDataItems items = {{"file", audio, "long.wav", "audio/wav"},
                                                 {"temperature_inc", "0", "", ""},
                                                 {"best_of", "1", "", ""}};
        return server.client()->Post("/inference", items);
    });
    ASSERT_TRUE(eventually([&] { return server.stdout_has("Running speech inference on long.wav"); }));
    server.child().signal(SIGINT);
    ASSERT_TRUE(eventually([&] { return server.stdout_has(k_stop_notice); }));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the transcription ended before the interrupt";

    const auto res = answer.get();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(res->body.starts_with(R"({"text":)")) << res->body;
    EXPECT_EQ(server.child().wait(), 0);
    EXPECT_NE(server.child().stdout_text().find(k_stop_notice), std::string::npos);
    EXPECT_NE(server.child().stderr_text().find(k_timings), std::string::npos);
}

TEST(Lifecycle, OtherSignalsKeepTheirDefaultHandling) {
    for (const int sig : {SIGHUP}) {
        Server server;
        ASSERT_TRUE(server.listening());
        server.child().signal(sig);
        EXPECT_EQ(server.child().wait(), 128 + sig) << sig;
        EXPECT_EQ(server.child().stdout_text().find(k_stop_notice), std::string::npos) << sig;
    }
}

TEST_P(Lifecycle, LocalSocketServesAndIsRemovedAfterTheStop) {
    std::string path;
    {
        Server server({.program = GetParam(), .args = {"--port", "1"}, .socket_name = "engine.sock"});
        ASSERT_TRUE(server.listening()) << server.child().stderr_text();
        path = server.socket_path();
        EXPECT_TRUE(server.stdout_has("\nwhisper server listening at unix://" + path + "\n\n"));
        auto res = server.client()->Get("/health");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"status":"ok"})");
        server.child().signal(SIGINT);
        EXPECT_EQ(server.child().wait(), 0);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A host of exactly ".sock" names a local socket in the working folder.
TEST(Lifecycle, DotSockAloneIsALocalSocket) {
    Server server({.socket_name = ".sock"});
    ASSERT_TRUE(server.listening()) << server.child().stderr_text();
    EXPECT_TRUE(std::filesystem::exists(server.folder() / ".sock"));
    auto res = server.client()->Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(Lifecycle, RestartOnTheSameLocalSocketPath) {
    TempDir dir;
    const std::string path = (dir / "again.sock").string();
    const std::string model = synthetic_model(ModelShape::Tiny).string();
    for (int round = 0; round < 2; round++) {
        Child child({program_path(k_avx2_program), "-m", model, "--host", path});
        ASSERT_TRUE(eventually([&] { return child.stdout_text().find("listening") != std::string::npos; }))
            << "round " << round << ": " << child.stderr_text();
        httplib::Client client(path, 80);
        client.set_address_family(AF_UNIX);
        client.set_read_timeout(patience);
        auto res = client.Get("/health");
        ASSERT_TRUE(res) << "round " << round;
        EXPECT_EQ(res->status, 200);
        child.signal(SIGINT);
        EXPECT_EQ(child.wait(), 0);
    }
}

// The names in the folder that belong to the engine process `pid`: its lock file, its private
// folder and the files in it (as "<folder>/<name>").
std::vector<std::string> files_of(const std::filesystem::path& folder, pid_t pid) {
    const std::string prefix = "whisper-server-" + std::to_string(pid);
    std::vector<std::string> names = qw::test::engine::folder_names(folder);
    const std::vector<std::string> inside = qw::test::engine::private_files(folder);
    names.insert(names.end(), inside.begin(), inside.end());
    std::erase_if(names, [&](const std::string& name) {
        return name != prefix + ".lock" && !name.starts_with(prefix + "-");
    });
    std::sort(names.begin(), names.end());
    return names;
}

// An engine killed during a conversion leaves the upload and the converter's output in its
// temporary folder. The next engine to use the folder removes them when it starts, and nothing
// else: neither the files of an engine that still runs there nor files no engine named.
TEST(Lifecycle, FilesOfAnEngineKilledDuringAConversionGoAtTheNextStart) {
    TempDir tmp;
    TempDir audio;
    ASSERT_EQ(run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", (audio / "short.wav").string(), "synth", "1",
                   "sine", "300"}),
              0);
    // The running engine's conversion is of a long upload: the clock stops it only long after
    // this test.
    ASSERT_EQ(run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", (audio / "long.wav").string(), "synth", "130",
                   "sine", "300"}),
              0);
    const std::map<std::string, std::string> foreign = {
        {"notes.txt", "the user's"},
        {"whisper-server-20240101-120000-7.wav", "an upload named as engines named them before"},
        {"whisper-server-1-20240101-120000-7.wav.part", "no engine's name"},
        {"whisper-server-1.lock.txt", "no engine's name"},
    };
    for (const auto& [name, text] : foreign) {
        write_file(tmp / name, text);
    }
    const auto post_waiting = [](const Server& server, const std::string& bytes) {
        httplib::MultipartFormDataItems items = {{"file", bytes, "waits.wav", "audio/wav"},
                                                 {"diarize", "true", "", ""},
                                                 {"temperature_inc", "0", "", ""},
                                                 {"best_of", "1", "", ""}};
        return server.client()->Post("/inference", items);
    };
    // Declared before the engines, so that the engines go first and end these requests.
    std::future<httplib::Result> killed_request;
    std::future<httplib::Result> running_request;

    qw::test::engine::WaitingConverter converter;
    const ServerOptions options{.args = {"--convert", "--tmp-dir", tmp.path().string()}, .env = converter.env()};
    Server killed(options);
    Server running(options);
    ASSERT_TRUE(killed.listening()) << killed.child().stderr_text();
    ASSERT_TRUE(running.listening()) << running.child().stderr_text();
    const std::string short_wav = read_file(audio / "short.wav");
    killed_request = std::async(std::launch::async, post_waiting, std::cref(killed), short_wav);
    running_request = std::async(std::launch::async, post_waiting, std::cref(running), read_file(audio / "long.wav"));
    // Each one's lock file, private folder, upload and the start of the converted file.
    ASSERT_TRUE(eventually([&] { return files_of(tmp.path(), killed.child().pid()).size() == 4; }))
        << qw::test::engine::folder_names(tmp.path()).size();
    ASSERT_TRUE(eventually([&] { return files_of(tmp.path(), running.child().pid()).size() == 4; }));
    const std::vector<std::string> killed_files = files_of(tmp.path(), killed.child().pid());
    const std::vector<std::string> running_files = files_of(tmp.path(), running.child().pid());

    killed.child().signal(SIGKILL);
    EXPECT_EQ(killed.child().wait(), 128 + SIGKILL);
    EXPECT_EQ(files_of(tmp.path(), killed.child().pid()), killed_files) << "removed before the next start";

    Server next(options);
    ASSERT_TRUE(next.listening()) << next.child().stderr_text();
    EXPECT_EQ(files_of(tmp.path(), killed.child().pid()), std::vector<std::string>{});
    EXPECT_TRUE(next.stdout_has("removed 2 files left in '" + tmp.path().string() + "' by engine process " +
                                std::to_string(killed.child().pid()) + ", which ended during a conversion\n"))
        << next.child().stdout_text();
    EXPECT_EQ(files_of(tmp.path(), running.child().pid()), running_files);
    for (const auto& [name, text] : foreign) {
        EXPECT_EQ(read_file(tmp / name), text) << name;
    }

    // The next engine converts as usual and leaves nothing but its lock file and its (empty)
    // private folder.
    httplib::MultipartFormDataItems items = {{"file", short_wav, "short.wav", "audio/wav"},
                                             {"temperature_inc", "0", "", ""},
                                             {"best_of", "1", "", ""}};
    const auto res = next.client()->Post("/inference", items);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
    const std::vector<std::string> next_files = files_of(tmp.path(), next.child().pid());
    ASSERT_EQ(next_files.size(), 2u);  // the folder's name sorts first ('-' before '.')
    EXPECT_TRUE(qw::test::engine::is_private_folder(tmp.path(), next_files[0])) << next_files[0];
    EXPECT_EQ(next_files[1], "whisper-server-" + std::to_string(next.child().pid()) + ".lock");
    EXPECT_EQ(running_request.wait_for(0s), std::future_status::timeout) << "the running engine's request ended";
}

// The stop action leaves a server alone whose accept loop has not started: an interrupt that
// comes that early does not stop it. Once the loop runs, the same action stops it.
TEST(StopAction, LeavesAServerAloneUntilItsAcceptLoopRuns) {
    httplib::Server svr;
    server_params sparams;
    sparams.port = free_port();
    configure_server(svr, sparams);
    svr.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    ASSERT_TRUE(bind_server(svr, sparams));
    const auto stop = make_stop_action(svr);

    ::testing::internal::CaptureStdout();
    stop(2);
    const std::string early_notice = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(early_notice, k_stop_notice);

    std::atomic<bool> finished{false};
    std::thread loop(server_listen_thread, std::ref(svr), std::ref(finished));
    ASSERT_TRUE(eventually([&] { return svr.is_running() || finished.load(); }));
    EXPECT_FALSE(finished.load());

    httplib::Client client("127.0.0.1", sparams.port);
    client.set_read_timeout(patience);
    auto res = client.Get("/health");
    ASSERT_TRUE(res) << "the early stop closed the listening socket";
    EXPECT_EQ(res->status, 200);

    ::testing::internal::CaptureStdout();
    stop(2);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
    loop.join();
    EXPECT_TRUE(connection_refused(sparams.port));
}

// The two stages of the interrupt handling, in a child process of their own: the first
// interrupt reaches shutdown_handler with signal 2, the second ends the process with code 1.
TEST(InterruptHandlingDeathTest, SecondInterruptEndsTheProcessWithCodeOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> seen{0};
            {
                std::lock_guard<std::mutex> lock(shutdown_handler_mutex);
                shutdown_handler = [&seen](int sig) { seen.store(sig); };
            }
            install_interrupt_handler();
            std::raise(SIGINT);
            if (!eventually([&] { return seen.load() != 0; }) || seen.load() != SIGINT) {
                std::_Exit(10);
            }
            std::raise(SIGINT);
            std::this_thread::sleep_for(patience);
            std::_Exit(11);
        },
        ::testing::ExitedWithCode(1), "Received second interrupt, terminating immediately\\.");
}

// An interrupt before main has set the stop action (or after it has cleared it) finds an empty
// shutdown_handler and changes nothing; a second one still ends the process.
TEST(InterruptHandlingDeathTest, InterruptWithoutAStopActionDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                std::lock_guard<std::mutex> lock(shutdown_handler_mutex);
                shutdown_handler = nullptr;
            }
            install_interrupt_handler();
            std::raise(SIGINT);
            std::this_thread::sleep_for(200ms);
            std::fprintf(stderr, "still running\n");
            std::raise(SIGINT);
            std::this_thread::sleep_for(patience);
            std::_Exit(11);
        },
        ::testing::ExitedWithCode(1), "still running\nReceived second interrupt");
}

}  // namespace
