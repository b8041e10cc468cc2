// The run's cloud phase over scripted backends: each destination's set-up
// steps and their messages, the per-file choice between skip and upload,
// the copied-file list, a stop in the middle, and what reaches the log.
#include "cloud/upload_phase.hpp"

#include "engine/backup.hpp"
#include "support/captured_log.hpp"
#include "support/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

namespace fv::cloud {
namespace {

// Lower-case hex. The tests that expect a skip write "alpha" as the local content, so this has to
// stay that text's digest.
const std::string MD5_ALPHA = "2c1743a391305fbf367df8e4f069f9f9";  // "alpha"

// What one destination's backend answers, and what it was asked.
struct Script {
    // Left empty, the step succeeds.
    std::optional<Error> access_error, folder_error;
    // Three outcomes per name: no entry means the file is not there, a value is its checksum, and
    // an error is a failed lookup.
    std::map<std::string, Result<std::optional<std::string>>> remote;  // by name; else none
    std::map<std::string, Error> upload_errors;                        // by name
    // Runs inside the upload, before its outcome is chosen, so a test can act while a file is in
    // hand.
    std::function<void(const std::string& name)> on_upload;
    std::vector<std::string> asked;  // operations, in order
    // Holds successful uploads; a failed one shows up in `asked` alone.
    std::vector<std::string> uploaded;
};

// Keeps a reference to its script, so the script has to outlive the phase's run. Each call is
// recorded before its answer is picked, which lets a test see the failed calls too.
class ScriptedBackend final : public CloudBackend {
public:
    explicit ScriptedBackend(Script& script) : m_script(script) {}

    Result<std::string> get_access_token(std::stop_token, std::string_view refresh) override {
        m_script.asked.push_back("token " + std::string(refresh));
        if (m_script.access_error) return *m_script.access_error;
        // This text comes back in the "folder access Backups" entry, which shows that the access
        // token, not the refresh token, reaches the folder step.
        return std::string("access");
    }
    Result<std::string> ensure_folder(std::stop_token, std::string_view access,
                                      std::string_view path) override {
        m_script.asked.push_back("folder " + std::string(access) + " " + std::string(path));
        if (m_script.folder_error) return *m_script.folder_error;
        return std::string("folder-id");
    }
    Result<void> upload_file(std::stop_token, std::string_view, std::string_view folder,
                             const std::filesystem::path&, std::string_view name) override {
        std::string key(name);
        m_script.asked.push_back("upload " + std::string(folder) + " " + key);
        if (m_script.on_upload) m_script.on_upload(key);
        if (auto it = m_script.upload_errors.find(key); it != m_script.upload_errors.end())
            return it->second;
        m_script.uploaded.push_back(key);
        return ok();
    }
    Result<std::optional<std::string>> file_md5(std::stop_token, std::string_view,
                                                std::string_view folder,
                                                std::string_view name) override {
        std::string key(name);
        m_script.asked.push_back("md5 " + std::string(folder) + " " + key);
        // The key is the name exactly as the phase passes it, so a lookup by a bare file name
        // would miss an entry such as "deep/er/same.txt".
        if (auto it = m_script.remote.find(key); it != m_script.remote.end()) return it->second;
        return std::optional<std::string>();
    }

private:
    Script& m_script;
};

// Keeps every report as a comparable value, so a test can check a whole run with one comparison of
// lists.
struct Progress final : engine::CloudProgress {
    struct Event {
        std::uint64_t current, total;
        std::string name;
        std::uint64_t uploaded, unchanged;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events;
    void report(std::uint64_t current, std::uint64_t total, std::string_view name,
                std::uint64_t uploaded, std::uint64_t unchanged) override {
        // The name arrives as a view and is copied, since the events are read after the run is
        // over.
        events.push_back({current, total, std::string(name), uploaded, unchanged});
    }
};

class UploadPhaseTest : public ::testing::Test {
protected:
    // One script per Drive destination, taken in the order the phase asks.
    UploadPhase phase() {
        // The lambda captures the fixture, so the position in `scripts` lives there and carries
        // over from one phase object to the next.
        return UploadPhase(
            secrets, [this](CloudProvider provider) -> Result<std::unique_ptr<CloudBackend>> {
                // Other providers go to the real factory, so the message checked for them is the
                // program's own. They take no script.
                if (provider != CloudProvider::GoogleDrive) return create_backend(provider);
                // at() throws when more Drive backends are asked for than there are scripts, so an
                // unexpected destination cannot pass unnoticed.
                Script& next = *scripts.at(made++);
                return std::unique_ptr<CloudBackend>(std::make_unique<ScriptedBackend>(next));
            });
    }
    // The default token has no "keyring:" prefix and is used as it stands; a test that wants a
    // keyring lookup passes a reference instead.
    static CloudDestination drive(std::string name, std::string token = "1//refresh") {
        return CloudDestination{"id-" + name,    CloudProvider::GoogleDrive, name, true, "Backups",
                                std::move(token)};
    }
    // Writes each file and lists it in the order given. The expected progress events and uploads
    // below rely on that order.
    engine::SourceList files(const std::vector<std::pair<std::string, std::string>>& tree) {
        engine::SourceList entries;
        for (const auto& [relative, content] : tree) {
            test::write_file(dir / relative, content);
            entries.add((dir / relative).native(), relative);
        }
        return entries;
    }
    void run(const std::vector<CloudDestination>& destinations, const engine::SourceList& entries,
             std::stop_token stop = {}) {
        // The state is built on the fixture's own lists and counters, so a second run() in one
        // test adds to the results of the first.
        engine::CloudRunState state{messages, copied, errors, uploaded};
        phase().run("job-1", destinations, entries, stop, progress, state);
    }

