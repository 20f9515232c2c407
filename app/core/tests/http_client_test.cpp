#include "core/http/http_client.h"

#include <gtest/gtest.h>

#include "local_servers.h"
#include "test_support.h"

#include <thread>

namespace {

using namespace std::chrono_literals;
using qw::test::LocalHttpServer;
using qw::test::RawHttpServer;

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheAnswer)
{
    std::string seen_body;
    std::string seen_key;
    std::string seen_type;
    LocalHttpServer server([&](httplib::Server& s) {
        s.Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
            seen_body = request.body;
            seen_key = request.get_header_value("x-api-key");
            seen_type = request.get_header_value("Content-Type");
            response.set_content("{\"ok\":true}", "application/json");
        });
    });
    const std::string body(3 << 20, 'b');
    qw::http::Request request;
    request.method = qw::http::Method::Post;
    request.url = server.url("/echo");
    request.headers = {{"x-api-key", "k-123"}, {"Content-Type", "text/plain"}};
    request.body = body;
    request.timeouts.total = 10s;
    auto response = qw::http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "{\"ok\":true}");
    EXPECT_EQ(seen_body, body);
    EXPECT_EQ(seen_key, "k-123");
    EXPECT_EQ(seen_type, "text/plain");
    ASSERT_NE(qw::http::find_header(response->headers, "content-type"), nullptr);
    EXPECT_EQ(*qw::http::find_header(response->headers, "content-type"), "application/json");
}

TEST(HttpClient, LargeBodyIsSentWithoutWaitingFor100Continue)
{
    std::string head;
    std::size_t received = 0;
    RawHttpServer server([&](int socket, std::string& request_head) {
        received = RawHttpServer::read_body(socket, request_head).size();
        head = request_head;
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string body(3 << 20, 'b');  // large enough that a client would ask for "100 Continue"
    qw::http::Request request;
    request.method = qw::http::Method::Post;
    request.url = server.url("/inference");
    request.body = body;
    request.timeouts.total = 20s;
    auto response = qw::http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(received, body.size());
    std::string lower = head;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("expect:"), std::string::npos) << head;
}

struct ErrorCase {
    const char* name;
    int status;
};

class HttpClientStatus : public testing::TestWithParam<ErrorCase> {};

TEST_P(HttpClientStatus, ErrorNamesAddressAndCodeButNoHeaderValue)
{
    const int status = GetParam().status;
    LocalHttpServer server([&](httplib::Server& s) {
        s.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content("{\"error\":\"body that must not be read\"}", "application/json");
        });
    });
    qw::http::Request request;
    request.method = qw::http::Method::Post;
    request.url = server.url("/v1/messages");
    request.headers = {{"x-api-key", "sk-secret-value"}};
    request.body = "{}";
    request.timeouts.total = 10s;
    auto response = qw::http::send(request);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find(std::to_string(status)), std::string::npos) << response.error();
    EXPECT_NE(response.error().find(server.url("/v1/messages")), std::string::npos) << response.error();
    EXPECT_EQ(response.error().find("sk-secret-value"), std::string::npos);
    EXPECT_EQ(response.error().find("must not be read"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpClientStatus,
                         testing::Values(ErrorCase{"BadRequest", 400}, ErrorCase{"Unauthorized", 401},
                                         ErrorCase{"NotFound", 404}, ErrorCase{"ServerError", 500},
                                         ErrorCase{"Overloaded", 529}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, RefusedConnectionNamesTheAddress)
{
    const int port = qw::test::free_port();
    qw::http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.timeouts.total = 2s;
    auto response = qw::http::send(request);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find(request.url), std::string::npos) << response.error();
}

TEST(HttpClient, AddressShownWithoutUserAndPassword)
{
    const int port = qw::test::free_port();
    qw::http::Request request;
    request.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/model.bin";
    request.timeouts.total = 2s;
    auto response = qw::http::send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().find("hunter2"), std::string::npos) << response.error();
    EXPECT_NE(response.error().find("127.0.0.1:" + std::to_string(port) + "/model.bin"), std::string::npos);
}

TEST(HttpClient, HeaderValueThatWouldSplitTheRequestIsRefusedUnshown)
{
    int requests = 0;
    LocalHttpServer server([&](httplib::Server& s) {
        s.Post("/", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.set_content("ok", "text/plain");
        });
    });
    qw::http::Request request;
    request.method = qw::http::Method::Post;
    request.url = server.url("/");
    request.headers = {{"x-api-key", "abc\r\nX-Injected: yes"}};
    request.timeouts.total = 5s;
    auto response = qw::http::send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().find("Injected"), std::string::npos) << response.error();
    EXPECT_NE(response.error().find("x-api-key"), std::string::npos) << response.error();
    EXPECT_EQ(requests, 0);
}

TEST(HttpClient, OverallTimeoutEndsASlowAnswer)
{
    LocalHttpServer server([&](httplib::Server& s) {
        s.Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(3s);
            response.set_content("late", "text/plain");
        });
    });
    qw::http::Request request;
    request.url = server.url("/slow");
    request.timeouts.total = 500ms;
    auto start = std::chrono::steady_clock::now();
    auto response = qw::http::send(request);
    ASSERT_FALSE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms) << "the answer came after 3 s";
    EXPECT_NE(response.error().find(request.url), std::string::npos) << response.error();
}

