// A plain-HTTP GET to 127.0.0.1 for tests that play the browser at the
// OAuth loopback listener.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fv::test {

struct PlainAnswer {
    int status = 0;
    std::string head;  // status line and headers as received
    std::string body;
};

// Sends "GET <target> HTTP/1.1" and reads the answer until the peer closes.
// nullopt when nothing listens or the answer is not HTTP.
std::optional<PlainAnswer> loopback_get(std::uint16_t port, const std::string& target);

}  // namespace fv::test
