#include "util/utf8.hpp"

#include <cstdint>

namespace fv {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes
// there are ill-formed. The ranges follow the Unicode "well-formed UTF-8"
// table, so overlong forms and surrogates are refused.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    std::uint8_t b1 = byte(pos + 1);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        std::uint8_t b = byte(pos + i);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

// Length of the maximal prefix of an ill-formed sequence, which becomes one
// U+FFFD (the substitution practice the Unicode standard recommends).
std::size_t invalid_prefix_length(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(pos);
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    for (; n < len && pos + n < s.size(); ++n) {
        std::uint8_t b = byte(pos + n);
        if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t len = sequence_length(bytes, pos);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

bool path_is_valid_utf8(const std::filesystem::path& path) {
    return is_valid_utf8(std::string_view(path.native()));
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t len = sequence_length(bytes, pos);
        if (len != 0) {
            out.append(bytes.substr(pos, len));
            pos += len;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += invalid_prefix_length(bytes, pos);
        }
    }
    return out;
}

std::string path_to_text(const std::filesystem::path& path) {
    return to_utf8_lossy(std::string_view(path.native()));
}

}  // namespace fv
