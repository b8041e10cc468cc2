// A real HTTPS server on 127.0.0.1 for tests: a fresh self-signed
// certificate made at start (nothing committed), routes answered by test
// code, every request recorded.
//
//     fv::test::HttpsServer server;
//     server.route("POST", "/token", [](const auto& request) {
//         return fv::test::Reply{200, {{"Content-Type", "application/json"}}, "{}"};
//     });
//     auto client = fv::http::Client::create({.ca_file = server.ca_file()});
//     ... client->send(stop, {.url = server.url("/token"), ...});
//     EXPECT_EQ(server.requests().at(0).body, "grant_type=...");
//
// Handlers run on the server's threads; the server answers requests one
// connection per thread. Unrouted requests get 404 with an empty body.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fv::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;  // empty when the server does not keep bodies
    std::size_t body_size = 0;

    // First header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // Value of a query parameter, decoded.
    std::optional<std::string> query(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When set, the answer announces this Content-Length, sends `body` and
    // closes the connection: a body cut short.
    std::optional<std::size_t> announced_length{};
    // When set, the answer announces no length: `body` goes out in chunked
    // transfer encoding, 16 KiB a chunk.
    bool chunked = false;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "https://127.0.0.1:<port>" followed by `path_and_query`.
    std::string url(std::string_view path_and_query = "") const;
    // The certificate, in PEM: the one trust anchor a client needs.
    const std::filesystem::path& ca_file() const { return m_ca_file; }

    // Answers `method` requests to exactly `path` (query ignored) with `handler`;
    // a later route for the same method and path replaces the earlier one.
    void route(std::string method, std::string path, Handler handler);

    // Copies of every request so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    // Bodies are kept by default; benchmarks switch it off.
    void keep_bodies(bool keep) { m_keep_bodies = keep; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
    std::filesystem::path m_ca_file;
    std::atomic<bool> m_keep_bodies{true};
};

// Makes a self-signed certificate for 127.0.0.1 and localhost; writes the
// certificate and key as PEM into `dir` (cert.pem, key.pem).
void make_test_certificate(const std::filesystem::path& dir);

}  // namespace fv::test
