#include "cloud/oauth.hpp"

#include "support/captured_log.hpp"
#include "support/https_server.hpp"
#include "support/loopback_get.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace fv::cloud {
namespace {

using test::HttpsServer;
using test::PlainAnswer;
using test::Reply;

std::string base64url_sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[128];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    std::string out(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    return out;
}

// Plays the user's browser: takes the authorization URL and follows it with
// the requests a test scripts, from its own thread.
class FakeBrowser final : public Browser {
public:
    // `visit` gets the authorization URL's parameters and the callback port,
    // and returns the answers it received.
    using Visit = std::function<std::vector<PlainAnswer>(std::map<std::string, std::string>&,
                                                         std::uint16_t port)>;
    explicit FakeBrowser(Visit visit) : m_visit(std::move(visit)) {}
    ~FakeBrowser() override {
        if (m_thread.joinable()) m_thread.join();
    }

    Result<void> open(const std::string& url) override {
        m_url = url;
        auto parameters = callback_parameters(url);
        std::string redirect = parameters["redirect_uri"];
        auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
        m_thread = std::thread(
            [this, parameters, port]() mutable { m_answers.set_value(m_visit(parameters, port)); });
        return ok();
    }
    std::vector<PlainAnswer> answers() { return m_answers.get_future().get(); }
    const std::string& url() const { return m_url; }

private:
    Visit m_visit;
    std::string m_url;
    std::thread m_thread;
    std::promise<std::vector<PlainAnswer>> m_answers;
};

PlainAnswer get(std::uint16_t port, const std::string& target) {
    auto answer = test::loopback_get(port, target);
    return answer.value_or(PlainAnswer{-1, "", ""});
}

class OAuthFlow : public ::testing::Test {
protected:
    OAuthFlow() {
        token_server.route("POST", "/token",
                           [this](const test::RecordedRequest&) { return token_reply; });
    }
    OAuthConfig config() {
        OAuthConfig c = OAuthConfig::google_drive(store::CloudCredentials{"my id", "my:secret"});
        c.token_url = token_server.url("/token");
        return c;
    }
    OAuthEnvironment environment(FakeBrowser& browser) {
        return {.browser = &browser,
                .timeout = std::chrono::seconds(20),
                .ports = {0},
                .http = {.ca_file = token_server.ca_file()}};
    }

