/*
 * Checks that TRY hands the first error to the caller unchanged, and that adding a prefix to an
 * error alters its message but not its kind.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

namespace fv {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return make_error("not a digit", ErrorKind::InvalidInput);
    return c - '0';
}

Result<int> sum_digits(char a, char b) {
    // On an error TRY returns from sum_digits at once, so b is not parsed when a is bad.
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

TEST(Result, TryPropagatesFirstError) {
    EXPECT_EQ(sum_digits('2', '3').value(), 5);
    auto failed = sum_digits('2', 'x');
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "not a digit");
    EXPECT_EQ(failed.error().kind, ErrorKind::InvalidInput);
}

TEST(Result, PrefixKeepsKind) {
    Error e = make_error("disk full", ErrorKind::Io).prefixed("Failed to save config: ");
    EXPECT_EQ(e.message, "Failed to save config: disk full");
    EXPECT_EQ(e.kind, ErrorKind::Io);
}

}  // namespace
}  // namespace fv