TEST(HttpClient, ReadTimeoutEndsAStalledBodyButNotASlowSteadyOne)
{
    RawHttpServer stalled([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
        std::this_thread::sleep_for(3s);
    });
    qw::http::Request request;
    request.url = stalled.url("/model");
    request.timeouts.read = 1s;
    auto response = qw::http::stream(request, {}, 1 << 20);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().find("1 s"), std::string::npos) << response.error();

    // Data every 400 ms keeps a 1 s read time-out from firing although the whole takes 2 s.
    RawHttpServer steady([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(400ms);
            RawHttpServer::write_all(socket, "x");
        }
    });
    request.url = steady.url("/model");
    std::string received;
    qw::http::StreamCallbacks callbacks;
    callbacks.on_body = [&](std::span<const char> bytes) -> std::expected<void, std::string> {
        received.append(bytes.data(), bytes.size());
        return {};
    };
    auto slow = qw::http::stream(request, callbacks, 1 << 20);
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(received, "xxxxx");
}

TEST(HttpClient, StreamGivesHeadFirstThenPiecesNoLargerThanTheBuffer)
{
    RawHttpServer server([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\nX-Thing: 1\r\n\r\n");
        RawHttpServer::write_zeros(socket, 3'000'000);
    });
    qw::http::Request request;
    request.url = server.url("/model");
    std::vector<std::string> events;
    std::size_t largest = 0;
    std::size_t total = 0;
    qw::http::StreamCallbacks callbacks;
    callbacks.on_head = [&](long status, const std::vector<qw::http::Header>& headers) -> std::expected<void, std::string> {
        events.push_back("head " + std::to_string(status));
        EXPECT_NE(qw::http::find_header(headers, "x-thing"), nullptr);
        EXPECT_EQ(total, 0u);
        return {};
    };
    callbacks.on_body = [&](std::span<const char> bytes) -> std::expected<void, std::string> {
        largest = std::max(largest, bytes.size());
        total += bytes.size();
        return {};
    };
    auto result = qw::http::stream(request, callbacks, 1 << 20);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(events, std::vector<std::string>{"head 200"});
    EXPECT_EQ(total, 3'000'000u);
    EXPECT_LE(largest, std::size_t{1} << 20);
}

TEST(HttpClient, CallbackErrorEndsTheExchangeUnchanged)
{
    RawHttpServer server([](int socket, std::string&) {
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n");
        RawHttpServer::write_zeros(socket, 2'000'000);
    });
    qw::http::Request request;
    request.url = server.url("/model");
    qw::http::StreamCallbacks callbacks;
    callbacks.on_body = [&](std::span<const char>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Datenträger voll"));
    };
    auto result = qw::http::stream(request, callbacks, 1 << 20);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Datenträger voll");
}

TEST(HttpClient, RedirectsFollowedUpToTheLimit)
{
    LocalHttpServer server([&](httplib::Server& s) {
        s.Get(R"(/hop/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
            int hop = std::stoi(request.matches[1]);
            if (hop == 0) {
                response.set_content("arrived", "text/plain");
                return;
            }
            response.set_redirect("/hop/" + std::to_string(hop - 1));
        });
    });
    qw::http::Request request;
    request.timeouts.total = 10s;
    request.max_redirects = 5;
    request.url = server.url("/hop/5");
    auto followed = qw::http::send(request);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->body, "arrived");

    request.url = server.url("/hop/6");
    auto too_many = qw::http::send(request);
    ASSERT_FALSE(too_many);
    EXPECT_NE(too_many.error().find(request.url), std::string::npos) << too_many.error();

    request.max_redirects = 0;
    request.url = server.url("/hop/1");
    auto not_followed = qw::http::send(request);
    ASSERT_TRUE(not_followed) << not_followed.error();
    EXPECT_EQ(not_followed->status, 302);
}

TEST(HttpClient, ReadingToTheConnectionEndIgnoresAMalformedLength)
{
    RawHttpServer server([](int socket, std::string& head) {
        EXPECT_NE(head.find("Connection: close"), std::string::npos);
        RawHttpServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 6e8\r\n\r\n");
        RawHttpServer::write_zeros(socket, 100'000);
    });
    qw::http::Request request;
    request.url = server.url("/model");
    request.body_end = qw::http::BodyEnd::Connection;
    std::size_t total = 0;
    std::string announced;
    qw::http::StreamCallbacks callbacks;
    callbacks.on_head = [&](long, const std::vector<qw::http::Header>& headers) -> std::expected<void, std::string> {
        announced = *qw::http::find_header(headers, "Content-Length");
        return {};
    };
    callbacks.on_body = [&](std::span<const char> bytes) -> std::expected<void, std::string> {
        total += bytes.size();
        return {};
    };
    auto result = qw::http::stream(request, callbacks, 1 << 20);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(announced, "6e8");
    EXPECT_EQ(total, 100'000u);
}

}  // namespace