    HttpsServer token_server;
    Reply token_reply{200,
                      {{"Content-Type", "application/json"}},
                      R"({"access_token":"ya29.a","token_type":"Bearer","expires_in":3599,)"
                      R"("refresh_token":"1//refresh"})"};
    PendingAuths pending;
};

TEST_F(OAuthFlow, ConnectsThroughTheBrowserAndExchangesTheCode) {
    FakeBrowser browser([](auto& p, std::uint16_t port) {
        return std::vector{get(port, "/favicon.ico"),
                           get(port, "/callback?code=4%2Fabc+d&state=" + p["state"] + "&scope=x"),
                           get(port, "/callback?code=again&state=" + p["state"])};
    });
    test::CapturedLog log;
    auto token = start_oauth_flow({}, config(), pending, environment(browser));
    ASSERT_TRUE(token.has_value()) << token.error().message;
    EXPECT_EQ(*token, "1//refresh");

    auto answers = browser.answers();
    EXPECT_EQ(answers[0].status, 500);
    EXPECT_EQ(answers[0].body, "");
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_NE(answers[1].head.find("content-type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_EQ(answers[1].body, SUCCESS_PAGE);
    EXPECT_EQ(SUCCESS_PAGE.size(), 1116u);
    EXPECT_EQ(answers[2].status, -1);  // nothing answers on the port any more
    EXPECT_EQ(pending.size(), 0u);

    // The authorization URL, parameter by parameter and in order.
    const std::string& url = browser.url();
    ASSERT_TRUE(
        url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?response_type=code"
                        "&client_id=my+id&state="))
        << url;
    auto p = callback_parameters(url);
    EXPECT_EQ(p["state"].size(), 22u);
    EXPECT_EQ(p["code_challenge_method"], "S256");
    EXPECT_EQ(p["scope"], "https://www.googleapis.com/auth/drive.file");
    EXPECT_EQ(p["access_type"], "offline");
    EXPECT_EQ(p["prompt"], "consent");
    EXPECT_TRUE(url.ends_with("&access_type=offline&prompt=consent"));
    std::string redirect = p["redirect_uri"];
    EXPECT_TRUE(redirect.starts_with("http://localhost:") && redirect.ends_with("/callback"));

    // One token request: Basic client authentication, the decoded code, the
    // verifier behind the challenge, the same redirect URI.
    auto requests = token_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.header("Authorization"), "Basic bXkraWQ6bXklM0FzZWNyZXQ=");  // my+id:my%3Asecret
    auto form = callback_parameters("?" + sent.body);
    EXPECT_TRUE(
        sent.body.starts_with("grant_type=authorization_code&code=4%2Fabc+d&code_verifier="));
    EXPECT_EQ(form["code"], "4/abc d");
    EXPECT_EQ(form["code_verifier"].size(), 43u);
    EXPECT_EQ(base64url_sha256(form["code_verifier"]), p["code_challenge"]);
    EXPECT_EQ(form["redirect_uri"], redirect);

    // The log shows where the browser went, never what the flow exchanged.
    EXPECT_TRUE(
        log.has_line_starting("Opening browser for authorization "
                              "url=https://accounts.google.com/o/oauth2/v2/auth port="));
    for (const std::string& line : log.lines()) {
        SCOPED_TRACE(line);
        for (const std::string& secret :
             {std::string("1//refresh"), std::string("ya29"), std::string("4/abc"),
              std::string("4%2Fabc"), std::string("my:secret"), form["code_verifier"], p["state"],
              p["code_challenge"]})
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
}

TEST_F(OAuthFlow, AcceptsOnlyItsOwnState) {
    pending.insert("another-flow", "its-verifier");
    FakeBrowser browser([](auto& p, std::uint16_t port) {
        return std::vector{get(port, "/callback?code=c&state=another-flow"),
                           get(port, "/callback?code=c&state=" + p["state"] + "x"),
                           get(port, "/callback?code=c&state=" + p["state"] + "=x"),
                           get(port, "/callback?code=c=d&state=" + p["state"] + "&error=ignored")};
    });
    auto token = start_oauth_flow({}, config(), pending, environment(browser));
    ASSERT_TRUE(token.has_value()) << token.error().message;
    auto answers = browser.answers();
    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(answers[i].body, "Invalid state parameter");
        EXPECT_NE(answers[i].head.find("content-type: text/plain; charset=UTF-8"),
                  std::string::npos);
    }
    EXPECT_EQ(answers[3].body, SUCCESS_PAGE);
    // The code is exchanged whole, "=" included.
    auto requests = token_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(callback_parameters("?" + requests[0].body)["code"], "c=d");
    EXPECT_EQ(pending.take("another-flow"), "its-verifier");  // the other flow's entry stays
    EXPECT_EQ(pending.size(), 0u);
}

TEST_F(OAuthFlow, EndingsAndWhatTheBrowserSees) {
    struct Case {
        const char* name;
        FakeBrowser::Visit visit;
        std::optional<Reply> token_reply;
        std::string result;
        int browser_status;
        std::string browser_body;
    };
    const std::vector<Case> cases = {
        {"denied, with a control character in the value",
         [](auto&, std::uint16_t port) {
             return std::vector{get(port, "/callback?error=access_denied%01%0A&error=x%ZZ")};
         },
         std::nullopt, "OAuth error: x%ZZ", 200, "Authorization failed: x%ZZ"},
        {"denied",
         [](auto&, std::uint16_t port) {
             return std::vector{get(port, "/callback?error=access_denied%0A")};
         },
         std::nullopt, "OAuth error: access_denied\n", 200,
         "Authorization failed: access_denied\n"},
        {"token endpoint refuses",
         [](auto& p, std::uint16_t port) {
             return std::vector{get(port, "/callback?code=c&state=" + p["state"])};
         },
         Reply{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"},
         "Token exchange failed: Server returned error response", 200,
         "Authorization failed: Server returned error response"},
        {"no refresh token",
         [](auto& p, std::uint16_t port) {
             return std::vector{get(port, "/callback?code=c&state=" + p["state"])};
         },
         Reply{200,
               {{"Content-Type", "application/json"}},
               R"({"access_token":"a","token_type":"Bearer"})"},
         "No refresh token received", 500, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.token_reply) token_reply = *c.token_reply;
        FakeBrowser browser(c.visit);
        test::CapturedLog log;
        auto token = start_oauth_flow({}, config(), pending, environment(browser));
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("invalid_grant"), std::string::npos) << line;
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().message, c.result);
        auto answers = browser.answers();
        EXPECT_EQ(answers.back().status, c.browser_status);
        EXPECT_EQ(answers.back().body, c.browser_body);
        EXPECT_EQ(pending.size(), 0u);
    }
}

TEST_F(OAuthFlow, TimesOutAndFailsBeforeWaiting) {
    FakeBrowser idle([](auto&, std::uint16_t) { return std::vector<PlainAnswer>{}; });
    OAuthEnvironment quick = environment(idle);
    quick.timeout = std::chrono::milliseconds(300);
    auto timed_out = start_oauth_flow({}, config(), pending, quick);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().message, "OAuth flow timed out. Please try again.");
    EXPECT_EQ(pending.size(), 0u);

