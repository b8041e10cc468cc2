// Bytes from the operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fv {

// Fills `out` from getrandom(2). Falls back to std::random_device only when the
// kernel call is unavailable; never fails.
void fill_random(std::span<std::uint8_t> out);

// `length` random letters and digits, for names of temporary files.
std::string random_alphanumeric(std::size_t length);

}  // namespace fv
