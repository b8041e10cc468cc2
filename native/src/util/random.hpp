// Bytes from the operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fv {

// Fills `out` from getrandom(2). Falls back to std::random_device only when the
// kernel call is unavailable; never fails.
void fill_random(std::span<std::uint8_t> out);

// The letters and digits random_alphanumeric draws from.
inline constexpr std::string_view ALPHANUMERIC =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` random letters and digits, for names of temporary files.
std::string random_alphanumeric(std::size_t length);

}  // namespace fv
