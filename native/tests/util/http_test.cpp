/*
 * Runs the HTTP client against a local HTTPS server and compares what each side saw. Most tests
 * register handlers as routes, build a client that accepts the server's certificate, send
 * requests, and then check the answer along with the requests the server recorded. Two kinds of
 * failure are kept apart throughout: a request that got no usable answer makes send itself fail,
 * while a body that was refused or broke off leaves a successful result with its status and a
 * body_error.
 */
#include "util/http.hpp"

#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fv::http {
namespace {

using test::HttpsServer;
using test::Reply;

// Passing the server's CA file is what lets the client accept its certificate; a client created
// without it is refused in a later test.
Client trusting(const HttpsServer& server) {
    auto client = Client::create({.ca_file = server.ca_file()});
    EXPECT_TRUE(client.has_value());
    return std::move(client).value();
}

// Holds a handler until the test lets it go (stalled peers, cancellation).
class Gate {
public:
    // The flag is checked before sleeping, so a wait that starts after open returns at once.
    // Nothing resets the flag: a gate once opened stays open for later waits as well.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_open; });
    }
    // The flag changes under the mutex so that a waiter cannot miss it between its check and its
    // sleep. Notifying after the unlock spares woken threads from blocking on the mutex again.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

TEST(HttpClient, SendsMethodsHeadersAndBodiesAsGiven) {
    HttpsServer server;
    server.route("GET", "/get", [](auto&) {
        return Reply{
            200, {{"Content-Type", "application/json"}, {"X-Answer", " 42 "}}, "{\"a\":1}"};
    });
    server.route("POST", "/post", [](auto&) { return Reply{201, {}, "made"}; });
    server.route("PUT", "/put", [](auto&) { return Reply{308, {{"Range", "bytes=0-2"}}, ""}; });
    Client client = trusting(server);

    auto got = client.send(
        {}, {.url = server.url("/get?x=1"), .headers = {{"Authorization", "Bearer t"}}});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "{\"a\":1}");
    // Header names match regardless of case, and the blanks around the value " 42 " are trimmed.
    EXPECT_EQ(got->header("x-answer"), "42");
    EXPECT_EQ(got->header("content-type"), "application/json");
    EXPECT_FALSE(got->body_error);

    auto posted =
        client.send({}, {.method = Method::Post,
                         .url = server.url("/post"),
                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                         .body = "a=1&b=%2F"});
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    EXPECT_EQ(posted->status, 201);

    // The explicit length is needed because the first byte is zero; without it the string would be
    // built empty and the body test would prove nothing.
    std::string binary("\0\x01\xff", 3);
    auto put = client.send({}, {.method = Method::Put, .url = server.url("/put"), .body = binary});
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(put->status, 308);  // an answer, not a redirect to follow

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/get?x=1");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
    EXPECT_FALSE(requests[0].header("Expect"));
    EXPECT_EQ(requests[1].body, "a=1&b=%2F");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
    // "a=1&b=%2F" is 9 bytes as given, so the %2F was neither decoded nor escaped a second time.
    EXPECT_EQ(requests[1].header("Content-Length"), "9");
    EXPECT_EQ(requests[2].method, "PUT");
    EXPECT_EQ(requests[2].body, binary);
}

TEST(HttpClient, ErrorStatusesAndRedirectsAreAnswers) {
    HttpsServer server;
    server.route("GET", "/missing", [](auto&) { return Reply{404, {}, "nothing here"}; });
    server.route("GET", "/moved", [&](auto&) {
        return Reply{302, {{"Location", "/missing"}}, ""};
    });
    Client client = trusting(server);
    auto missing = client.send({}, {.url = server.url("/missing")});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "nothing here");
    auto moved = client.send({}, {.url = server.url("/moved")});
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, 302);
    // One request for each send. Following the 302 to /missing would have added a third.
    EXPECT_EQ(server.request_count(), 2u);
}

