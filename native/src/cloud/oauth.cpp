/*
 * Runs one Google Drive authorization from opening the browser to holding a refresh token, and
 * interprets the answers it gets. start_oauth_flow binds a loopback listener, builds an
 * authorization URL around a fresh state and verifier, then loops over incoming requests until one
 * ends the flow or the deadline passes. A request with the right state leads through exchange_code
 * to read_token_answer, whose result decides what the browser tab and the caller are told.
 * PendingAuths is the state shared between flows: a mutex guards it, and each flow touches just
 * its own entry through PendingEntry.
 */
#include "cloud/oauth.hpp"

#include "cloud/drive.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace fv::cloud {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::oauth";
constexpr std::chrono::seconds TOKEN_TIMEOUT{30};
constexpr std::string_view TEXT_PLAIN = "text/plain; charset=UTF-8";

// Base64 through OpenSSL; the url_safe form drops the padding and swaps '+' and '/' for '-' and
// '_', so the text needs no escaping in a query. The input length must fit in an int.
std::string base64(std::string_view data, bool url_safe) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes after the text. 16 bytes give 4 * 6 + 1 = 25; the call returns 24,
    // and the resize below drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    if (url_safe) {
        while (!out.empty() && out.back() == '=') out.pop_back();
        for (char& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    }
    return out;
}

// Turns random bytes into unpadded URL-safe text: 32 bytes become 43 characters, 16 bytes become
// 22.
std::string random_url_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()));
    return base64(raw, true);
}

// Returns the raw 32-byte digest, not hex: the S256 challenge is the base64url form of these
// bytes, so a hex string here would make the verifier fail to match.
std::string sha256(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest.data()), length);
}

// Compares in a time that does not depend on where the bytes differ. The length test comes first
// because CRYPTO_memcmp reads a.size() bytes from both sides.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Value of one hex digit in either case, or -1 for anything else, which form_decode uses to tell a
// real escape from a stray '%'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding; a '%' without two hex digits
// stays as it is. The bytes are read as UTF-8, invalid sequences replaced.
std::string form_decode(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a '/'. The loop's own ++i steps over the '%', so only
            // the two digits are skipped here. A '%' with fewer than two characters after it falls
            // to the branch below and is kept.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Conversion waits until all bytes are gathered, since one character may span several escapes:
    // "%C3%A9" is a single letter and would be two invalid sequences if converted piece by piece.
    return to_utf8_lossy(bytes);
}

// Checks that a URL is absolute (scheme "://" host); the text says why not.
Result<void> check_absolute_url(std::string_view url) {
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return make_error("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return make_error("relative URL without a base");
    }
    std::string_view rest = url.substr(colon + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty()) return make_error("empty host");
    // Refuses spaces, control characters and DEL anywhere in the URL, including its path and
    // query. Bytes above 0x7F pass.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return make_error("invalid character");
    return ok();
}

// For log lines: the query of the authorization URL carries the state and the challenge. A URL
// with neither '?' nor '#' comes back whole.
std::string without_query(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

// Joins the endpoint and the encoded request parameters. config.redirect_uri must already hold the
// listener's real port, because the same value is sent again with the code and the two have to
// agree.
std::string authorization_url(const OAuthConfig& config, const std::string& state,
                              const std::string& challenge) {
    std::string scopes;
    for (const auto& scope : config.scopes) scopes += (scopes.empty() ? "" : " ") + scope;
    // The challenge is the hash of the verifier, which itself stays here until the exchange.
    // "offline" and "consent" ask Google for a refresh token even when the user has approved this
    // client before; without one the flow ends in an error.
    std::string query = http::form_body({{"response_type", "code"},
                                         {"client_id", config.client_id},
                                         {"state", state},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "S256"},
                                         {"redirect_uri", config.redirect_uri},
                                         {"scope", scopes},
                                         {"access_type", "offline"},
                                         {"prompt", "consent"}});
    // An endpoint that already has a query is extended with '&'; a second '?' would become part of
    // the last value.
    char joiner = config.auth_url.find('?') == std::string::npos ? '?' : '&';
    return config.auth_url + joiner + query;
}

