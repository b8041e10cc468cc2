#include "util/utf8.hpp"

#include <locale.h>

#include <cstdint>
#include <cwctype>
#include <vector>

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

// --- Unicode case -------------------------------------------------------------

// glibc's C.UTF-8 locale carries the Unicode simple case mappings whatever
// the process locale is; without it only ASCII is folded.
locale_t utf8_ctype() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

char32_t simple_lower(char32_t cp) {
    if (locale_t locale = utf8_ctype()) {
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
}

bool is_cased(char32_t cp) {
    locale_t locale = utf8_ctype();
    if (!locale) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    auto c = static_cast<wint_t>(cp);
    return iswupper_l(c, locale) || iswlower_l(c, locale);
}

// The common case-ignorable characters: word-internal punctuation and the
// combining marks that may sit between a letter and a final sigma.
bool is_case_ignorable(char32_t cp) {
    switch (cp) {
        case '\'':
        case '.':
        case ':':
        case '^':
        case '`':
        case 0x00A8:
        case 0x00AD:
        case 0x00AF:
        case 0x00B4:
        case 0x00B7:
        case 0x00B8:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
            return true;
        default:
            return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                   (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                   (cp >= 0xFE20 && cp <= 0xFE2F);
    }
}

// Capital sigma lower-cases to the final form when a cased letter precedes it
// and none follows (case-ignorable characters in between do not count).
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
    bool cased_before = false;
    for (std::size_t k = at; k-- > 0;) {
        if (is_case_ignorable(cps[k])) continue;
        cased_before = is_cased(cps[k]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t k = at + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
    auto b0 = static_cast<std::uint8_t>(s[pos]);
    if (b0 < 0x80) return 1;
    LeadRule rule = lead_rule(b0);
    if (rule.length == 0) return 0;
    return fitting_prefix(s, pos, rule) == rule.length ? rule.length : 0;
}

DecodedCodePoint decode_utf8(std::string_view s, std::size_t pos) {
    const std::size_t length = utf8_sequence_length(s, pos);
    if (length == 0) return {};
    auto lead = static_cast<std::uint8_t>(s[pos]);
    char32_t cp = length == 1   ? lead
                  : length == 2 ? (lead & 0x1Fu)
                  : length == 3 ? (lead & 0x0Fu)
                                : (lead & 0x07u);
    for (std::size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<std::uint8_t>(s[pos + k]) & 0x3Fu);
    return {cp, length};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_lower(std::string_view text) {
    std::vector<char32_t> cps;
    std::vector<bool> valid;
    for (std::size_t i = 0; i < text.size();) {
        DecodedCodePoint decoded = decode_utf8(text, i);
        // An ill-formed byte is kept as itself, to be copied through.
        cps.push_back(decoded.length ? decoded.value : static_cast<unsigned char>(text[i]));
        valid.push_back(decoded.length != 0);
        i += decoded.length ? decoded.length : 1;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        char32_t cp = cps[k];
        if (!valid[k]) {
            out += static_cast<char>(cp);  // an ill-formed byte, copied as it was
        } else if (cp == 0x0130) {
            // The one unconditional mapping to two code points: i + combining dot above.
            append_utf8(out, U'i');
            append_utf8(out, 0x0307);
        } else if (cp == 0x03A3) {
            append_utf8(out, is_final_sigma(cps, k) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, simple_lower(cp));
        }
    }
    return out;
}

std::string utf8_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t locale = nullptr;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 32 : byte);
            ++i;
            continue;
        }
        DecodedCodePoint decoded = decode_utf8(text, i);
        if (decoded.length == 0) {
            out += static_cast<char>(byte);  // an ill-formed byte, copied as it was
            ++i;
            continue;
        }
        if (!locale) locale = utf8_ctype();
        char32_t upper = decoded.value;
        if (locale) upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(upper), locale));
        append_utf8(out, upper);
        i += decoded.length;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        DecodedCodePoint decoded = decode_utf8(text, i);
        if (decoded.length == 0 || !is_unicode_space(decoded.value)) return false;
        i += decoded.length;
    }
    return true;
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
