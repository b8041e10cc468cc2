#include "engine/verification.hpp"

#include <fcntl.h>

#include <array>
#include <vector>

#include "util/file_ops.hpp"
#include "util/sys_error.hpp"
#include "util/utf8.hpp"

extern "C" {
#include <blake3.h>
}

namespace fv::engine {

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : m_state(std::make_unique<State>()) {
    blake3_hasher_init(&m_state->hasher);
}
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::byte> data) {
    blake3_hasher_update(&m_state->hasher, data.data(), data.size());
}

std::string Blake3Hasher::finalize_hex() const {
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&m_state->hasher, out.data(), out.size());
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(out.size() * 2);
    for (std::uint8_t b : out) {
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 0x0F]);
    }
    return hex;
}

Result<std::string> compute_blake3(std::stop_token stop, const std::filesystem::path& path) {
    FileOps& ops = system_file_ops();
    UniqueFd fd(ops.open(path.c_str(), O_RDONLY, 0));
    if (!fd.valid()) {
        int err = errno;
        return make_error("Failed to open file " + path_to_text(path) + ": " + errno_text(err),
                          ErrorKind::Io);
    }
    constexpr std::size_t PIECE = 64 * 1024;
    std::vector<std::byte> buffer(PIECE);
    Blake3Hasher hasher;
    for (;;) {
        if (stop.stop_requested()) return cancelled_error();
        auto n = read_some(ops, fd.get(), buffer);
        if (!n) {
            return make_error(
                "Failed to read file " + path_to_text(path) + ": " + n.error().message,
                ErrorKind::Io);
        }
        if (*n == 0) break;
        hasher.update(std::span(buffer).first(*n));
    }
    return hasher.finalize_hex();
}

}  // namespace fv::engine
