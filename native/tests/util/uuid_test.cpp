/*
 * Checks random ids for shape and distinctness, and the formatter on fixed bytes, where the whole
 * text is known in advance.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace fv {
namespace {

const std::regex V4_FORM("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Uuid, NewIdsAreCanonicalVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, V4_FORM)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, FormatSetsVersionAndVariantBits) {
    std::array<std::uint8_t, 16> all_ones{};
    all_ones.fill(0xFF);
    // Only the version digit (f to 4) and the top variant bits (f to b) differ from the input.
    EXPECT_EQ(format_uuid_v4(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace fv