    struct Refusing final : Browser {
        Result<void> open(const std::string&) override {
            return make_error("No application is registered as handling this file");
        }
    } refusing;
    OAuthEnvironment refused = quick;
    refused.browser = &refusing;
    OAuthEnvironment headless = quick;
    headless.browser = nullptr;
    for (const auto& [environment, text] :
         {std::pair{&refused, "No application is registered as handling this file"},
          std::pair{&headless, "no web browser is available"}}) {
        SCOPED_TRACE(text);
        auto failed = start_oauth_flow({}, config(), pending, *environment);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, std::string("Failed to open browser: ") + text);
        EXPECT_EQ(pending.size(), 0u);
    }

    OAuthConfig bad = config();
    bad.token_url = "token";
    auto invalid = start_oauth_flow({}, bad, pending, quick);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message, "Invalid token URL: relative URL without a base");
}

TEST(CallbackServer, FallsBackToTheNextFreePortAndSharesNone) {
    auto first = CallbackServer::bind(0);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto second = CallbackServer::bind(0);
    ASSERT_TRUE(second.has_value());
    std::uint16_t taken = first->port(), also_taken = second->port();

    // Even a socket that asks to share the port cannot bind it.
    int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(taken);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(intruder);

    std::vector<std::uint16_t> ports = {taken, 0};
    auto fallback = start_callback_server(ports);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_NE(fallback->port(), taken);

    std::vector<std::uint16_t> all_taken = {taken, also_taken};
    auto none = start_callback_server(all_taken);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "Failed to start OAuth callback server on any port ([" +
                                        std::to_string(taken) + ", " + std::to_string(also_taken) +
                                        "])");
}

TEST(OAuthSettings, GoogleDriveValues) {
    struct Case {
        const char* name;
        store::CloudCredentials credentials;
        std::string id, secret;
    };
    const Case cases[] = {
        {"nothing configured",
         {},
         "YOUR_GOOGLE_CLIENT_ID.apps.googleusercontent.com",
         "YOUR_GOOGLE_CLIENT_SECRET"},
        {"secret only",
         {std::nullopt, "s"},
         "YOUR_GOOGLE_CLIENT_ID.apps.googleusercontent.com",
         "s"},
        {"empty texts stay empty", {"", ""}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthConfig config = OAuthConfig::google_drive(c.credentials);
        EXPECT_EQ(config.client_id, c.id);
        EXPECT_EQ(config.client_secret, c.secret);
        EXPECT_EQ(config.auth_url.size(), 44u);
        EXPECT_EQ(config.token_url.size(), 35u);
        EXPECT_EQ(config.redirect_uri, "http://localhost:8888/callback");
        ASSERT_EQ(config.scopes.size(), 1u);
        EXPECT_EQ(config.scopes[0].size(), 42u);
    }
}

TEST(OAuthCallback, ParametersAreSplitAndDecodedAsAForm) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* target;
        Map expected;
    };
    const Case cases[] = {
        {"/favicon.ico", {}},
        {"/callback?code=a%2Fb&state=s", {{"code", "a/b"}, {"state", "s"}}},
        {"/callback?novalue&x=1=2&x=3", {{"x", "3"}}},
        {"/callback?a=1=2&b==", {{"a", "1=2"}, {"b", "="}}},
        {"/callback?=v", {{"", "v"}}},
        {"/callback?a=1?b=2", {{"a", "1"}}},
        {"/callback?a=x+y%20z", {{"a", "x y z"}}},
        {"/callback?a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
        {"/callback?a=%FF", {{"a", "\xEF\xBF\xBD"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(callback_parameters(c.target), c.expected);
    }
}

TEST(OAuthTokenAnswer, Classification) {
    struct Case {
        const char* name;
        http::Response answer;
        std::string expected;  // "" for a refresh token "r"
    };
    auto answer = [](int status, std::optional<std::string> type, std::string body) {
        http::Response r;
        r.status = status;
        if (type) r.headers.push_back({"Content-Type", *type});
        r.body = std::move(body);
        return r;
    };
    const std::string good = R"({"access_token":"a","token_type":"Bearer","refresh_token":"r"})";
    const std::vector<Case> cases = {
        {"success", answer(200, "application/json; charset=utf-8", good), ""},
        {"success without a content type", answer(200, std::nullopt, good), ""},
        {"content type in capitals", answer(200, "Application/JSON", good), ""},
        {"error object", answer(400, "application/json", R"({"error":"invalid_grant"})"),
         "Server returned error response"},
        {"empty error", answer(401, std::nullopt, ""),
         "Other error: Server returned empty error response"},
        {"error that is not an error object", answer(500, "text/html", "<html>"),
         "Failed to parse server response"},
        {"wrong content type", answer(200, "text/html", good),
         "Other error: Unexpected response Content-Type: \"text/html\", should be "
         "`application/json`"},
        {"empty body", answer(200, "application/json", ""),
         "Other error: Server returned empty response body"},
        {"not JSON", answer(200, "application/json", "{"), "Failed to parse server response"},
        {"no token type", answer(200, "application/json", R"({"access_token":"a"})"),
         "Failed to parse server response"},
        {"201 is not a success", answer(201, "application/json", good),
         "Failed to parse server response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_token_answer(c.answer);
        if (c.expected.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, "r");
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message, c.expected);
        }
    }
}

}  // namespace
}  // namespace fv::cloud
