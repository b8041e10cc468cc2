/*
 * Parses, prints and orders semantic versions. parse_version works from the right: it cuts off the
 * build metadata, then the pre-release, and reads what remains as three numbers. compare_versions
 * relies on what parsing has checked, since numeric identifiers without leading zeros can be
 * compared as text. A Version filled in by other means has to keep the same rules for the order to
 * hold.
 */
#include "platform/updater/version.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace fv::platform::updater {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    // Also true for empty text, so parse_number and parse_version rule that out themselves.
    return std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits only, no leading zero, fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. The maximum is 18446744073709551615: with value
        // 1844674407370955161, a next digit 5 still fits and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part. Callers
// can therefore refuse a doubled, leading or trailing separator by looking for an empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // At equal length, text order and numeric order agree: "10" sorts below "12".
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) {
        // The first identifier follows a "-" and later ones a ".", so {"beta", "1"} becomes
        // "-beta.1".
        out += i == 0 ? '-' : '.';
        out += pre_release[i];
    }
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<Version> parse_version(std::string_view text) {
    auto invalid = [&] {
        // Appended rather than concatenated: GCC 12 warns (-Wrestrict) on
        // a literal + string here in optimised builds.
        std::string message(1, '`');
        message.append(text).append("` is not a valid version");
        return make_error(std::move(message), ErrorKind::InvalidInput);
    };
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) rest.remove_prefix(1);

    Version version;
    // The build goes first because it may contain a "-": in "1.0.0+a-b" the dash must not start a
    // pre-release.
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (std::string_view part : split(build, '.')) {
            if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
                return invalid();
            }
        }
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // The first dash separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
    // single identifier "x-y".
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split(rest.substr(dash + 1), '.')) {
            if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
                return invalid();
            }
            // An all-digit identifier must also fit 64 bits. "01" is refused, while "0a" holds a
            // letter and passes.
            if (all_digits(part) && !parse_number(part)) return invalid();  // leading zero
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    std::vector<std::string_view> numbers = split(rest, '.');
    if (numbers.size() != 3) return invalid();
    auto major = parse_number(numbers[0]);
    auto minor = parse_number(numbers[1]);
    auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch) return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre_release.empty() != b.pre_release.empty()) {
        // A release sorts above any of its pre-releases.
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // The first differing identifier decides, so beta.2 sorts below beta.10.
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // All shared identifiers were equal, so the count decides: beta sorts below beta.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace fv::platform::updater
