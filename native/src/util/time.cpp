/*
 * Turns times into text and RFC 3339 text back into times. Parsing moves one position through the
 * text with small helpers that advance it only on success, then checks the ranges and yields a
 * UtcInstant, whole UTC seconds with the nanosecond fraction apart. to_system_time narrows that to
 * the system clock's range, and format_rfc3339 writes the whole seconds through format_time and
 * adds the fraction itself.
 */
#include "util/time.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace fv {
namespace {

using namespace std::chrono;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    // `pos` and `out` change only once all the digits are read; a sign or space among them fails.
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string format_rfc3339(SystemTime time) {
    // floor, not truncation: half a second before 1970 becomes 23:59:59 plus 500,000,000 ns, so
    // the fraction is never negative.
    auto whole = floor<seconds>(time);
    auto nanos = duration_cast<nanoseconds>(time - whole).count();
    std::string text = format_time(whole, "%Y-%m-%dT%H:%M:%S", TimeZone::Utc);
    if (nanos != 0) {
        std::array<char, 16> digits{};
        std::snprintf(digits.data(), digits.size(), "%09lld", static_cast<long long>(nanos));
        std::string_view fraction(digits.data(), 9);
        // The shortest of 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives ".250", while
        // 1,500 ns needs ".000001500".
        if (nanos % 1'000'000 == 0)
            fraction = fraction.substr(0, 3);
        else if (nanos % 1'000 == 0)
            fraction = fraction.substr(0, 6);
        text += '.';
        text += fraction;
    }
    text += "+00:00";
    return text;
}

std::string now_rfc3339() {
    return format_rfc3339(system_clock::now());
}

std::optional<SystemTime> UtcInstant::to_system_time() const {
    using Nanos = SystemTime::duration;
    // One second short of the clock's range, so that adding a fraction below one second cannot
    // overflow. With 64-bit nanoseconds the limit is 9,223,372,035 s, about 292 years either side
    // of 1970.
    constexpr seconds LIMIT = duration_cast<seconds>(Nanos::max()) - seconds{1};
    const seconds since_epoch = whole.time_since_epoch();
    if (since_epoch > LIMIT || since_epoch < -LIMIT) return std::nullopt;
    return SystemTime(duration_cast<Nanos>(since_epoch) + Nanos{fraction_ns});
}

Result<UtcInstant> parse_rfc3339(std::string_view text) {
    auto fail = [&] {
        return make_error("invalid RFC 3339 time: " + std::string(text), ErrorKind::InvalidInput);
    };
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
        !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
        !read_digits(text, pos, 2, day))
        return fail();
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
        return fail();
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, second))
        return fail();
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            // Digits past the ninth are read but not used, which truncates to nanoseconds and
            // keeps `nanos` from overflowing.
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return fail();
        // Scales the digits to nanoseconds: ".25" has given 25 and is multiplied by ten seven
        // times, to 250,000,000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset_minutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int off_h = 0, off_m = 0;
        if (!read_digits(text, pos, 2, off_h) || !expect(text, pos, ':') ||
            !read_digits(text, pos, 2, off_m) || off_h > 23 || off_m > 59)
            return fail();
        offset_minutes = sign * (off_h * 60 + off_m);
    } else {
        // A time without a zone is refused rather than taken for UTC or local time.
        return fail();
    }
    if (pos != text.size()) return fail();

    // Built unchecked; ok() below refuses dates such as 30 February, which sys_days would roll
    // over into March.
    year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                        std::chrono::day{static_cast<unsigned>(day)}};
    // A leap second (:60) is accepted and folded into the next second.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return fail();
    // Whole seconds and the fraction apart: seconds since the epoch in 64
    // bits reach far beyond year 9999, nanoseconds would not.
    sys_seconds local = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
    // The offset is local time minus UTC, so it is subtracted: 00:30+02:00 is 22:30 UTC of the day
    // before.
    return UtcInstant{local - minutes{offset_minutes}, static_cast<std::uint32_t>(nanos)};
}

std::string format_time(SystemTime time, std::string_view format, TimeZone zone) {
    std::time_t seconds_since_epoch = system_clock::to_time_t(floor<seconds>(time));
    std::tm parts{};
    if (zone == TimeZone::Utc)
        gmtime_r(&seconds_since_epoch, &parts);
    else
        localtime_r(&seconds_since_epoch, &parts);
    // strftime needs a NUL-terminated pattern, which a string_view does not promise.
    std::string pattern(format);
    std::array<char, 256> buffer{};
    // strftime returns 0 both for an empty result and for a full buffer; the
    // formats used here are short, so an empty result is the honest answer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::size_t written = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &parts);
#pragma GCC diagnostic pop
    return std::string(buffer.data(), written);
}

}  // namespace fv