// Each case creates its client without trouble and fails only in send. The server's count must
// stay at 0, because a certificate is checked during the TLS handshake, before any request is
// sent, and the other cases must be turned down before that.
TEST(HttpClient, RefusesWhatItMustNotSend) {
    HttpsServer server;
    struct Case {
        const char* name;
        ClientOptions options;
        Request request;
    };
    std::vector<Case> cases;
    cases.push_back({"untrusted certificate", {}, {.url = server.url("/x")}});
    cases.push_back({"plain http",
                     {.ca_file = server.ca_file()},
                     {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x"}});
    cases.push_back({"other scheme", {.ca_file = server.ca_file()}, {.url = "file:///etc/passwd"}});
    // A line break inside a value would end the header and let the rest pass as a second one, X-B.
    cases.push_back({"header injection",
                     {.ca_file = server.ca_file()},
                     {.url = server.url("/x"), .headers = {{"X-A", "1\r\nX-B: 2"}}}});
    cases.push_back({"host name not in certificate",
                     {.ca_file = server.ca_file()},
                     {.url = "https://127.0.0.2:" + std::to_string(server.port()) + "/x"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Client::create(c.options);
        ASSERT_TRUE(client.has_value());
        auto got = client->send({}, c.request);
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().message.empty());
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, UnreachablePeerIsAnErrorWithCurlsText) {
    HttpsServer server;
    std::string url = server.url("/x");
    std::uint16_t port = server.port();
    Client client = trusting(server);
    {
        // Take the port away: nothing listens there any more.
        HttpsServer gone;
        url = gone.url("/x");
        port = gone.port();
    }
    auto got = client.send({}, {.url = url});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::Io);
    EXPECT_NE(got.error().message.find("Couldn't connect to server"), std::string::npos)
        << got.error().message;
    // The message has to name the port as well as curl's reason, so that a reader can tell which
    // peer failed.
    EXPECT_NE(got.error().message.find(std::to_string(port)), std::string::npos);
}

TEST(HttpClient, BodyThatCannotBeReadWholeKeepsStatus) {
    HttpsServer server;
    server.route("GET", "/huge", [](auto&) {
        return Reply{200, {{"Content-Type", "application/json"}}, std::string(10'000'000, 'x')};
    });
    // The body has 7 bytes against the 1000 given as the last value, so the client must report it
    // as incomplete.
    server.route("GET", "/cut", [](auto&) { return Reply{200, {}, "partial", std::size_t{1000}}; });
    Client client = trusting(server);

    // The limit is 1024 * 1024 = 1048576 bytes and the answer has 10000000. Going over it does not
    // fail the send: the status stays readable and the reason is put in body_error.
    auto huge = client.send({}, {.url = server.url("/huge"), .max_body = 1024 * 1024});
    ASSERT_TRUE(huge.has_value()) << huge.error().message;
    EXPECT_EQ(huge->status, 200);
    ASSERT_TRUE(huge->body_error);
    EXPECT_EQ(*huge->body_error, "Answer body larger than 1048576 bytes");

    auto cut = client.send({}, {.url = server.url("/cut")});
    ASSERT_TRUE(cut.has_value()) << cut.error().message;
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(cut->body_error);
}

TEST(HttpClient, StreamsRequestBodyAndAnswerToAFileWithProgress) {
    HttpsServer server;
    // The 17 extra bytes keep the size, 3145745, from being a multiple of a power-of-two buffer,
    // so the last piece is a partial one.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, a length that does not line up with power-of-two
    // blocks, so a block lost, doubled or swapped changes the contents.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 % 251);
    server.route("PUT", "/up", [](auto&) { return Reply{200, {}, ""}; });
    server.route("GET", "/down", [&](auto&) { return Reply{200, {}, payload}; });
    Client client = trusting(server);

    std::size_t offset = 0;
    // Copies as much as fits and returns the count, with offset remembering the position between
    // calls. Given 1 MiB buffers it would return 1048576 three times and then 17. It refers to
    // payload and offset in this scope, so both must outlive the send.
    StreamBody stream{payload.size(), [&](std::span<char> out) -> Result<std::size_t> {
                          std::size_t n = std::min(out.size(), payload.size() - offset);
                          std::copy_n(payload.data() + offset, n, out.data());
                          offset += n;
                          return n;
                      }};
    auto up = client.send({}, {.method = Method::Put, .url = server.url("/up"), .stream = stream});
    ASSERT_TRUE(up.has_value()) << up.error().message;
    EXPECT_EQ(server.requests().at(0).body, payload);

    test::TempDir dir;
    auto path = dir / "download";
    // The test owns this descriptor: it stays open for the whole send, since the sink writes to
    // it, and is closed before the file is read back.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::uint64_t last_seen = 0;
    auto down =
        client.send({}, {.url = server.url("/down"),
                         .sink = write_to_fd(fd),
                         .on_progress = [&](const Progress& p) { last_seen = p.downloaded; }});
    ::close(fd);
    ASSERT_TRUE(down.has_value()) << down.error().message;
    EXPECT_FALSE(down->body_error);
    // With a sink the bytes go there alone, and the body in the answer stays empty.
    EXPECT_TRUE(down->body.empty());
    EXPECT_EQ(test::read_file(path), payload);
    EXPECT_EQ(last_seen, payload.size());
}

// The declared size is 100 bytes in both cases. Returning 0 before that many were supplied counts
// as a failure, not as a shorter body, and an error from the callback comes back with its own
// text.
TEST(HttpClient, StreamThatEndsEarlyOrFailsIsAnError) {
    HttpsServer server;
    server.route("PUT", "/up", [](auto&) { return Reply{200, {}, ""}; });
    Client client = trusting(server);
    struct Case {
        const char* name;
        std::function<Result<std::size_t>(std::span<char>)> read;
        const char* message;
    };
    std::vector<Case> cases = {
        {"ends early", [](std::span<char>) -> Result<std::size_t> { return std::size_t{0}; },
         "Request body ended before its declared size"},
        {"read fails",
         [](std::span<char>) -> Result<std::size_t> {
             return make_error("disk gone", ErrorKind::Io);
         },
         "disk gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = client.send(
            {},
            {.method = Method::Put, .url = server.url("/up"), .stream = StreamBody{100, c.read}});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST(HttpClient, StopAndTimeLimitEndAStalledRequest) {
    HttpsServer server;
    // The handler opens "arrived" to tell that a request has reached it, then waits at "gate" so
    // that no answer comes while the client is being tested.
    Gate gate, arrived;
    server.route("GET", "/stall", [&](auto&) {
        arrived.open();
        gate.wait();
        return Reply{200, {}, "late"};
    });
    Client client = trusting(server);

    std::stop_source stopped;
    // The stop is already requested before the send, which must then end as Cancelled and not run
    // into the stalled handler.
    stopped.request_stop();
    auto before = client.send(stopped.get_token(), {.url = server.url("/stall")});
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().kind, ErrorKind::Cancelled);

    auto timed = client.send(
        {}, {.url = server.url("/stall"), .total_timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(timed.has_value());
    EXPECT_NE(timed.error().message.find("Timeout was reached"), std::string::npos)
        << timed.error().message;

    std::stop_source source;
    // The stop has to come from another thread because send blocks this one. Waiting for "arrived"
    // holds it back until a request has reached the handler.
    std::jthread stopper([&] {
        arrived.wait();
        source.request_stop();
    });
    auto cancelled = client.send(source.get_token(), {.url = server.url("/stall")});
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(cancelled.error().message, "Request cancelled");
    // Lets the held handlers return; without this they would wait for good.
    gate.open();
}

// The head check must run once per send, even when a redirect is followed: the 302 is passed over,
// and the status it sees is that of the answer at the end.
TEST(HttpClient, HeadCheckSeesTheFinalAnswerBeforeItsBody) {
    HttpsServer server;
    const std::string big(100 * 1024, 'x');
    server.route("GET", "/moved", [&](auto&) {
        return Reply{302, {{"Location", server.url("/file")}}, "moved"};
    });
    server.route("GET", "/file", [&](auto&) { return Reply{200, {{"X-Kind", "file"}}, big}; });
    server.route("GET", "/chunked", [&](auto&) {
        Reply reply{200, {}, big};
        // A chunked answer carries no Content-Length, so the head check is expected to find none
        // although the full body arrives.
        reply.chunked = true;
        return reply;
    });
    server.route("GET", "/missing", [](auto&) { return Reply{404, {}, "error page"}; });
    Client client = trusting(server);

    struct Case {
        const char* path;
        bool refuse;
        int status;
        // Content-Length as the head check sees it. For /missing it is "10", the length of "error
        // page", so the length is known even though that body is then refused.
        std::optional<std::string> length;
        std::size_t delivered;
    };
    const Case cases[] = {
        {"/moved", false, 200, std::to_string(big.size()), big.size()},
        {"/chunked", false, 200, std::nullopt, big.size()},
        {"/missing", true, 404, "10", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int heads = 0;
        int seen_status = 0;
        std::optional<std::string> seen_length;
        std::size_t delivered = 0;
        Request request{.url = server.url(c.path), .redirects = Redirects::Follow};
        request.on_head = [&](const Response& head) -> Result<void> {
            ++heads;
            // Nothing may have reached the sink yet, neither from the final body nor from the
            // "moved" text of the redirect.
            EXPECT_EQ(delivered, 0u);
            seen_status = head.status;
            if (auto length = head.header("Content-Length")) seen_length = std::string(*length);
            // Returning an error here keeps the body from the sink. The send still succeeds, and
            // this text turns up in body_error.
            if (c.refuse) return make_error("refused: " + std::to_string(head.status));
            return ok();
        };
        request.sink = [&](std::string_view chunk) -> Result<void> {
            delivered += chunk.size();
            return ok();
        };
        auto got = client.send({}, request);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(heads, 1);
        EXPECT_EQ(seen_status, c.status);
        EXPECT_EQ(seen_length, c.length);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(got->body_error.has_value(), c.refuse);
        if (c.refuse) {
            EXPECT_EQ(*got->body_error, "refused: 404");
        }
    }
}

// The two encodings differ in three places: a space becomes + in a form but %20 in a URL, ~ is
// escaped only in a form, and * only in a URL. Other bytes outside the plain set are escaped one
// by one, so the two-byte é gives %C3%A9.
TEST(HttpEncoding, FormUrlAndStatusTexts) {
    struct Case {
        std::string_view in, form, url;
    };
    const Case cases[] = {
        {"abcXYZ019", "abcXYZ019", "abcXYZ019"},
        {"a b", "a+b", "a%20b"},
        {"-._~*", "-._%7E*", "-._~%2A"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc%3Dd%26e"},
        {"'\\\n", "%27%5C%0A", "%27%5C%0A"},
        {"\xc3\xa9", "%C3%A9", "%C3%A9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(form_encode(c.in), c.form);
        EXPECT_EQ(url_encode(c.in), c.url);
    }
    // Values are encoded before joining, so "id 1" becomes id+1, while the = and & between the
    // fields stay as they are.
    EXPECT_EQ(form_body({{"client_id", "id 1"}, {"grant_type", "refresh_token"}}),
              "client_id=id+1&grant_type=refresh_token");
    EXPECT_EQ(status_text(400), "400 Bad Request");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
    // Codes are padded to three digits, so 99 is shown as 099.
    EXPECT_EQ(status_text(99), "099 <unknown status code>");
}

}  // namespace
}  // namespace fv::http
