// The trailing hasher: hashes a file that the copying thread is writing,
// trailing behind it by reading back what has been written so far, so that
// hashing a copy overlaps with copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace fv::engine {

// Plain copies and their hashing work in pieces that stay in the CPU's
// second-level cache between the read, the hash and the write.
inline constexpr std::size_t HASH_PIECE = 128 << 10;

class TrailingHasher;

// One file handed to the copying thread's trailing hasher, from its first
// byte. The file is handed back on every way out (finish() or destruction),
// so the hasher never reads a descriptor after it is closed. Used from the
// copying thread only; the file must stay open until then.
class TrailingJob {
public:
    explicit TrailingJob(int fd);
    ~TrailingJob();
    TrailingJob(const TrailingJob&) = delete;
    TrailingJob& operator=(const TrailingJob&) = delete;

    // Everything before `offset` has been written.
    void publish(std::uint64_t offset);
    // Waits until the hasher is through with the file: the BLAKE3 hash of its
    // bytes (64 lowercase hex digits), or the errno of a failed read-back.
    std::variant<std::string, int> finish();

private:
    TrailingHasher& m_hasher;
    bool m_finished = false;
};

}  // namespace fv::engine
