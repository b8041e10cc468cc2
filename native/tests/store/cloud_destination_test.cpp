/*
 * Checks how one cloud destination record is read from JSON and written back: keys in any order, a
 * fixed order on output, and the exact error messages.
 */
#include "store/records/cloud_destination.hpp"

#include <gtest/gtest.h>

namespace fv::cloud {
namespace {

Result<CloudDestination> from_text(std::string_view text) {
    return json::parse_text<CloudDestination>(text, read_cloud_destination);
}

// The unknown key "extra" is skipped and does not come back in the output.
TEST(CloudDestinationRecord, ReadsAnyOrderAndWritesDeclarationOrder) {
    auto destination =
        from_text(R"({"refresh_token":"plain-token","folder_path":"Backups","enabled":true,)"
                  R"("name":"Drive","provider":"GoogleDrive","id":"d1","extra":[1]})");
    ASSERT_TRUE(destination.has_value()) << destination.error().message;
    EXPECT_EQ(destination->provider, CloudProvider::GoogleDrive);
    EXPECT_EQ(json::dump_compact(to_json(*destination)),
              R"({"id":"d1","provider":"GoogleDrive","name":"Drive","enabled":true,)"
              R"("folder_path":"Backups","refresh_token":"plain-token"})");
}

TEST(CloudDestinationRecord, RefusesRepeatedKeysAndUnknownProviders) {
    // The column is where the second value starts: the repeated key fills columns 13 to 18, the
    // colon is 19, so 20.
    auto repeated = from_text(R"({"name":"a","name":"b"})");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message, "duplicate field `name` at line 1 column 20");

    // Variant names are case-sensitive. The bad value is reported before the members that are also
    // absent.
    auto provider = from_text(R"({"provider":"dropbox"})");
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().message,
              "unknown variant `dropbox`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox` at "
              "line 1 column 13");

    // An already parsed value has no text position, so the message ends without line and column.
    auto not_object =
        json::parse_value<CloudDestination>(nlohmann::json::array(), read_cloud_destination);
    ASSERT_FALSE(not_object.has_value());
    EXPECT_EQ(not_object.error().message,
              "invalid type: sequence, expected struct CloudDestination");
}

}  // namespace
}  // namespace fv::cloud
