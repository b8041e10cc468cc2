/*
 * Checks that parse_version, to_string and compare_versions follow semantic versioning, with one
 * leading v or V allowed on top. Valid texts pass through a shared helper that parses them and
 * records failures, and are then printed or compared. Refused texts go to parse_version directly,
 * so that the error wording can be checked too.
 */
#include "platform/updater/version.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace fv::platform::updater {
namespace {

// A failed parse is recorded and replaced by a default Version, so the calling test runs on. The
// message is built only on failure, when error() holds something.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error().message;
    return parsed ? *parsed : Version{};
}

TEST(VersionParse, ReadsSemanticVersionsAndPrintsThemWithoutThePrefix) {
    struct Case {
        const char* text;
        const char* printed;
    };
    // The last entry is 2^64 - 1, the largest number accepted; one more is in the refused list
    // below.
    const Case cases[] = {
        {"1.1.0", "1.1.0"},
        {"v1.2.3", "1.2.3"},
        {"V10.20.30", "10.20.30"},
        {"1.2.0-beta.1", "1.2.0-beta.1"},
        {"1.2.0-rc-1+build.5", "1.2.0-rc-1+build.5"},
        {"0.0.0+0001", "0.0.0+0001"},  // leading zeros are fine in build metadata
        {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(v(c.text).to_string(), c.printed);
    }
}

TEST(VersionParse, RefusesWhatIsNotASemanticVersion) {
    const char* cases[] = {
        "",           "v",           "1",
        "1.2",        "1.2.3.4",     "01.2.3",
        "1.02.3",     "1.2.03",      "1.2.3-",
        "1.2.3-01",   "1.2.3-a..b",  "1.2.3+",
        "1.2.3+a..b", "1.2.3-a_b",   " 1.2.3",
        "1.2.3 ",     "vv1.2.3",     "1.2.x",
        "-1.2.3",     "1.2.3-beta!", "18446744073709551616.0.0",
        "1.2.3+ü",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_version(text);
        // Leaves the test at the first accepted text, because error() below needs a failed result.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, "`" + std::string(text) + "` is not a valid version");
    }
}

TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
    // Each is below the next.
    const std::vector<std::string_view> ascending = {
        "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",      "1.0.1",        "1.1.0-0",       "1.1.0",
        "1.1.1",      "1.2.0",        "1.10.0",        "2.0.0",
    };
    // Sixteen entries give fifteen neighbouring pairs, each compared both ways. Numeric parts
    // count as numbers: beta.2 is below beta.11, and 1.2.0 below 1.10.0.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
        EXPECT_EQ(compare_versions(v(ascending[i]), v(ascending[i + 1])),
                  std::strong_ordering::less);
        EXPECT_EQ(compare_versions(v(ascending[i + 1]), v(ascending[i])),
                  std::strong_ordering::greater);
    }
}

TEST(VersionOrder, IgnoresBuildMetadataAndThePrefix) {
    EXPECT_EQ(compare_versions(v("1.1.0+a"), v("1.1.0+b")), std::strong_ordering::equal);
    EXPECT_EQ(compare_versions(v("v1.1.0"), v("1.1.0")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace fv::platform::updater
