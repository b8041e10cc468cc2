// The Google Drive authorization: OAuth 2.0 authorization code with PKCE
// (S256) through the user's browser and a loopback redirect, ending in a
// refresh token. Log target ferrovane_lib::oauth; codes, verifiers, tokens
// and the authorization URL's query are never logged.
#pragma once

#include "cloud/browser.hpp"
#include "cloud/callback_server.hpp"
#include "store/config.hpp"
#include "util/http.hpp"
#include "util/result.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace fv::cloud {

struct OAuthConfig {
    std::string client_id;
    std::string client_secret;
    std::string auth_url;
    std::string token_url;
    std::string redirect_uri;  // replaced by the listener's real port
    std::vector<std::string> scopes;

    // Google's endpoints and the drive.file scope, with the configuration's
    // client (read afresh) or the placeholders for absent values.
    static OAuthConfig google_drive();
    static OAuthConfig google_drive(const store::CloudCredentials& credentials);
};

// Authorizations waiting for their redirect: CSRF state -> PKCE verifier.
// One per process (owned by the application); each flow removes its own
// entry when it ends, whichever way it ends. Thread-safe.
class PendingAuths {
public:
    void insert(const std::string& state, const std::string& verifier);
    std::optional<std::string> take(const std::string& state);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_entries;
};

// What a flow needs from its surroundings; tests replace each part.
struct OAuthEnvironment {
    // The desktop's browser, owned by the application and outliving every
    // flow; none (a headless program): every flow fails to open it.
    Browser* browser = nullptr;
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    std::vector<std::uint16_t> ports = {std::begin(CALLBACK_PORTS), std::end(CALLBACK_PORTS)};
    http::ClientOptions http{};  // for the token request
};

// Runs one authorization and returns the refresh token, or one of the
// flow's error texts ("OAuth flow timed out. Please try again.", "OAuth
// error: {}", "Token exchange failed: {}", "No refresh token received", ...).
// Blocks the calling thread for at most the environment's timeout plus the
// token request (itself limited to 30 s).
Result<std::string> start_oauth_flow(std::stop_token stop, OAuthConfig config,
                                     PendingAuths& pending, const OAuthEnvironment& environment);

// The page the browser shows after a successful authorization.
extern const std::string_view SUCCESS_PAGE;

// Query parameters of a callback's request target (the text between the
// first '?' and the next one), decoded as a form: each pair split at its
// first '=', its value whole; a later name wins.
std::map<std::string, std::string> callback_parameters(std::string_view target);

// Classifies a token endpoint answer: the refresh token (or nullopt when the
// answer has none), or the failure's text ("Server returned error response",
// "Other error: ...", "Failed to parse server response").
Result<std::optional<std::string>> read_token_answer(const http::Response& answer);

}  // namespace fv::cloud
