#include "util/utf8.hpp"

#include <cstdint>

namespace fv {
namespace {

// The rule a lead byte sets: how long its sequence is and the range its
// second byte must fall in (the Unicode "well-formed UTF-8" table, which
// refuses overlong forms and surrogates). Length 0: not a lead byte.
struct LeadRule {
    std::size_t length = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
};

LeadRule lead_rule(std::uint8_t b0) {
    if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        return {3, static_cast<std::uint8_t>(b0 == 0xE0 ? 0xA0 : 0x80),
                static_cast<std::uint8_t>(b0 == 0xED ? 0x9F : 0xBF)};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        return {4, static_cast<std::uint8_t>(b0 == 0xF0 ? 0x90 : 0x80),
                static_cast<std::uint8_t>(b0 == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

// How many bytes from `pos` continue the sequence its lead byte starts (the
// lead included), stopping at the first byte that does not fit.
std::size_t fitting_prefix(std::string_view s, std::size_t pos, const LeadRule& rule) {
    std::size_t n = 1;
    for (; n < rule.length && pos + n < s.size(); ++n) {
        auto b = static_cast<std::uint8_t>(s[pos + n]);
        if (n == 1 ? (b < rule.lo || b > rule.hi) : (b < 0x80 || b > 0xBF)) break;
    }
    return n;
}

// Length of the maximal prefix of an ill-formed sequence, which becomes one
// U+FFFD (the substitution practice the Unicode standard recommends).
std::size_t invalid_prefix_length(std::string_view s, std::size_t pos) {
    LeadRule rule = lead_rule(static_cast<std::uint8_t>(s[pos]));
    return rule.length == 0 ? 1 : fitting_prefix(s, pos, rule);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
    auto b0 = static_cast<std::uint8_t>(s[pos]);
    if (b0 < 0x80) return 1;
    LeadRule rule = lead_rule(b0);
    if (rule.length == 0) return 0;
    return fitting_prefix(s, pos, rule) == rule.length ? rule.length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t len = utf8_sequence_length(bytes, pos);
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
        std::size_t len = utf8_sequence_length(bytes, pos);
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
