// Bytes from the operating system's random source.
#pragma once

#include <cstdint>
#include <span>

namespace fv {

// Fills `out` from getrandom(2). Falls back to std::random_device only when the
// kernel call is unavailable; never fails.
void fill_random(std::span<std::uint8_t> out);

}  // namespace fv