// Trades the code for tokens at the token endpoint. The verifier sent along must be the one whose
// hash went into the authorization URL. Any failure to get a whole answer yields the same short
// text, while an HTTP error status still counts as an answer and is left to read_token_answer.
Result<http::Response> exchange_code(std::stop_token stop, const OAuthConfig& config,
                                     const OAuthEnvironment& environment, const std::string& code,
                                     const std::string& verifier) {
    auto client = http::Client::create(environment.http);
    if (!client) return make_error("Request failed");
    // Each half is form-encoded before joining, as OAuth asks for Basic client authentication, so
    // a ':' inside the id cannot be taken for the separator.
    std::string credentials =
        http::form_encode(config.client_id) + ":" + http::form_encode(config.client_secret);
    // Redirects are refused because the request carries the client secret, the code and the
    // verifier, which would otherwise follow to another address. The body limit of 1 MiB bounds
    // what a wrong endpoint can make the program hold.
    http::Request request{
        .method = http::Method::Post,
        .url = config.token_url,
        .headers = {{"Accept", "application/json"},
                    {"Content-Type", "application/x-www-form-urlencoded"},
                    {"Authorization", "Basic " + base64(credentials, false)}},
        .body = http::form_body({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"code_verifier", verifier},
                                 {"redirect_uri", config.redirect_uri}}),
        .max_body = 1024 * 1024,
        .redirects = http::Redirects::Refuse,
        .total_timeout = TOKEN_TIMEOUT,
    };
    auto answer = client->send(stop, request);
    // An answer whose body could not be received whole is no answer.
    if (!answer || answer->body_error) return make_error("Request failed");
    return answer;
}

// Removes the flow's own entry however the flow ends.
class PendingEntry {
public:
    // Registers the verifier on construction. `pending` is held by reference and must outlive this
    // object.
    PendingEntry(PendingAuths& pending, std::string state, const std::string& verifier)
        : m_pending(pending), m_state(std::move(state)) {
        // Uses m_state, since the parameter `state` has been moved from by now.
        m_pending.insert(m_state, verifier);
    }
    // Does nothing harmful after an earlier take(): the entry is gone and the result is an empty
    // optional.
    ~PendingEntry() { (void)m_pending.take(m_state); }
    std::optional<std::string> take() { return m_pending.take(m_state); }

private:
    PendingAuths& m_pending;
    std::string m_state;
};

}  // namespace

OAuthConfig OAuthConfig::google_drive() {
    return google_drive(store::AppConfig::load().cloud_credentials);
}

// Absent credentials are replaced, but present ones are used as they are, even when empty. The
// redirect address is a starting value that start_oauth_flow overwrites in its own copy of the
// configuration.
OAuthConfig OAuthConfig::google_drive(const store::CloudCredentials& credentials) {
    return OAuthConfig{
        .client_id = credentials.google_client_id.value_or(std::string(PLACEHOLDER_CLIENT_ID)),
        .client_secret =
            credentials.google_client_secret.value_or(std::string(PLACEHOLDER_CLIENT_SECRET)),
        .auth_url = "https://accounts.google.com/o/oauth2/v2/auth",
        .token_url = "https://oauth2.googleapis.com/token",
        .redirect_uri = "http://localhost:8888/callback",
        .scopes = {"https://www.googleapis.com/auth/drive.file"},
    };
}

void PendingAuths::insert(const std::string& state, const std::string& verifier) {
    std::lock_guard lock(m_mutex);
    // Inserting a state that is already present replaces its verifier.
    m_entries[state] = verifier;
}

// Lookup and removal happen under one lock, so of two callers with the same state only one
// receives the verifier. An unknown state gives nullopt and changes nothing.
std::optional<std::string> PendingAuths::take(const std::string& state) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(state);
    if (it == m_entries.end()) return std::nullopt;
    // Moved out before the erase, which destroys the string in the map.
    std::string verifier = std::move(it->second);
    m_entries.erase(it);
    return verifier;
}

