/*
 * Checks UTF-8 validation, replacement of ill-formed bytes by U+FFFD, and upper-casing that leaves
 * ill-formed bytes alone.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(Utf8, ValidatesAndReplacesIllFormedSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // A cut-off but so far correct start counts as one error, so E2 82 gives a single U+FFFD. In
    // ED A0 80 the second byte may not follow ED, so the three bytes are replaced one by one.
    const Case cases[] = {
        {"ascii", "report.txt", true, "report.txt"},
        {"two-byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"latin-1 byte", "caf\xE9.txt", false, "caf" + fffd + ".txt"},
        {"overlong slash", "\xC0\xAF", false, fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"truncated at end", "a\xE2\x82", false, "a" + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(std::string_view(c.bytes)), c.valid);
        EXPECT_EQ(to_utf8_lossy(std::string_view(c.bytes)), c.lossy);
    }
}

// Both small sigmas map to the same capital, so upper-casing cannot be undone.
TEST(Utf8, UpperCasesEachCodePointByItsSimpleMapping) {
    EXPECT_EQ(utf8_upper("Dir/report.txt"), "DIR/REPORT.TXT");
    EXPECT_EQ(utf8_upper("caf\xC3\xA9"), "CAF\xC3\x89");            // é -> É
    EXPECT_EQ(utf8_upper("\xCF\x83\xCF\x82"), "\xCE\xA3\xCE\xA3");  // σ and ς -> Σ
    EXPECT_EQ(utf8_upper("caf\xE9"), "CAF\xE9");  // an ill-formed byte stays as it is
}

}  // namespace
}  // namespace fv
