/*
 * Checks writing and parsing of RFC 3339 times and formatting by pattern. Parsed times keep whole
 * seconds and a nanosecond fraction apart, which covers years the system clock's type cannot hold;
 * converting to that type yields an empty result when the time does not fit.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace fv {
namespace {

using namespace std::chrono;

// The sum may have a finer or coarser unit than the clock, so it is cast back to the clock's own
// duration.
SystemTime at(sys_days day, nanoseconds since_midnight) {
    return time_point_cast<SystemTime::duration>(SystemTime(day) + since_midnight);
}

// The fraction has no digits, or three, six or nine, whichever is the shortest that loses nothing:
// 120 ms is written ".120", and 1 microsecond ".000001".
TEST(Rfc3339, WritesOffsetAndShortestExactFraction) {
    const sys_days day = 2025y / January / 2;
    struct Case {
        nanoseconds offset;
        const char* text;
    } cases[] = {
        {hours{3} + minutes{4} + seconds{5}, "2025-01-02T03:04:05+00:00"},
        {seconds{5} + milliseconds{120}, "2025-01-02T00:00:05.120+00:00"},
        {seconds{5} + microseconds{1}, "2025-01-02T00:00:05.000001+00:00"},
        {seconds{5} + nanoseconds{7}, "2025-01-02T00:00:05.000000007+00:00"},
        {nanoseconds{123456789}, "2025-01-02T00:00:00.123456789+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SystemTime time = at(day, c.offset);
        EXPECT_EQ(format_rfc3339(time), c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->to_system_time(), time);
    }
}

// The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00. In the last text, 23:00 at
// -13:00 is 36 hours into 29 February, which is noon on 1 March.
TEST(Rfc3339, ParsesOffsetsAndSeparators) {
    const SystemTime expected = at(2024y / March / 1, hours{12});
    for (const char* text :
         {"2024-03-01T12:00:00Z", "2024-03-01t12:00:00z", "2024-03-01 12:00:00+00:00",
          "2024-03-01T14:30:00+02:30", "2024-03-01T07:00:00-05:00", "2024-02-29T23:00:00-13:00"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->to_system_time(), expected);
    }
}

TEST(Rfc3339, HoldsEveryFourDigitYear) {
    struct Case {
        const char* text;
        sys_seconds whole;
        // Counts forward from whole, even before 1970: half a second past noon in 1600 is noon
        // plus 500'000'000.
        std::uint32_t fraction_ns;
        // A signed 64-bit count of nanoseconds from 1970 ends late on 2262-04-11, so that midnight
        // fits and 2263 does not.
        bool fits_system_time;
    } cases[] = {
        {"0000-01-01T00:00:00Z", sys_days{year{0} / January / 1}, 0, false},
        {"1600-02-29T12:00:00.5+00:00", sys_days{year{1600} / February / 29} + hours{12},
         500'000'000, false},
        {"1970-01-01T00:00:00Z", sys_seconds{}, 0, true},
        {"2262-04-11T00:00:00Z", sys_days{year{2262} / April / 11}, 0, true},
        {"2263-01-01T00:00:00Z", sys_days{year{2263} / January / 1}, 0, false},
        {"9999-12-31T23:59:59.999999999-01:00",
         sys_days{year{10000} / January / 1} + minutes{59} + seconds{59}, 999'999'999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->whole, c.whole);
        EXPECT_EQ(parsed->fraction_ns, c.fraction_ns);
        EXPECT_EQ(parsed->to_system_time().has_value(), c.fits_system_time);
    }
}

// Besides impossible dates and hours, this covers a missing offset, a dot without digits, an
// offset without its colon and a trailing space.
TEST(Rfc3339, RefusesMalformedTexts) {
    for (const char* text : {"", "2024-03-01", "2024-03-01T12:00:00", "2024-02-30T00:00:00Z",
                             "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-01T24:00:00Z",
                             "2024-03-01T12:60:00Z", "2024-03-01T12:00:00.Z",
                             "2024-03-01T12:00:00+0100", "2024-03-01T12:00:00Z ", "yesterday"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_rfc3339(text).has_value());
    }
}

TEST(FormatTime, WritesUtcPatterns) {
    // Passing Utc keeps the result independent of the zone of the machine running the test.
    SystemTime time = at(2025y / January / 2, hours{3} + minutes{4} + seconds{5});
    EXPECT_EQ(format_time(time, "%Y%m%dT%H%M%SZ", TimeZone::Utc), "20250102T030405Z");
    EXPECT_EQ(format_time(time, "%Y-%m-%d_%H%M%S", TimeZone::Utc), "2025-01-02_030405");
}

}  // namespace
}  // namespace fv