std::size_t PendingAuths::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// Splits the query into decoded names and values. "/callback?code=4%2F0&state=a+b" gives code
// "4/0" and state "a b"; a target without '?' gives an empty map.
std::map<std::string, std::string> callback_parameters(std::string_view target) {
    std::map<std::string, std::string> out;
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return out;
    std::string_view query = target.substr(mark + 1);
    query = query.substr(0, query.find('?'));
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // After the last pair the rest becomes empty and ends the loop; a trailing '&' has the
        // same effect.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A pair splits at its first '=' only: a value keeps any later '='
        // (a code holding one, a state with text after it), whole.
        std::size_t eq = piece.find('=');
        // A piece without '=' is dropped, which also covers the empty piece between two '&'.
        if (eq == std::string_view::npos) continue;
        out[form_decode(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
    }
    return out;
}

Result<std::optional<std::string>> read_token_answer(const http::Response& answer) {
    // A status other than 200 is a failure whatever the body says. The parse below only chooses
    // between two texts: a JSON object with a string `error` counts as the server's error
    // response, anything else as unreadable.
    if (answer.status != 200) {
        if (answer.body.empty())
            return make_error("Other error: Server returned empty error response");
        auto error_response =
            json::parse_text<bool>(answer.body, [](json::Reader& r) -> Result<bool> {
                std::string error;
                auto text = [](json::Reader& reader) -> Result<void> {
                    TRY(reader.read_optional_string());
                    return ok();
                };
                TRY(json::read_struct(r, "struct StandardErrorResponse",
                                      {{"error", true,
                                        [&](json::Reader& reader) -> Result<void> {
                                            error = TRY(reader.read_string());
                                            return ok();
                                        }},
                                       {"error_description", false, text},
                                       {"error_uri", false, text}}));
                return true;
            });
        if (error_response) return make_error("Server returned error response");
        return make_error("Failed to parse server response");
    }
    // A missing Content-Type is accepted. The prefix test on the lowered text lets
    // "Application/JSON; charset=utf-8" through.
    if (auto type = answer.header("Content-Type")) {
        std::string lower;
        for (char c : *type)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!lower.starts_with("application/json"))
            return make_error("Other error: Unexpected response Content-Type: \"" +
                              std::string(*type) + "\", should be `application/json`");
    }
    if (answer.body.empty()) return make_error("Other error: Server returned empty response body");
    auto token = json::parse_text<std::optional<std::string>>(
        answer.body, [](json::Reader& r) -> Result<std::optional<std::string>> {
            // Stays empty when the object has no refresh_token. That is still a successful parse,
            // so callers must test the inner optional as well as the Result.
            std::optional<std::string> refresh;
            auto text = [](json::Reader& reader) -> Result<void> {
                TRY(reader.read_string());
                return ok();
            };
            // access_token and token_type must be present and be strings, though their values are
            // not kept: the flow hands on only the refresh token.
            TRY(json::read_struct(
                r, "struct TokenResponse",
                {{"access_token", true, text},
                 {"token_type", true, text},
                 {"expires_in", false,
                  [](json::Reader& reader) -> Result<void> {
                      if (reader.next_is_null()) return reader.read_null();
                      TRY(reader.read_u64());
                      return ok();
                  }},
                 {"refresh_token", false, [&](json::Reader& reader) -> Result<void> {
                      refresh = TRY(reader.read_optional_string());
                      return ok();
                  }}}));
            return refresh;
        });
    if (!token) return make_error("Failed to parse server response");
    return token;
}

