#include "engine/decompression.hpp"

#include <zstd.h>

#include <string>
#include <vector>

namespace fv::engine {
namespace {

struct DctxDeleter {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Large enough that a whole block leaves in one piece (fewer writes).
constexpr std::size_t OUTPUT_PIECE = 1 << 20;

Error decoder_error(std::string_view text) {
    return make_error("Decompression failed: " + std::string(text), ErrorKind::InvalidInput);
}

}  // namespace

struct ZstdDecoder::State {
    std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx;
    std::vector<std::byte> out = std::vector<std::byte>(OUTPUT_PIECE);
    // The decoder's last hint: 0 once a frame is complete and flushed (and
    // before any input).
    std::size_t pending = 0;
};

ZstdDecoder::ZstdDecoder(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZstdDecoder::ZstdDecoder(ZstdDecoder&&) noexcept = default;
ZstdDecoder& ZstdDecoder::operator=(ZstdDecoder&&) noexcept = default;
ZstdDecoder::~ZstdDecoder() = default;

Result<ZstdDecoder> ZstdDecoder::create() {
    auto state = std::make_unique<State>();
    state->dctx.reset(ZSTD_createDCtx());
    if (!state->dctx) return decoder_error("out of memory");
    return ZstdDecoder(std::move(state));
}

Result<void> ZstdDecoder::pump(std::span<const std::byte> input, const DecodedSink& sink) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        ZSTD_outBuffer out{m_state->out.data(), m_state->out.size(), 0};
        const std::size_t hint = ZSTD_decompressStream(m_state->dctx.get(), &out, &in);
        if (ZSTD_isError(hint)) return decoder_error(ZSTD_getErrorName(hint));
        m_state->pending = hint;
        if (out.pos > 0) TRY(sink(std::span<const std::byte>(m_state->out).first(out.pos)));
        // A full output piece may leave decoded bytes inside the decoder,
        // unless the frame just ended (asking again would start the next).
        if (in.pos == in.size && (out.pos < out.size || hint == 0)) return ok();
    }
}

Result<void> ZstdDecoder::feed(std::span<const std::byte> input, const DecodedSink& sink) {
    if (input.empty()) return ok();
    return pump(input, sink);
}

void ZstdDecoder::reset() {
    ZSTD_DCtx_reset(m_state->dctx.get(), ZSTD_reset_session_only);
    m_state->pending = 0;
}

Result<void> ZstdDecoder::finish() const {
    // pump() returns only once the decoder holds no decoded bytes back, so
    // all that is left to see is whether the last frame was complete. No
    // input at all is an empty stream.
    if (m_state->pending != 0) return decoder_error("the data ends inside a frame");
    return ok();
}

}  // namespace fv::engine
