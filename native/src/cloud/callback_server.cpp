/*
 * Takes one HTTP request at a time off a loopback socket and hands it over as an object that still
 * owes its sender an answer. The start function tries the given ports in turn and yields a
 * listening server; next() then accepts connections one after another, reads each request head and
 * returns the first usable target. The connection's descriptor moves into the returned request and
 * respond() closes it, so a request is answered at most once. Waits are cut into short polls, so a
 * stop request is noticed without a wake-up signal.
 */
#include "cloud/callback_server.hpp"

#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace fv::cloud {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::oauth";
// A request head larger than this is not a browser's redirect.
constexpr std::size_t MAX_HEAD = 16 * 1024;
// How long one connection may take to send its request head.
constexpr std::chrono::seconds HEAD_TIME{5};
// Waits wake this often to look at the stop token.
constexpr std::chrono::milliseconds POLL_SLICE{200};

// Gives the timeout for the next poll(), capped so that the caller's loop gets back to its stop
// token. With 1500 ms left it returns 200, with 37 ms left 37, and past the deadline 0; a negative
// value would make poll() wait without limit.
int poll_ms(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, POLL_SLICE.count()));
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return; otherwise the default SIGPIPE action would end the process.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n =
            retry_on_eintr([&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 500:
            return "Internal Server Error";
        default:
            return "Unknown";
    }
}

// Reads the request head and returns its target, or nullopt when the peer
// sends nothing usable in time.
std::optional<std::string> read_target(int fd, std::chrono::steady_clock::time_point until,
                                       const std::stop_token& stop) {
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        // The size is tested before each read of up to 2048 bytes, so the head never grows past
        // 16384 + 2048 = 18432 bytes.
        if (head.size() > MAX_HEAD || stop.stop_requested() ||
            std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = retry_on_eintr([&] { return ::poll(&p, 1, poll_ms(until)); });
        if (ready < 0) return std::nullopt;
        if (ready == 0) continue;
        const ssize_t n = retry_on_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
        // Zero means the peer closed its side before the blank line arrived, so the head can't be
        // completed.
        if (n <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // Request line: METHOD SP target SP version.
    std::string_view line(head);
    line = line.substr(0, line.find_first_of("\r\n"));
    // For "GET /callback?code=x HTTP/1.1" the spaces are at 3 and 20, so the target is the 16
    // characters from position 4. A line without a second space is refused.
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(first + 1, second - first - 1));
}

}  // namespace

CallbackRequest::CallbackRequest(UniqueFd connection, std::string target)
    : m_connection(std::move(connection)), m_target(std::move(target)) {}

CallbackRequest& CallbackRequest::operator=(CallbackRequest&& other) noexcept {
    if (this != &other) {
        // The request being replaced still owes its peer an answer; overwriting the descriptor
        // first would lose the chance to send one.
        if (m_connection.valid()) respond(500, {}, {});
        m_connection = std::move(other.m_connection);
        m_target = std::move(other.m_target);
    }
    return *this;
}

CallbackRequest::~CallbackRequest() {
    if (m_connection.valid()) respond(500, {}, {});
}

void CallbackRequest::respond(int status, std::string_view content_type, std::string_view body) {
    // A moved-from or already answered request has no connection, which makes a second call do
    // nothing.
    if (!m_connection.valid()) return;
    std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    if (!content_type.empty()) answer += "content-type: " + std::string(content_type) + "\r\n";
    answer += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    answer += body;
    send_all(m_connection.get(), answer);
    ::shutdown(m_connection.get(), SHUT_WR);
    m_connection.reset();
}

Result<CallbackServer> CallbackServer::bind(std::uint16_t port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return make_error(errno_text(errno), ErrorKind::Io);
    int yes = 1;
    // SO_REUSEADDR lets a port in TIME_WAIT be bound again; SO_REUSEPORT is
    // deliberately absent: it would let another listener share the port and
    // take the redirect that carries the authorization code.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The || stops at the first failing call, so errno still belongs to that call when the error
    // text is made.
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 16) != 0)
        return make_error(errno_text(errno), ErrorKind::Io);
    // Reads the address back because port 0 lets the kernel choose; the number passed in would
    // then be useless to the caller.
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return make_error(errno_text(errno), ErrorKind::Io);
    return CallbackServer(std::move(socket), ntohs(address.sin_port));
}

Result<std::optional<CallbackRequest>> CallbackServer::next(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    for (;;) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)
            return std::optional<CallbackRequest>();
        pollfd p{m_socket.get(), POLLIN, 0};
        const int ready = retry_on_eintr([&] { return ::poll(&p, 1, poll_ms(deadline)); });
        if (ready < 0) return make_error(errno_text(errno), ErrorKind::Io);
        if (ready == 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) return make_error("listener closed", ErrorKind::Io);
        UniqueFd connection(retry_on_eintr(
            [&] { return ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        if (!connection.valid()) {
            // The peer gave up before it was taken, or another waiter took it.
            if (errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
            return make_error(errno_text(errno), ErrorKind::Io);
        }
        // The head limit never outlasts the caller's deadline: with 2 seconds left, the connection
        // gets 2 seconds and not 5. Connections are read one by one, so a silent peer delays those
        // queued behind it by this much.
        auto until = std::min(deadline, std::chrono::steady_clock::now() + HEAD_TIME);
        auto target = read_target(connection.get(), until, stop);
        if (!target) continue;  // nothing usable: drop the connection, keep waiting
        return std::optional<CallbackRequest>(CallbackRequest(std::move(connection), *target));
    }
}

Result<CallbackServer> start_callback_server(std::span<const std::uint16_t> ports) {
    std::string list;
    for (std::uint16_t port : ports) {
        auto server = CallbackServer::bind(port);
        if (server) {
            log(LogLevel::Info, LOG_TARGET, "OAuth callback server started",
                {{"port", std::to_string(port)}});
            return server;
        }
        log(LogLevel::Debug, LOG_TARGET, "Port unavailable, trying next",
            {{"port", std::to_string(port)}, {"error", server.error().message}});
    }
    // The final error names the ports only, as in "8888, 8889"; the reason each one failed is in
    // the debug log.
    for (std::uint16_t port : ports) list += (list.empty() ? "" : ", ") + std::to_string(port);
    return make_error("Failed to start OAuth callback server on any port ([" + list + "])");
}

}  // namespace fv::cloud
