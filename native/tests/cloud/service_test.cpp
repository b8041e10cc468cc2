#include "cloud/service.hpp"

#include "cloud/token_store.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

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

// A secret store whose writes wait on the desktop, as an unlock prompt
// does: `while_storing` runs inside set_secret, before the token is kept.
class PromptingSecretStore final : public SecretStore {
public:
    explicit PromptingSecretStore(std::shared_ptr<test::MemorySecretStore> inner)
        : m_inner(std::move(inner)) {}
    std::function<void()> while_storing;

    Result<std::unique_ptr<SecretEntry>> open(std::string_view service,
                                              std::string_view user) override {
        auto entry = TRY(m_inner->open(service, user));
        return std::unique_ptr<SecretEntry>(std::make_unique<Entry>(*this, std::move(entry)));
    }

private:
    class Entry final : public SecretEntry {
    public:
        Entry(PromptingSecretStore& store, std::unique_ptr<SecretEntry> inner)
            : m_store(store), m_inner(std::move(inner)) {}
        Result<void> set_secret(std::string_view secret) override {
            if (m_store.while_storing) m_store.while_storing();
            return m_inner->set_secret(secret);
        }
        Result<std::string> get_secret() override { return m_inner->get_secret(); }
        Result<void> delete_item() override { return m_inner->delete_item(); }

    private:
        PromptingSecretStore& m_store;
        std::unique_ptr<SecretEntry> m_inner;
    };
    std::shared_ptr<test::MemorySecretStore> m_inner;
};

TEST_F(CloudServiceTest, AddAsksTheSecretStoreWithoutHoldingTheConfiguration) {
    auto prompting = std::make_shared<PromptingSecretStore>(secrets);
    CloudService waiting{prompting, OAuthEnvironment{}};
    struct Case {
        const char* name;
        std::function<Result<void>(store::AppConfig&)> other_write;
        std::string expected_error;  // empty: the destination is added
    };
    const std::vector<Case> cases = {
        {"another write goes on meanwhile",
         [&](store::AppConfig& config) -> Result<void> {
             config.find_job(job_id)->name = "Renamed";
             return ok();
         },
         ""},
        {"the job deleted meanwhile",
         [&](store::AppConfig& config) -> Result<void> {
             config.remove_job(job_id);
             return ok();
         },
         "Job not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t secrets_before = secrets->size();
        std::future<Result<void>> other;
        bool other_finished = false;
        prompting->while_storing = [&] {
            // Another command's write, on its own thread, while the prompt waits.
            other = std::async(std::launch::async,
                               [&] { return store::AppConfig::modify(c.other_write); });
            other_finished = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        };
        auto added = waiting.add_destination(job_id, "google_drive", "n", "f", "1//t");
        EXPECT_TRUE(other_finished);
        ASSERT_TRUE(other.valid());
        EXPECT_TRUE(other.get().has_value());
        if (c.expected_error.empty()) {
            ASSERT_TRUE(added.has_value()) << added.error().message;
            const store::AppConfig config = store::AppConfig::load();
            ASSERT_NE(config.find_job(job_id), nullptr);
            EXPECT_EQ(config.find_job(job_id)->name, "Renamed");
            ASSERT_EQ(config.find_job(job_id)->cloud_destinations.size(), 1u);
            EXPECT_EQ(secrets->size(), secrets_before + 1);
        } else {
            ASSERT_FALSE(added.has_value());
            EXPECT_EQ(added.error().message, c.expected_error);
            EXPECT_EQ(secrets->size(), secrets_before);
        }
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
    // A program without a desktop browser (this one) cannot authorize.
    CloudService headless{secrets, OAuthEnvironment{.ports = {0}}};
    EXPECT_EQ(headless.connect_provider({}, "google_drive").error().message,
              "Failed to open browser: no web browser is available");
    EXPECT_EQ(headless.pending().size(), 0u);
}

}  // namespace
}  // namespace fv::cloud
