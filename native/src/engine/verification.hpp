// Checking a destination against its manifest; for now the BLAKE3 hashing
// that both the backup run and verification use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "util/result.hpp"

namespace fv::engine {

// An incremental BLAKE3 hasher (standard 32-byte output, no key). The state
// lives behind a pointer so this header needs no BLAKE3 include.
class Blake3Hasher {
public:
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(Blake3Hasher&&) noexcept;
    Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

    void update(std::span<const std::byte> data);
    // 64 lowercase hexadecimal digits of everything fed so far.
    std::string finalize_hex() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The BLAKE3 hash of a file's contents as 64 lowercase hexadecimal digits,
// read in pieces of 64 KiB. A stop request is seen between pieces and answers
// the Cancelled error.
Result<std::string> compute_blake3(std::stop_token stop, const std::filesystem::path& path);

}  // namespace fv::engine
