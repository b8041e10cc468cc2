// ManifestEntry: what a destination's manifest records for one source file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fv::engine {

struct ManifestEntry {
    std::uint64_t size = 0;   // bytes
    std::uint64_t mtime = 0;  // whole seconds since the Unix epoch, fraction dropped
    // BLAKE3 of the plain copy, 64 lowercase hex digits; absent when no hash was taken.
    std::optional<std::string> blake3;

    bool operator==(const ManifestEntry&) const = default;
};

}  // namespace fv::engine
