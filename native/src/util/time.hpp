// Wall-clock times as the stored files write them (RFC 3339 in UTC with a
// "+00:00" offset) and strftime-style formatting in UTC or local time.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fv {

using SystemTime = std::chrono::system_clock::time_point;

enum class TimeZone { Utc, Local };

// "2025-01-02T03:04:05+00:00"; a fraction of a second is written only when it
// is non-zero, with 3, 6 or 9 digits (the fewest that hold it exactly).
std::string format_rfc3339(SystemTime time);

// The current time in that form.
std::string now_rfc3339();

// A UTC instant read from text: whole seconds since the epoch and the
// nanoseconds within that second. Holds any four-digit year, which one
// 64-bit count of nanoseconds (SystemTime) cannot: it ends in 1677 and 2262.
struct UtcInstant {
    std::chrono::sys_seconds whole{};  // the instant's whole second
    std::uint32_t fraction_ns = 0;     // 0..999,999,999 within it

    auto operator<=>(const UtcInstant&) const = default;

    // The same instant as a SystemTime; nullopt outside about 1677-2262.
    std::optional<SystemTime> to_system_time() const;
};

// Parses an RFC 3339 date and time with its offset ("Z", "+hh:mm" or
// "-hh:mm"; "T", "t" or a blank between date and time; any number of
// fraction digits, kept to the nanosecond). Years 0000-9999.
Result<UtcInstant> parse_rfc3339(std::string_view text);

// strftime-style formatting ("%Y-%m-%d_%H%M%S") in UTC or in the local zone.
std::string format_time(SystemTime time, std::string_view format, TimeZone zone);

}  // namespace fv