    test::CapturedLog log;
    std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
    // Not owned: they point at locals of the test.
    std::vector<Script*> scripts;
    // Index of the next script. A test that fills `scripts` again has to set this back to 0.
    std::size_t made = 0;
    test::TempDir dir;
    Progress progress;
    std::vector<std::string> messages, copied;
    std::uint64_t errors = 0, uploaded = 0;
};

TEST_F(UploadPhaseTest, EachFailedSetUpStepIsOneErrorAndTheNextDestinationIsServed) {
    // Contains a token-like text and an error code, both of which are searched for in the log
    // further down.
    const std::string body = R"({"error":"invalid_grant","error_description":"1//leaked"})";
    Script locked, refused, no_folder, good;
    refused.access_error = make_error("Token refresh failed (400 Bad Request): " + body);
    no_folder.folder_error = make_error("Failed to create folder: HTTP 500");
    // Four scripts for five destinations, because the OneDrive one takes none.
    scripts = {&locked, &refused, &no_folder, &good};
    auto entries = files({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});

    // One destination per way to fail, in the order of the steps: no backend, no token, refused
    // token, no folder. The healthy one comes last, so it is reached only if none of the failures
    // ends the phase.
    run({CloudDestination{"id-o", CloudProvider::OneDrive, "Other", true, "B", "t"},
         drive("Locked", "keyring:cloud_absent"), drive("Refused"), drive("NoFolder"),
         drive("Good")},
        entries);

    EXPECT_EQ(errors, 4u);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0],
              "Cloud backend for Other: OneDrive is not yet implemented. This feature is coming "
              "soon.");
    EXPECT_TRUE(
        messages[1].starts_with("Token retrieval failed for Locked: Failed to retrieve "
                                "token from keyring: "))
        << messages[1];
    // The endpoint's answer is passed on word for word here, unlike in the log.
    EXPECT_EQ(messages[2],
              "Cloud auth failed for Refused: Token refresh failed (400 Bad "
              "Request): " +
                  body);
    EXPECT_EQ(messages[3],
              "Cloud folder creation failed for NoFolder: Failed to create folder: "
              "HTTP 500");
    // Only the healthy destination reports progress; the refused one never
    // asked for a folder.
    EXPECT_EQ(progress.events,
              (std::vector<Progress::Event>{{1, 2, "a.txt", 1, 0}, {2, 2, "sub/b.txt", 2, 0}}));
    // The backend is created before the token is looked up, so Locked does use up its script, but
    // nothing is asked of it.
    EXPECT_TRUE(locked.asked.empty());
    EXPECT_EQ(refused.asked, std::vector<std::string>{"token 1//refresh"});
    EXPECT_EQ(good.uploaded, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_EQ(uploaded, 2u);
    EXPECT_EQ(copied, (std::vector<std::string>{"a.txt", "sub/b.txt"}));

    // The token endpoint's answer stays in the run's messages, out of the log.
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The count covers the destinations handed in, including the four that fail.
    EXPECT_EQ(lines.front(), "Starting cloud sync phase job_id=job-1 destinations=5");
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // "1//" begins both the refresh token and the text in the refused answer, so one search
        // covers the two.
        EXPECT_EQ(line.find("1//"), std::string::npos);
        EXPECT_EQ(line.find("invalid_grant"), std::string::npos);
    }
    EXPECT_EQ(lines.back(),
              "Cloud sync complete for destination cloud=GoogleDrive uploaded=2 "
              "skipped=0");
}

TEST_F(UploadPhaseTest, OnlyAMatchingRemoteChecksumSkipsAFile) {
    struct Case {
        const char* name;
        std::string relative;
        // Fills in what the remote side answers for this row's file.
        std::function<void(Script&)> remote;
        bool uploads;
    };
    const std::vector<Case> cases = {
        {"same checksum", "same.txt",
         [](Script& s) { s.remote.emplace("same.txt", std::optional<std::string>(MD5_ALPHA)); },
         false},
        {"other checksum", "other.txt",
         [](Script& s) {
             // As long as a real digest but different, so the comparison itself has to tell them
             // apart.
             s.remote.emplace("other.txt", std::optional<std::string>(std::string(32, '0')));
         },
         true},
        {"checksum in upper case", "upper.txt",
         [](Script& s) {
             std::string upper = MD5_ALPHA;
             // The same digest in capitals counts as different: the comparison does not fold case,
             // and the file goes up again.
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             s.remote.emplace("upper.txt", std::optional<std::string>(upper));
         },
         true},
        {"no remote file", "none.txt", [](Script&) {}, true},
        {"lookup failed", "failed.txt",
         [](Script& s) {
             // A failed lookup costs an upload, not an error; the `errors` check in the loop holds
             // for this row too.
             s.remote.emplace("failed.txt", make_error("Failed to query files: timeout"));
         },
         true},
        {"file in a sub-folder, found by its whole path", "deep/er/same.txt",
         [](Script& s) {
             s.remote.emplace("deep/er/same.txt", std::optional<std::string>(MD5_ALPHA));
         },
         false},
        {"invalid UTF-8 in the name", "bad\xFF.txt",
         [](Script& s) {
             // The byte FF is not valid UTF-8. The remote entry is filed under the name with
             // U+FFFD in its place (EF BF BD), so the skip shows that the lookup uses the
             // converted name.
             s.remote.emplace("bad\xEF\xBF\xBD.txt", std::optional<std::string>(MD5_ALPHA));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        c.remote(script);
        scripts = {&script};
        // Each row has a fresh script as the only one, so the index starts over.
        made = 0;
        progress.events.clear();
        run({drive("D")}, files({{c.relative, "alpha"}}));
        EXPECT_EQ(script.uploaded.size(), c.uploads ? 1u : 0u);
        ASSERT_EQ(progress.events.size(), 1u);
        EXPECT_EQ(progress.events[0].uploaded, c.uploads ? 1u : 0u);
        // The one file is counted either as uploaded or as unchanged, and it is reported in both
        // cases.
        EXPECT_EQ(progress.events[0].unchanged, c.uploads ? 0u : 1u);
        EXPECT_EQ(errors, 0u);
    }

    // A checksum that cannot be computed locally (the file is gone) sends
    // the file anyway; the backend's answer decides.
    Script gone;
    // The remote checksum is that of the original content, so a missing local digest must not be
    // taken for a match.
    gone.remote.emplace("gone.txt", std::optional<std::string>(MD5_ALPHA));
    gone.upload_errors.emplace("gone.txt", make_error("Failed to read metadata: No such file"));
    scripts = {&gone};
    made = 0;
    auto entries = files({{"gone.txt", "alpha"}});
    // Removed after it was listed: the entry stays, the file does not.
    std::filesystem::remove(std::filesystem::path(entries[0].full_path));
    run({drive("D")}, entries);
    EXPECT_EQ(gone.asked.back(), "upload folder-id gone.txt");
    // The rows above left the counter at 0, so this one error comes from the missing file.
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(messages,
              std::vector<std::string>{
                  "Cloud upload to D failed for gone.txt: Failed to read metadata: No such file"});
}

TEST_F(UploadPhaseTest, CopiedListHoldsEachNameOnceAndAtMostTwoHundred) {
    Script first, second;
    // The failure sits in the middle of the list, so d.txt shows that the loop goes on after it.
    second.upload_errors.emplace("c.txt", make_error("Upload failed (403): quota"));
    scripts = {&first, &second};
    // 197 earlier names leave room for three: a.txt, b.txt and c.txt get in and d.txt does not.
    for (int i = 0; i < 197; ++i) copied.push_back("earlier-" + std::to_string(i));
    auto entries = files({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}});

    run({drive("One"), drive("Two")}, entries);

    // Four from the first destination and three from the second. The limit on the list does not
    // hold back the counter.
    EXPECT_EQ(uploaded, 7u);
    EXPECT_EQ(errors, 1u);
    ASSERT_EQ(copied.size(), 200u);
    EXPECT_EQ(std::vector<std::string>(copied.begin() + 197, copied.end()),
              (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    // current restarts for the second destination; total is the list's length.
    ASSERT_EQ(progress.events.size(), 8u);
    EXPECT_EQ(progress.events[4], (Progress::Event{1, 4, "a.txt", 1, 0}));
    // The failed c.txt still moved `current` on, so d.txt is 4 of 4 with three uploads. It also
    // produced an event of its own, which is why there are eight in all.
    EXPECT_EQ(progress.events[7], (Progress::Event{4, 4, "d.txt", 3, 0}));
}

TEST_F(UploadPhaseTest, AStopEndsEachDestinationsFileLoopAfterTheFileInHand) {
    std::stop_source stop;
    Script first, second;
    // The stop arrives while b.txt is being sent. That upload still finishes and is counted; c.txt
    // is not begun.
    first.on_upload = [&](const std::string& name) {
        if (name == "b.txt") stop.request_stop();
    };
    scripts = {&first, &second};
    auto entries = files({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});

    run({drive("One"), drive("Two")}, entries, stop.get_token());

    EXPECT_EQ(first.uploaded, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(progress.events.size(), 2u);
    EXPECT_EQ(uploaded, 2u);
    EXPECT_EQ(errors, 0u);
    // The later destination still sets itself up, then stops at its first file.
    EXPECT_EQ(second.asked,
              (std::vector<std::string>{"token 1//refresh", "folder access Backups"}));
    std::size_t complete = 0;
    for (const std::string& line : log.lines())
        complete += line.starts_with("Cloud sync complete for destination");
    // A stopped destination writes its closing line too, even the second one, which sent nothing.
    EXPECT_EQ(complete, 2u);

    // A request the stop cut short is the run's cancellation, not a failure.
    Script cut;
    // No stop is requested in this run; the returned error alone marks the request as cancelled.
    cut.upload_errors.emplace("a.txt", cancelled_error());
    Script cut_token;
    cut_token.access_error = cancelled_error();
    scripts = {&cut, &cut_token};
    made = 0;
    progress.events.clear();
    run({drive("Cut"), drive("CutToken")}, entries);
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(messages.empty());
    // The cancelled file is not reported, and the loop ends there instead of moving on to b.txt.
    EXPECT_TRUE(progress.events.empty());
    EXPECT_EQ(cut.asked.back(), "upload folder-id a.txt");
}

// A whole run over this phase: what it writes of the phase, once each.
TEST_F(UploadPhaseTest, ARunLogsThePhasesStartOnce) {
    // The least a run needs from its surroundings: events, notifications and records are dropped,
    // and the phase under test is passed through.
    class Host final : public engine::RunHost {
    public:
        explicit Host(engine::CloudPhase& phase) : m_phase(phase) {}
        void emit(std::string_view, nlohmann::ordered_json) override {}
        void notify(std::string_view, std::string_view) override {}
        store::AppConfig load_config() const override {
            store::AppConfig config;
            // With the protection on, a run may stop to ask the user, and this host has no answers
            // to give.
            config.ransomware_protection = false;
            return config;
        }
        void add_record(const store::BackupRecord&) override {}
        Result<std::unique_ptr<engine::AnswerWait>> listen_for_answer(const std::string&) override {
            return make_error("no answers here");
        }
        engine::CloudPhase& cloud_phase() override { return m_phase; }

    private:
        engine::CloudPhase& m_phase;
    };
    Script good;
    scripts = {&good};
    // Has to be a named object, since the host keeps a reference to it during the run.
    UploadPhase upload = phase();
    Host host(upload);
    test::write_file(dir / "src/a.txt", "alpha");
    engine::BackupOptions options;
    options.job_id = "job-1";
    options.job_name = "Docs";
    options.source_path = (dir / "src").string();
    options.local_destination = (dir / "dst").string();
    options.cloud_destinations = {drive("Good"), drive("Off")};
    // With a single script, serving this destination would throw. It is missing from the logged
    // count as well, which is 1.
    options.cloud_destinations[1].enabled = false;

    auto result = engine::perform_backup(host, options, {});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(good.uploaded, std::vector<std::string>{"a.txt"});
    // All matching lines are collected rather than the first one, so a second start line would
    // fail the comparison.
    std::vector<std::string> starts;
    for (const std::string& line : log.lines())
        if (line.starts_with("Starting cloud sync phase")) starts.push_back(line);
    EXPECT_EQ(starts,
              std::vector<std::string>{"Starting cloud sync phase job_id=job-1 destinations=1"});
}

}  // namespace
}  // namespace fv::cloud
