// The one HTTPS client of the program (libcurl): cloud uploads, OAuth token
// requests and the update download all go through it.
//
// Safety rules that no caller can switch off: HTTPS only (a plain http:// or
// any other scheme is refused before anything is sent), peer and host
// verification always on, redirects followed only when a request asks for
// it (and then only to HTTPS), curl's verbose mode never on. The client logs
// nothing: request and answer bodies may carry tokens.
//
// Time limits: connect 30 s; abort when fewer than 1 byte/s move for 60 s (a
// stalled connection cannot hang a run); an optional total limit per request.
//
// Usage:
//     auto client = TRY(http::Client::create());
//     http::Request request{.method = http::Method::Post, .url = url,
//                           .headers = {{"Content-Type", "application/json"}},
//                           .body = text};
//     http::Response answer = TRY(client.send(stop, request));
//     if (answer.status == 200 && !answer.body_error) use(answer.body);
//
// A Client is used by one thread at a time (it keeps one curl handle, so
// consecutive requests to one host reuse the connection); make one per
// thread. Create it once per task: creation is cheap but not free.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace fv::http {

enum class Method { Get, Post, Put };

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// A request body read in pieces (uploads larger than memory should hold).
// `read` fills the span and returns the byte count; 0 before `size` bytes
// were given ends the body early, which the transfer reports as an error.
struct StreamBody {
    std::uint64_t size = 0;
    std::function<Result<std::size_t>(std::span<char> out)> read{};
};

// Receives answer body bytes as they arrive (downloads to a file). An error
// aborts the transfer; its text becomes the answer's body_error.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

// Sees the final answer's status and headers before the first byte of its
// body reaches the sink or Response::body (an answer without a body never
// calls it). An error ends the transfer there; its text becomes the answer's
// body_error. Lets a download refuse an error page or an announced size it
// will not take before any of it arrives.
using HeadCheck = std::function<Result<void>(const struct Response& head)>;

// Called about once a second and on every chunk, on the sending thread.
// Totals are 0 while unknown.
struct Progress {
    std::uint64_t downloaded = 0;
    std::uint64_t download_total = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t upload_total = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

enum class Redirects { Refuse, Follow };

struct Request {
    Method method = Method::Get;
    std::string url;  // absolute https:// URL, already encoded
    std::vector<Header> headers{};
    // The body: `body` text, or `stream` when set (then `body` is ignored).
    std::string body{};
    std::optional<StreamBody> stream{};
    // Without a sink the answer body is kept in Response::body up to
    // `max_body` bytes; past that the transfer stops with a body_error.
    BodySink sink{};
    HeadCheck on_head{};
    std::size_t max_body = 4 * 1024 * 1024;
    Redirects redirects = Redirects::Refuse;
    // Whole-request limit (connect, send and answer); none by default.
    std::optional<std::chrono::milliseconds> total_timeout{};
    ProgressFn on_progress{};
};

struct Response {
    int status = 0;
    std::vector<Header> headers;  // of the final answer, in arrival order
    std::string body;             // empty when a sink took it
    // Set when the status and headers arrived but the body did not arrive
    // whole (cut connection, over max_body, a sink error).
    std::optional<std::string> body_error;

    // First header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
    // Extra trust anchors (PEM) instead of the system store; tests only.
    std::optional<std::filesystem::path> ca_file{};
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // Abort when the transfer runs below `low_speed_bytes` per second for
    // `low_speed_time`.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time = std::chrono::seconds(60);
    std::string user_agent = "FerroVane/1.1.0";
};

class Client {
public:
    static Result<Client> create(ClientOptions options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Sends one request and waits for its answer. Errors (kind Io): the
    // request could not be sent or no status arrived; the text is curl's,
    // with its detail ("Couldn't connect to server: Failed to connect to
    // 127.0.0.1 port 9 ..."). A stop request ends the transfer within about
    // a second with the error "Request cancelled" (kind Cancelled).
    // Any status is an answer, not an error: callers judge it.
    Result<Response> send(std::stop_token stop, const Request& request);

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Standard reason phrase of a status ("Bad Request"), or "<unknown status
// code>" for a code without one.
std::string_view reason_phrase(int status);
// "400 Bad Request": the code as three digits, a blank and its phrase.
std::string status_text(int status);

// application/x-www-form-urlencoded form of one text: letters, digits and
// "*-._" as they are, a blank as '+', every other byte as %XX.
std::string form_encode(std::string_view text);
// Percent-encodes every byte except the unreserved ones (for URL queries).
std::string url_encode(std::string_view text);
// "a=1&b=2" from name/value pairs, each written with form_encode.
using FormFields = std::initializer_list<std::pair<std::string_view, std::string_view>>;
std::string form_body(FormFields fields);

// A BodySink that writes every chunk to `fd` (the update download).
BodySink write_to_fd(int fd);

}  // namespace fv::http
