// UTF-8 in one place: well-formedness checks, decoding and encoding of code
// points, lossy conversion of file-system names for display and JSON, the
// Unicode lower-case mapping and white space.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fv {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Length of the well-formed sequence that starts at `pos` (< s.size()), or 0
// when the bytes there are ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);
bool path_is_valid_utf8(const std::filesystem::path& path);

// The code point of the sequence at `pos` (< s.size()) and its length; length
// 0 when the bytes there are ill-formed.
struct DecodedCodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};
DecodedCodePoint decode_utf8(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of `cp` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

// The full Unicode lower-case mapping of a text: the simple mappings from
// glibc's C.UTF-8 tables whatever the process locale, İ to "i" + U+0307, and
// a capital sigma to its final form at the end of a word. Ill-formed bytes
// are copied through unchanged.
std::string utf8_lower(std::string_view text);

// Each code point's simple Unicode upper-case mapping (glibc's C.UTF-8
// tables whatever the process locale; ASCII only without them). Close to,
// but not the same as, what a drive that folds case compares: exFAT's
// up-case table keeps "ı" and "I" apart. Ill-formed bytes are copied through
// unchanged.
std::string utf8_upper(std::string_view text);

// Unicode white space (White_Space property).
bool is_unicode_space(char32_t c);
// True when the well-formed text holds nothing but white space (or nothing).
bool is_blank(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD. Lossy: two
// different names can give the same text, so never use the result to reach
// the file again.
std::string to_utf8_lossy(std::string_view bytes);
// A path's bytes as text for logs, events and JSON keys (lossy, as above).
std::string path_to_text(const std::filesystem::path& path);

}  // namespace fv
