// Verification: checks a job's local destination against the BLAKE3 hashes
// of its manifest without changing anything; also the BLAKE3 hashing that the
// backup run uses to fill the manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/manifest.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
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
    // Starts again from empty input, keeping the state's memory.
    void reset();
    // 64 lowercase hexadecimal digits of everything fed so far.
    std::string finalize_hex() const;
    void finalize_hex(std::span<char, 64> out) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The BLAKE3 hash of a file's contents as 64 lowercase hexadecimal digits,
// read in pieces of 64 KiB. A stop request is seen between pieces and answers
// the Cancelled error.
Result<std::string> compute_blake3(std::stop_token stop, const std::filesystem::path& path);

// One manifest entry as verification reads it: `size` and `mtime` required
// (read, not used), `blake3` optional (missing or null: no hash).
using VerificationManifestEntry = ManifestEntry;
using VerificationManifest = Manifest;

// Manifest text -> entries: one JSON object of entries, each read by the
// record rules (a key given twice inside an entry, a missing required key or
// a wrong type fails the whole text with the reader's message and position);
// of two equal paths the later is kept.
Result<VerificationManifest> parse_verification_manifest(std::string_view text);

// The result of a verification, counted per manifest entry.
struct VerificationResult {
    std::uint64_t total = 0;
    std::uint64_t verified_ok = 0;
    std::uint64_t mismatched = 0;  // another hash, or hashing failed
    std::uint64_t missing = 0;     // no file (or a path outside the destination)
    std::uint64_t skipped = 0;     // no recorded hash
    std::vector<std::string> mismatched_files;
    std::vector<std::string> missing_files;
    std::uint64_t duration_secs = 0;
};

// {"total","verifiedOk","mismatched","missing","skipped","mismatchedFiles",
// "missingFiles","durationSecs"} in that order.
nlohmann::ordered_json to_json(const VerificationResult& result);

// Whether the drive under a destination moves a head between files.
enum class DriveKind { Solid, Rotational };

// What a look at the first files to be hashed found: all of their sampled
// pages in the page cache, one missing, or nothing that could be looked at.
enum class CacheProbe { Cached, NotCached, Unknown };

// Hashing threads for a verification: one per core the process may run on
// (at most 16), no more than there are files to hash, and one alone when the
// drive spins and its files are not known to be cached already, since
// parallel reads from a spinning disk make its head seek between files.
unsigned choose_hash_threads(DriveKind drive, CacheProbe cache, unsigned cores,
                             std::size_t hashed_files);

// Hashes every file of `destination` that its manifest gives a hash for and
// compares it with that hash, emitting "verification-progress" for the
// first entry, every hundredth and the last. Keys that are absolute or climb
// out with ".." count as missing; files are opened beneath the destination
// only, so a symbolic link inside it cannot lead the check elsewhere.
// Failures: "Manifest file not found at {}", "Failed to read manifest: {}",
// "Failed to parse manifest: {}", and "Verification cancelled" (kind
// Cancelled) once `stop` is seen. Files are hashed on `threads` threads
// (0: chosen for the destination's drive); the counts and lists do not
// depend on it. Blocking; runs on the caller's thread.
Result<VerificationResult> verify_backup(std::stop_token stop, EventSink& events,
                                         const Clock& clock, std::string_view job_id,
                                         const std::filesystem::path& destination,
                                         unsigned threads = 0);

}  // namespace fv::engine
