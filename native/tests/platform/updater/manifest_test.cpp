/*
 * Feeds manifest texts to parse_update_manifest and checks the fields it returns or the exact
 * error. The parser reads only the entry for linux-x86_64 and leaves the judgement on a missing
 * package to its caller. The error texts include line and column, so a change in how the reader
 * counts positions breaks these tests.
 */
#include "platform/updater/manifest.hpp"

#include <gtest/gtest.h>

namespace fv::platform::updater {
namespace {

TEST(UpdateManifest, ReadsTheMembersAndOurPlatformsEntry) {
    // Unknown members such as extra and size are skipped. The Windows entry has no signature and
    // still does no harm, so entries of other platforms are not checked. The version keeps its
    // leading v.
    auto manifest = parse_update_manifest(R"({
      "version": "v1.2.0", "notes": "Faster copies", "pub_date": "2025-01-31T12:00:00Z",
      "extra": [1, 2],
      "platforms": {
        "windows-x86_64": {"url": "https://h/w.exe", "format": "whatever"},
        "linux-x86_64": {"url": "https://h/ferrovane", "signature": "sig text", "size": 5}
      }
    })");
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->version, "v1.2.0");
    EXPECT_EQ(manifest->notes, "Faster copies");
    EXPECT_EQ(manifest->pub_date, "2025-01-31T12:00:00Z");
    ASSERT_TRUE(manifest->package);
    EXPECT_EQ(manifest->package->url, "https://h/ferrovane");
    EXPECT_EQ(manifest->package->signature, "sig text");
}

TEST(UpdateManifest, OptionalMembersMayBeMissingOrNull) {
    // Here notes is null and pub_date is absent, and both have to come out empty.
    auto manifest = parse_update_manifest(R"({"version":"1.2.0","notes":null,"platforms":{}})");
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_FALSE(manifest->notes);
    EXPECT_FALSE(manifest->pub_date);
    EXPECT_FALSE(manifest->package);  // the updater decides whether that is an error
}

TEST(UpdateManifest, RefusesBrokenManifestsWithTheReadersWords) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1. A wrong type or a duplicate points at the first character of the
    // value: 120 starts at column 12, the second version's value at 30. A missing field is
    // reported one past the closing brace of its object, so the 16 characters of the
    // platforms-only text give 17. Trailing text is reported at its first character that is not a
    // space.
    const Case cases[] = {
        {"", "Invalid update manifest: EOF while parsing a value at line 1 column 1"},
        {"<html>Not found</html>", "Invalid update manifest: expected value at line 1 column 1"},
        {R"({"platforms":{}})",
         "Invalid update manifest: missing field `version` at line 1 column 17"},
        {R"({"version":"1.2.0"})",
         "Invalid update manifest: missing field `platforms` at line 1 column 20"},
        {R"({"version":120,"platforms":{}})",
         "Invalid update manifest: invalid type: integer `120`, expected a string at line 1 column "
         "12"},
        {R"({"version":"1.2.0","version":"9.0.0","platforms":{}})",
         "Invalid update manifest: duplicate field `version` at line 1 column 30"},
        {R"({"version":"1.2.0","platforms":[]})",
         "Invalid update manifest: invalid type: sequence, expected a map of platforms at line 1 "
         "column 32"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
         "Invalid update manifest: missing field `signature` at line 1 column 69"},
        {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"a","signature":"b"},"linux-x86_64":{"url":"c","signature":"d"}}})",
         "Invalid update manifest: duplicate field `linux-x86_64` at line 1 column 91"},
        {R"({"version":"1.2.0","platforms":{}} trailing)",
         "Invalid update manifest: trailing characters at line 1 column 36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto manifest = parse_update_manifest(c.text);
        ASSERT_FALSE(manifest);
        // The full message is compared, so the prefix, the reader's wording and the position all
        // have to stay the same.
        EXPECT_EQ(manifest.error().message, c.error);
    }
}

}  // namespace
}  // namespace fv::platform::updater