Result<std::string> start_oauth_flow(std::stop_token stop, OAuthConfig config,
                                     PendingAuths& pending, const OAuthEnvironment& environment) {
    log(LogLevel::Info, LOG_TARGET, "Starting OAuth2 flow");
    // The listener comes first because its port is part of the redirect address, which both the
    // authorization URL and the code exchange use.
    CallbackServer server = TRY(start_callback_server(environment.ports));
    std::string port = std::to_string(server.port());
    config.redirect_uri = "http://localhost:" + port + "/callback";

    if (auto checked = check_absolute_url(config.auth_url); !checked)
        return checked.error().prefixed("Invalid auth URL: ");
    if (auto checked = check_absolute_url(config.token_url); !checked)
        return checked.error().prefixed("Invalid token URL: ");
    if (auto checked = check_absolute_url(config.redirect_uri); !checked)
        return checked.error().prefixed("Invalid redirect URI: ");

    // Fresh for each flow. The challenge hashes the verifier's 43-character text, not the 32
    // random bytes behind it, since the text is what the token endpoint receives and hashes.
    std::string verifier = random_url_text(32);
    std::string challenge = base64(sha256(verifier), true);
    std::string state = random_url_text(16);
    std::string url = authorization_url(config, state, challenge);

    // Registered before the browser opens, so the entry exists by the time a redirect can arrive.
    // Every return below removes it through the destructor.
    PendingEntry entry(pending, state, verifier);
    log(LogLevel::Info, LOG_TARGET, "Opening browser for authorization",
        {{"url", without_query(url)}, {"port", port}});
    if (!environment.browser)
        return make_error("Failed to open browser: no web browser is available");
    if (auto opened = environment.browser->open(url); !opened)
        return opened.error().prefixed("Failed to open browser: ");

    log(LogLevel::Info, LOG_TARGET, "Waiting for OAuth callback", {{"port", port}});
    // One fixed deadline for the whole wait, counted from after the browser opened: stray requests
    // do not extend it. The steady clock keeps it unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + environment.timeout;
    const Error timed_out = make_error("OAuth flow timed out. Please try again.");
    for (;;) {
        auto next = server.next(deadline, stop);
        if (!next) return make_error("OAuth flow did not complete");
        // No request means the wait ended by itself, through the stop token or the deadline; the
        // token is asked first so that a cancelled flow is not reported as timed out.
        if (!*next) {
            if (stop.stop_requested())
                return make_error("OAuth flow cancelled", ErrorKind::Cancelled);
            return timed_out;
        }
        CallbackRequest request = std::move(**next);
        // A request handed over after the deadline is not acted on, even if it carries a valid
        // code.
        if (std::chrono::steady_clock::now() > deadline) return timed_out;
        log(LogLevel::Debug, LOG_TARGET, "Received OAuth callback",
            {{"url", request.target().substr(0, request.target().find('?'))}});

        auto parameters = callback_parameters(request.target());
        auto code = parameters.find("code");
        auto given_state = parameters.find("state");
        if (code != parameters.end() && given_state != parameters.end()) {
            // Only this flow's own state is accepted; another flow's redirect
            // cannot spend this flow's verifier, nor this one another's.
            std::optional<std::string> own_verifier;
            // The comparison comes before take(), so a wrong state leaves the entry in place and
            // the loop goes on waiting for the genuine redirect. Once taken, the verifier is
            // spent: every path below returns.
            if (same_secret(given_state->second, state)) own_verifier = entry.take();
            if (!own_verifier) {
                log(LogLevel::Error, LOG_TARGET, "Invalid CSRF token");
                request.respond(200, TEXT_PLAIN, "Invalid state parameter");
                continue;
            }
            log(LogLevel::Info, LOG_TARGET, "Exchanging authorization code for tokens");
            // The tab is answered only after this exchange, so that it shows the real outcome. The
            // exchange has its own time limit and is not cut short by the flow's deadline.
            auto answer = exchange_code(stop, config, environment, code->second, *own_verifier);
            Result<std::optional<std::string>> token =
                answer ? read_token_answer(*answer)
                       : Result<std::optional<std::string>>(answer.error());
            if (!token) {
                const std::string& why = token.error().message;
                log(LogLevel::Error, LOG_TARGET, "Token exchange failed", {{"error", why}});
                request.respond(200, TEXT_PLAIN, "Authorization failed: " + why);
                return make_error("Token exchange failed: " + why);
            }
            if (!*token) return make_error("No refresh token received");
            log(LogLevel::Info, LOG_TARGET, "OAuth2 flow completed successfully");
            request.respond(200, "text/html; charset=utf-8", SUCCESS_PAGE);
            return std::move(**token);
        }
        if (auto error = parameters.find("error"); error != parameters.end()) {
            log(LogLevel::Error, LOG_TARGET, "OAuth error", {{"error", error->second}});
            request.respond(200, TEXT_PLAIN, "Authorization failed: " + error->second);
            return make_error("OAuth error: " + error->second);
        }
        // Anything else (a favicon request) gets the listener's own answer.
    }
}

// The header's extern declaration gives this constant external linkage, which a namespace-level
// const would otherwise lack. Styles and script are inline, so the page needs no further request
// to a listener that stops with the flow.
const std::string_view SUCCESS_PAGE = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>FerroVane</title>
<style>
*{margin:0;padding:0;box-sizing:border-box}
body{min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f0a1e;color:#e2e0eb;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif}
.card{text-align:center;padding:3rem;border-radius:1rem;background:rgba(255,255,255,0.05);backdrop-filter:blur(20px);border:1px solid rgba(255,255,255,0.1);max-width:420px}
.check{font-size:3.5rem;margin-bottom:1rem}
h1{font-size:1.4rem;margin-bottom:0.5rem;background:linear-gradient(135deg,#a78bfa,#7c3aed);-webkit-background-clip:text;-webkit-text-fill-color:transparent}
p{color:#9d97b0;font-size:0.95rem;line-height:1.5}
.hint{color:#6b6480;font-size:0.8rem;margin-top:1.5rem}
</style>
</head>
<body>
<div class="card">
<div class="check">✓</div>
<h1>Connected to Google Drive</h1>
<p>FerroVane is now authorized to back up your files. You can close this tab.</p>
<p class="hint">This window will not be needed again.</p>
</div>
<script>setTimeout(() => window.close(), 4000);</script>
</body>
</html>)html";

}  // namespace fv::cloud
