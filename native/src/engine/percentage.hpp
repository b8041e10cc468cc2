#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace fv::engine {

// current × 100 / total, rounded down and limited to 0..255: the percentage
// restore and verification report with their progress.
inline std::uint8_t floored_percentage(std::uint64_t current, std::uint64_t total) {
    const double value =
        std::floor(static_cast<double>(current) * 100.0 / static_cast<double>(total));
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

}  // namespace fv::engine
