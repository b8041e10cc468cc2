// Streaming zstd decoding: the one way the engine reads a compressed copy.
// Memory stays bounded whatever the data claims (a frame's window is capped
// at the library's default limit of 128 MiB, and the decoded bytes leave in
// pieces), so a crafted file cannot exhaust memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "util/result.hpp"

namespace fv::engine {

// Receives decoded bytes in order; its error ends the decoding unchanged.
using DecodedSink = std::function<Result<void>(std::span<const std::byte>)>;

// Decodes a sequence of zstd frames (several frames one after another, as
// the command-line tool writes them, decode to their concatenation; skippable
// frames are skipped) fed in pieces of any size. Failures read
// "Decompression failed: {decoder's text}". One decoder per stream; used from
// one thread at a time.
class ZstdDecoder {
public:
    static Result<ZstdDecoder> create();
    ZstdDecoder(ZstdDecoder&&) noexcept;
    ZstdDecoder& operator=(ZstdDecoder&&) noexcept;
    ~ZstdDecoder();

    Result<void> feed(std::span<const std::byte> input, const DecodedSink& sink);
    // After the last piece: fails when the data ended inside a frame.
    Result<void> finish() const;
    // Ready for a new stream, keeping the decoder's memory.
    void reset();

private:
    struct State;
    explicit ZstdDecoder(std::unique_ptr<State> state);
    Result<void> pump(std::span<const std::byte> input, const DecodedSink& sink);
    std::unique_ptr<State> m_state;
};

}  // namespace fv::engine
