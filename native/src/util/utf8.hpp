// UTF-8 checks and lossy conversion of file-system names for display and JSON.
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

// The text with every ill-formed sequence replaced by U+FFFD. Lossy: two
// different names can give the same text, so never use the result to reach
// the file again.
std::string to_utf8_lossy(std::string_view bytes);
// A path's bytes as text for logs, events and JSON keys (lossy, as above).
std::string path_to_text(const std::filesystem::path& path);

}  // namespace fv
