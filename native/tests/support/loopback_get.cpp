/*
 * Acts as a minimal HTTP client on a raw socket: it sends one GET, gathers the answer until the
 * peer closes, an error occurs or the time limit passes, and splits it at the blank line.
 */
#include "support/loopback_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fv::test {

std::optional<PlainAnswer> loopback_get(std::uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Ten seconds for each recv, not for the whole answer. If it passes, the loop ends and what
    // has arrived is still parsed.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                          "\r\nUser-Agent: fake-browser\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    auto split = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || split == std::string::npos) return std::nullopt;
    PlainAnswer answer;
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 404 Not Found" yields 404.
    answer.status = std::stoi(raw.substr(9, 3));
    answer.head = raw.substr(0, split);
    answer.body = raw.substr(split + 4);
    return answer;
}

}  // namespace fv::test
