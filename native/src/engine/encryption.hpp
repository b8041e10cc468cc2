// The encrypted file format ("FRVN": magic, version 1, 16-byte salt, 12-byte
// nonce, then one AES-256-GCM message or length-prefixed chunks) with its
// per-file Argon2id keys, and the Argon2id hash of a job's password.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/file_ops.hpp"
#include "util/result.hpp"

namespace fv::engine {

using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t ENCRYPTED_HEADER_SIZE = 33;
// The first bytes of every encrypted file.
inline constexpr std::string_view ENCRYPTED_MAGIC = "FRVN";
// Sources up to this size are sealed as one message, larger ones in chunks.
inline constexpr std::uint64_t SINGLE_MESSAGE_LIMIT = 52'428'800;
inline constexpr std::size_t ENCRYPTION_CHUNK_SIZE = 1'048'576;

// The nonce of chunk `counter`: the base read as a 96-bit little-endian
// number plus the counter, modulo 2^96.
Nonce increment_nonce(const Nonce& base, std::uint64_t counter);

// Where encrypt_file writes: `destination` itself when its extension is
// exactly "enc", otherwise the destination with ".enc" appended.
std::filesystem::path encrypted_output_path(const std::filesystem::path& destination);

// Writes the encrypted form of `source`. The output appears only once it is
// complete; a failure leaves an earlier file at that path untouched. A stop
// request is seen between pieces (1 MiB) and answers the Cancelled error.
Result<void> encrypt_file(std::stop_token stop, const std::filesystem::path& source,
                          const std::filesystem::path& destination, std::string_view password,
                          FileOps& ops = system_file_ops());

// Receives the plaintext of an encrypted file piece by piece, in order. Its
// error ends the reading and is reported unchanged.
using PlaintextSink = std::function<Result<void>(std::span<const std::byte>)>;

// Which of the two forms a file held.
struct EncryptedForm {
    std::uint64_t chunks = 0;  // records of the chunked form; 0 for one message
};

// The one reader of encrypted copies: reads the file open at `in_fd` (from
// its start, whatever its offset) and hands its plaintext to `sink` in pieces
// of at most 1 MiB, so memory does not grow with the file. Success means
// every byte handed over authenticated. On failure part of the plaintext
// may have been handed over unauthenticated (the single-message form is
// checked only at its end): the sink's owner must then discard everything
// it got. Chunked records that hold no more than SINGLE_MESSAGE_LIMIT bytes
// are refused after they were handed over, as a file cut between two
// records: the writer chunks only larger sources. A triggered `stop` ends
// the reading with a Cancelled error.
//
// The texts are those of the format: "Encrypted file is too small to
// contain a valid header", "Invalid file: missing FRVN magic bytes",
// "Unsupported encryption format version: {} (expected 1)", "Key derivation
// failed: {}", "Truncated chunk length in encrypted file", "Truncated chunk
// data at chunk {} (expected {} bytes, {} available)", "Decryption failed on
// chunk {} (wrong password or corrupted data): {}", and "Failed to read
// encrypted file: {}" for the input's I/O errors.
Result<EncryptedForm> read_encrypted(std::stop_token stop, FileOps& ops, int in_fd,
                                     std::string_view password, const PlaintextSink& sink);

// Writes the plaintext of `input` to `output` (created or replaced), only
// after every part of the input has authenticated; the plaintext is staged in
// the output's own folder and never anywhere else. Stops as encrypt_file does.
Result<void> decrypt_file(std::stop_token stop, const std::filesystem::path& input,
                          const std::filesystem::path& output, std::string_view password,
                          FileOps& ops = system_file_ops());

// The PHC string "$argon2id$v=19$m=65536,t=3,p=1$<salt>$<hash>" with a new
// random salt. Fails only when the random source or 64 MiB of memory is
// unavailable.
Result<std::string> hash_password(std::string_view password);

// Whether `hash` is a PHC Argon2 string that matches `password`. Parameters
// above sane limits (memory over 1 GiB, more than 64 passes or 16 lanes) are
// refused before any hashing, so a planted hash cannot exhaust the machine.
bool verify_password(std::string_view password, std::string_view hash);

namespace detail {

// Streams the encrypted form of what `in_fd` holds into `out_fd`: header,
// then one message when `size` is at most SINGLE_MESSAGE_LIMIT, chunks
// otherwise. A read of the input refused with EACCES, EPERM or EBUSY is kind
// Locked, so a caller can tell a locked source from a full disk.
Result<void> write_encrypted(const std::stop_token& stop, FileOps& ops, int in_fd,
                             std::uint64_t size, int out_fd, std::string_view password);

}  // namespace detail

}  // namespace fv::engine
