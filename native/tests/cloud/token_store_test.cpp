/*
 * Checks how refresh tokens are stored, read back, deleted and migrated, down to the exact
 * reference strings and error texts. The fixture's tests talk to the Secret Service on a shared
 * private keyring, so what one test stores can still be there for the next, and each of them
 * deletes the main reference before it ends. One of them also stops that service halfway and
 * restarts it before its last checks. The two plain tests at the end need no bus: each builds its
 * own in-memory store, which can be told to fail at opening or at an operation.
 */
#include "cloud/token_store.hpp"

#include "cloud/secret_service.hpp"
#include "support/memory_secret_store.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>

namespace fv::cloud {
namespace {

constexpr std::string_view ID = "0b5f4a8e-6a53-4c1e-9d2a-1f7e3c2b9a10";
const std::string REFERENCE = "keyring:cloud_" + std::string(ID);

// The same behaviour against the desktop's Secret Service (gnome-keyring on a
// private bus) and the in-memory store.
class TokenStoreOnKeyring : public ::testing::Test {
protected:
    // The store member is constructed before SetUp runs, so its first real operation comes after
    // the keyring has been brought up here.
    void SetUp() override { test::PrivateKeyring::instance(); }
    SecretServiceStore store;
};

TEST_F(TokenStoreOnKeyring, StoresReplacesRetrievesAndDeletes) {
    auto reference = store_refresh_token(store, ID, "1//first-token");
    ASSERT_TRUE(reference.has_value()) << reference.error().message;
    EXPECT_EQ(*reference, REFERENCE);
    // 14 characters of "keyring:cloud_" plus the 36 of the ID.
    EXPECT_EQ(reference->size(), 50u);
    EXPECT_EQ(retrieve_refresh_token(store, *reference).value(), "1//first-token");

    // Storing again for the same destination replaces the secret.
    EXPECT_EQ(store_refresh_token(store, ID, "1//second-token").value(), REFERENCE);
    EXPECT_EQ(retrieve_refresh_token(store, REFERENCE).value(), "1//second-token");

    // Texts that are not ASCII survive the bus.
    EXPECT_TRUE(store_refresh_token(store, "other", "tök\xe2\x82\xac n").has_value());
    EXPECT_EQ(retrieve_refresh_token(store, "keyring:cloud_other").value(), "tök\xe2\x82\xac n");

    // Deleting takes the full reference, the same string that storing returned, not the bare ID.
    delete_refresh_token(store, REFERENCE);
    auto gone = retrieve_refresh_token(store, REFERENCE);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message,
              "Failed to retrieve token from keyring: No matching entry found in secure storage");
    delete_refresh_token(store, REFERENCE);  // a second delete stays quiet
    // Deleting one destination's entry, even twice, leaves the other's in place.
    EXPECT_EQ(retrieve_refresh_token(store, "keyring:cloud_other").value(), "tök\xe2\x82\xac n");
}

TEST_F(TokenStoreOnKeyring, MigratesPlainTokensOnly) {
    struct Case {
        const char* stored;
        bool moves;
    };
    // An empty token and one that already starts with "keyring:" come back unchanged; all other
    // texts move into the keyring.
    const Case cases[] = {
        {"1//plain-token", true},  {"", false}, {"keyring:cloud_elsewhere", false},
        {"Keyring:cloud_x", true},  // the prefix is case-sensitive
        {"keyring", true},          // shorter than the prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::string kept = migrate_token_to_keyring(store, ID, c.stored);
        if (c.moves) {
            EXPECT_EQ(kept, REFERENCE);
            // The moving rows share one ID, so each overwrites the secret of the row before;
            // reading it back shows that this row's text was stored.
            EXPECT_EQ(retrieve_refresh_token(store, kept).value(), c.stored);
        } else {
            EXPECT_EQ(kept, c.stored);
        }
    }
    delete_refresh_token(store, REFERENCE);
}

TEST_F(TokenStoreOnKeyring, AbsentServiceFailsStoringAndKeepsPlainTokens) {
    ASSERT_TRUE(store_refresh_token(store, ID, "1//kept").has_value());
    test::PrivateKeyring::instance().stop_keyring();
    // The same store object is used before, during and after the outage, so it has to cope with
    // losing the service and finding it again.
    SecretServiceStore& absent = store;
    auto stored = store_refresh_token(absent, ID, "1//token");
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().message.starts_with("Keyring unavailable: "))
        << stored.error().message;
    // When storing fails, migration hands the plain token back, so the caller still holds a usable
    // one.
    EXPECT_EQ(migrate_token_to_keyring(absent, ID, "1//token"), "1//token");
    auto retrieved = retrieve_refresh_token(absent, REFERENCE);
    ASSERT_FALSE(retrieved.has_value());
    EXPECT_TRUE(retrieved.error().message.starts_with("Keyring unavailable: "));
    // A text without the prefix is itself the token and needs no keyring.
    EXPECT_EQ(retrieve_refresh_token(absent, "1//plain").value(), "1//plain");
    delete_refresh_token(absent, REFERENCE);  // quiet

    // Back again: nothing was lost or changed while it was away.
    test::PrivateKeyring::instance().restart_keyring();
    EXPECT_EQ(retrieve_refresh_token(store, REFERENCE).value(), "1//kept");
    delete_refresh_token(store, REFERENCE);
}

TEST(TokenStore, ReferencesAreReadAsWritten) {
    test::MemorySecretStore store;
    ASSERT_TRUE(store_refresh_token(store, "", "empty-user").has_value());
    ASSERT_TRUE(store_refresh_token(store, "b", "token-b").has_value());
    // "keyring:" alone names the user "cloud_"; another destination's
    // reference is resolved under its own name, whatever the caller is.
    EXPECT_EQ(retrieve_refresh_token(store, "keyring:cloud_").value(), "empty-user");
    EXPECT_EQ(retrieve_refresh_token(store, "keyring:cloud_b").value(), "token-b");
    // An empty string has no prefix, so it counts as a plain token and is returned as a success.
    EXPECT_EQ(retrieve_refresh_token(store, "").value(), "");
    ASSERT_TRUE(store_refresh_token(store, "x", "t").has_value());
    // Nothing follows the prefix here, and the entry stored for the empty ID does not match it.
    auto missing = retrieve_refresh_token(store, "keyring:");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "Failed to retrieve token from keyring: No matching entry found in secure storage");
    delete_refresh_token(store, "keyring:cloud_b");
    EXPECT_FALSE(store.secret("FerroVane", "cloud_b"));
    delete_refresh_token(store, "plain-token");
    // Three entries were stored and one deleted; deleting by a plain token removed nothing.
    EXPECT_EQ(store.size(), 2u);
}

TEST(TokenStore, StoreErrorsCarryTheirPrefixes) {
    test::MemorySecretStore store;
    store.fail_operations = "collection is locked";
    auto stored = store_refresh_token(store, ID, "t");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message, "Failed to store token in keyring: collection is locked");
    EXPECT_EQ(migrate_token_to_keyring(store, ID, "t"), "t");
    auto read = retrieve_refresh_token(store, REFERENCE);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "Failed to retrieve token from keyring: collection is locked");

    // Both failures are set now, and the one from opening is reported.
    store.fail_open = "no session bus";
    stored = store_refresh_token(store, ID, "t");
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message, "Keyring unavailable: no session bus");
}

}  // namespace
}  // namespace fv::cloud
