// The escapes of JSON strings, decoded in one place by every reader of JSON
// text: the strict layer and the quick readers of the manifest and history.
#pragma once

#include <cstdint>

namespace fv::json {

// The byte that the one-letter escape \<letter> of a string stands for; 0 for
// any other letter ('u' is followed by four hex digits instead).
constexpr char escaped_byte(char letter) {
    switch (letter) {
        case '"':
        case '\\':
        case '/':
            return letter;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// The value of a hex digit of a \u escape; -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point that the surrogate pair \u<high>\u<low> stands for.
constexpr std::uint32_t surrogate_pair(std::uint32_t high, std::uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace fv::json
