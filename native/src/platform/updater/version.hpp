// Semantic versions as the updater compares them: the running program's and
// the one an update manifest offers.
#pragma once

#include "util/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fv::platform::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;                     // kept for printing; no part of the order

    // "1.2.0", "1.2.0-beta.1", "1.2.0-beta.1+abc" (no leading "v").
    std::string to_string() const;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; one leading "v" or "V" is
// tolerated. Leading zeros, empty identifiers and other characters are
// refused.
Result<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a version with a pre-release sorts below the
// same version without one; pre-release identifiers compare one by one
// (numeric ones as numbers and below alphanumeric ones, which compare as
// ASCII), and a shorter list that is a prefix of a longer one sorts first.
// Build metadata is ignored, so equal precedence can differ in text.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace fv::platform::updater
