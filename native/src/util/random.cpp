/*
 * Fills buffers with random bytes from the kernel and maps such bytes onto letters and digits for
 * names.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include "util/file_ops.hpp"

#include <cerrno>
#include <random>
#include <string_view>
#include <vector>

namespace fv {

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got =
            retry_on_eintr([&] { return getrandom(out.data() + done, out.size() - done, 0); });
        if (got <= 0) break;
        // getrandom may return less than asked, so the next call goes on after the bytes already
        // filled.
        done += static_cast<std::size_t>(got);
    }
    if (done == out.size()) return;
    // Only the bytes still missing come from here.
    std::random_device device;
    for (; done < out.size(); ++done) out[done] = static_cast<std::uint8_t>(device());
}

std::string random_alphanumeric(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    fill_random(bytes);
    std::string text;
    text.reserve(length);
    for (auto b : bytes) text += ALPHANUMERIC[b % ALPHANUMERIC.size()];
    return text;
}

}  // namespace fv
