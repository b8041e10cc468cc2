// The loopback listener that receives the browser's OAuth redirect: plain
// HTTP on 127.0.0.1, one request at a time, taken by its owner.
#pragma once

#include "util/result.hpp"
#include "util/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fv::cloud {

// One request taken from the listener. Answer it with respond(); a request
// dropped unanswered gets status 500 with an empty body.
class CallbackRequest {
public:
    CallbackRequest(UniqueFd connection, std::string target);
    CallbackRequest(CallbackRequest&&) noexcept = default;
    CallbackRequest& operator=(CallbackRequest&&) noexcept;
    ~CallbackRequest();

    // The request target as received (path and query, not decoded).
    const std::string& target() const { return m_target; }

    // Sends the answer and closes the connection; a failure to send is ignored.
    void respond(int status, std::string_view content_type, std::string_view body);

private:
    UniqueFd m_connection;
    std::string m_target;
};

// Bound to 127.0.0.1 with SO_REUSEADDR only (never SO_REUSEPORT), so no
// second listener can share its port. Connections wait in the kernel's queue
// until the owner takes them; closing the listener refuses them all.
// Used by one thread.
class CallbackServer {
public:
    // Port 0 takes any free port (tests); port() tells which.
    static Result<CallbackServer> bind(std::uint16_t port);

    std::uint16_t port() const { return m_port; }

    // The next complete request, waiting until `deadline`: nullopt when the
    // deadline passes or `stop` is requested first; an error when the
    // listener can no longer accept. A connection that sends no complete
    // request head within a few seconds is dropped and the wait goes on.
    Result<std::optional<CallbackRequest>> next(std::chrono::steady_clock::time_point deadline,
                                                std::stop_token stop = {});

private:
    CallbackServer(UniqueFd socket, std::uint16_t port)
        : m_socket(std::move(socket)), m_port(port) {}
    UniqueFd m_socket;
    std::uint16_t m_port = 0;
};

inline constexpr std::uint16_t CALLBACK_PORTS[] = {8888, 8889, 8890, 8891};

// The first port of `ports` that binds; otherwise "Failed to start OAuth
// callback server on any port ([8888, 8889, 8890, 8891])".
Result<CallbackServer> start_callback_server(std::span<const std::uint16_t> ports = CALLBACK_PORTS);

}  // namespace fv::cloud
