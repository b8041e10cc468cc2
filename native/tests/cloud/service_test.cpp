#include "cloud/service.hpp"

#include "cloud/token_store.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fv::cloud {
namespace {

class CloudServiceTest : public ::testing::Test {
protected:
    CloudServiceTest() : secrets(std::make_shared<test::MemorySecretStore>()) {
        store::AppConfig config;
        job_id = config.add_job(store::BackupJob::create("Photos", "/src", "/dst"));
        EXPECT_TRUE(config.save().has_value());
    }
    std::vector<CloudDestination> destinations() {
        return store::AppConfig::load().find_job(job_id)->cloud_destinations;
    }

    test::ScopedConfigHome home;
    std::shared_ptr<test::MemorySecretStore> secrets;
    CloudService service{secrets, OAuthEnvironment{}};
    std::string job_id;
};

TEST_F(CloudServiceTest, AddsADestinationWhoseTokenLivesInTheSecretStore) {
    ASSERT_TRUE(service.add_destination(job_id, "google_drive", "", "Backups", "1//t").has_value());
    auto added = destinations();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].provider, CloudProvider::GoogleDrive);
    EXPECT_TRUE(added[0].enabled);
    EXPECT_EQ(added[0].id.size(), 36u);
    EXPECT_EQ(added[0].refresh_token, "keyring:cloud_" + added[0].id);
    EXPECT_EQ(secrets->secret("FerroVane", "cloud_" + added[0].id), "1//t");

    for (const char* provider : {"onedrive", "dropbox"}) {
        SCOPED_TRACE(provider);
        EXPECT_TRUE(service.add_destination(job_id, provider, "n", "f", "t").has_value());
    }
    EXPECT_EQ(destinations().size(), 3u);
}

TEST_F(CloudServiceTest, AddRefusesAndKeepsNothing) {
    struct Case {
        const char* name;
        std::string job, provider;
        bool store_fails;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unknown job before unknown provider", "nope", "nope", false, "Job not found"},
        {"stored provider text", job_id, "GoogleDrive", false, "Unknown provider"},
        {"secret store refuses", job_id, "google_drive", true,
         "Failed to store token in keyring: locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secrets->fail_operations =
            c.store_fails ? std::optional<std::string>("locked") : std::nullopt;
        auto added = service.add_destination(c.job, c.provider, "n", "f", "t");
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().message, c.expected);
        EXPECT_TRUE(destinations().empty());
        EXPECT_EQ(secrets->size(), 0u);
    }
}

TEST_F(CloudServiceTest, RemovesEveryDestinationOfThatIdAfterSaving) {
    ASSERT_TRUE(service.add_destination(job_id, "google_drive", "a", "f", "ta").has_value());
    ASSERT_TRUE(service.add_destination(job_id, "google_drive", "b", "f", "tb").has_value());
    auto two = destinations();
    // A hand-edited file may repeat an id; both go, the first one's token too.
    ASSERT_TRUE(store::AppConfig::modify([&](store::AppConfig& config) -> Result<void> {
                    auto copy = two[0];
                    copy.refresh_token = "plain";
                    config.find_job(job_id)->cloud_destinations.push_back(copy);
                    return ok();
                }).has_value());

    ASSERT_TRUE(service.remove_destination(job_id, "no such id").has_value());
    EXPECT_EQ(destinations().size(), 3u);
    ASSERT_TRUE(service.remove_destination(job_id, two[0].id).has_value());
    auto left = destinations();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, two[1].id);
    EXPECT_FALSE(secrets->secret("FerroVane", "cloud_" + two[0].id));
    EXPECT_EQ(secrets->secret("FerroVane", "cloud_" + two[1].id), "tb");

    EXPECT_EQ(service.remove_destination("nope", two[1].id).error().message, "Job not found");
}

TEST_F(CloudServiceTest, TogglesOnlyAnExistingDestination) {
    ASSERT_TRUE(service.add_destination(job_id, "google_drive", "a", "f", "t").has_value());
    std::string id = destinations()[0].id;
    ASSERT_TRUE(service.toggle_destination(job_id, id, false).has_value());
    EXPECT_FALSE(destinations()[0].enabled);
    EXPECT_EQ(service.toggle_destination(job_id, "other", true).error().message,
              "Destination not found");
    EXPECT_FALSE(destinations()[0].enabled);
    EXPECT_EQ(service.toggle_destination("nope", id, true).error().message, "Job not found");
}

TEST_F(CloudServiceTest, CredentialsKeepTheSecretToThemselves) {
    EXPECT_EQ(service.credentials(), store::CloudCredentials{});
    ASSERT_TRUE(service.save_credentials("id.apps", "s3cret").has_value());
    EXPECT_EQ(service.credentials(), (store::CloudCredentials{"id.apps", std::nullopt}));
    EXPECT_EQ(store::AppConfig::load().cloud_credentials.google_client_secret, "s3cret");
    ASSERT_TRUE(service.save_credentials("", "").has_value());
    EXPECT_EQ(store::AppConfig::load().cloud_credentials,
              (store::CloudCredentials{std::string(), std::string()}));
}

TEST_F(CloudServiceTest, ConnectsOnlyGoogleDrive) {
    for (const char* provider : {"onedrive", "dropbox", "GoogleDrive", ""}) {
        SCOPED_TRACE(provider);
        EXPECT_EQ(service.connect_provider({}, provider).error().message, "Unsupported provider");
    }
}

}  // namespace
}  // namespace fv::cloud
