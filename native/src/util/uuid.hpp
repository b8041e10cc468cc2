// UUID version 4 texts: 36 lowercase characters in groups of 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace fv {

// A new random UUID version 4.
std::string new_uuid_v4();

// Formats 16 bytes as a UUID version 4 text, setting its version and variant
// bits; used where an id must be derived from data rather than drawn at random.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

}  // namespace fv
