#include "engine/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/exclusion.hpp"
#include "engine/manifest.hpp"
#include "engine/scan.hpp"
#include "engine/versioning.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;
using nlohmann::ordered_json;

// Records what a run tells the world; answers a ransomware wait as told.
class FakeHost final : public RunHost {
public:
    struct Event {
        std::string name;
        ordered_json payload;
    };
    std::vector<Event> events;
    std::vector<std::pair<std::string, std::string>> desktop;
    std::vector<store::BackupRecord> records;
    store::AppConfig config;
    // The answer the user gives once the run waits; nothing: no answer.
    std::optional<std::string> answer;
    std::function<void()> while_waiting;  // runs when the run starts waiting
    std::chrono::milliseconds timeout{300'000};
    int listening = 0;          // registrations still open
    std::string refuse_folder;  // a folder name the scan fails to open (EIO)

    ScanOptions scan_options() const override {
        ScanOptions options;
        if (refuse_folder.empty()) return options;
        options.open_folder = [name = refuse_folder](int parent, const char* entry) {
            if (name == entry) {
                errno = EIO;
                return -1;
            }
            return ::openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        };
        return options;
    }

    std::function<void(const Event&)> on_event;

    void emit(std::string_view event, ordered_json payload) override {
        events.push_back({std::string(event), std::move(payload)});
        if (on_event) on_event(events.back());
    }
    void notify(std::string_view title, std::string_view body) override {
        desktop.emplace_back(title, body);
    }
    store::AppConfig load_config() const override { return config; }
    void add_record(const store::BackupRecord& record) override { records.push_back(record); }
    std::chrono::milliseconds ransomware_answer_timeout() const override { return timeout; }

    class Wait final : public AnswerWait {
    public:
        explicit Wait(FakeHost& host) : m_host(host) { ++m_host.listening; }
        std::optional<std::string> receive(std::stop_token stop,
                                           std::chrono::milliseconds timeout) override {
            EXPECT_EQ(m_host.events.back().name, "ransomware-warning");
            if (m_host.while_waiting) m_host.while_waiting();
            if (m_host.answer) return m_host.answer;
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, stop, timeout, [] { return false; });
            return std::nullopt;
        }
        Result<void> stop_listening() override {
            --m_host.listening;
            return ok();
        }

    private:
        FakeHost& m_host;
    };
    Result<std::unique_ptr<AnswerWait>> listen_for_answer(const std::string&) override {
        return std::unique_ptr<AnswerWait>(std::make_unique<Wait>(*this));
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    std::vector<ordered_json> payloads(std::string_view name) const {
        std::vector<ordered_json> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
};

struct Fixture {
    TempDir dir;
    FakeHost host;
    BackupOptions options;
    std::stop_source stop;

    Fixture() {
        options.job_id = "job-1";
        options.job_name = "Docs";
        options.source_path = (dir / "src").string();
        options.local_destination = (dir / "dst").string();
        options.exclusion_patterns = {"*.tmp"};
        host.config.ransomware_protection = false;
        fs::create_directories(dir / "src");
    }
    fs::path src(std::string_view rel = {}) const { return dir / "src" / rel; }
    fs::path dst(std::string_view rel = {}) const { return dir / "dst" / rel; }
    Result<BackupResult> run() {
        host.events.clear();
        host.desktop.clear();
        host.records.clear();
        return perform_backup(host, options, stop.get_token());
    }
};

using Kind = BackupResult::Kind;
using Names = std::vector<std::string>;

TEST(PerformBackup, ChecksFailWithTheirTextAndOnlyARecord) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::function<std::string(Fixture&)> message;
    } cases[] = {
        {"no destination", [](Fixture& f) { f.options.local_destination.reset(); },
         [](Fixture&) {
             return std::string(
                 "No backup destination configured.\n\nAdd a local destination or cloud "
                 "destination.");
         }},
        {"only disabled cloud destinations",
         [](Fixture& f) {
             f.options.local_destination.reset();
             f.options.cloud_destinations.push_back({"c", {}, "Drive", false, "f", "t"});
         },
         [](Fixture&) {
             return std::string(
                 "No backup destination configured.\n\nAdd a local destination or cloud "
                 "destination.");
         }},
        {"only cloud destinations, uploads not available",
         [](Fixture& f) {
             f.options.local_destination.reset();
             f.options.cloud_destinations.push_back({"c", {}, "Drive", true, "f", "t"});
         },
         [](Fixture&) {
             return std::string(
                 "Cloud backup is not available yet.\n\nAdd a local destination to back up "
                 "this job.");
         }},
        {"missing source", [](Fixture& f) { f.options.source_path = f.src("gone").string(); },
         [](Fixture& f) {
             return "Source folder not found: " + f.src("gone").string() +
                    "\n\nMake sure the folder exists and is accessible.";
         }},
        {"relative destination on a missing drive",
         [](Fixture& f) { f.options.local_destination = "no-such-drive-here/backup"; },
         [](Fixture&) {
             return std::string(
                 "Destination drive no-such-drive-here is not available.\n\nPlease connect "
                 "the backup drive and try again.");
         }},
        {"destination below a file",
         [](Fixture& f) {
             write_file(f.dir / "file", "x");
             f.options.local_destination = (f.dir / "file" / "sub").string();
         },
         [](Fixture& f) {
             return "Could not create backup folder at:\n" + (f.dir / "file" / "sub").string() +
                    "\n\nError: Not a directory";
         }},
        {"destination is the source",
         [](Fixture& f) { f.options.local_destination = f.src().string() + "/."; },
         [](Fixture&) { return std::string("Source and destination cannot be the same folder"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        write_file(f.src("a.txt"), "a");
        c.setup(f);
        auto result = f.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message(f));
        EXPECT_TRUE(f.host.events.empty());
        ASSERT_EQ(f.host.records.size(), 1u);
        EXPECT_EQ(f.host.records[0].status, "failed");
        EXPECT_EQ(f.host.records[0].errors_count, 1u);
        EXPECT_EQ(f.host.records[0].error_messages, std::vector<std::string>{c.message(f)});
    }
}

TEST(PerformBackup, InvalidPatternFailsAfterTheStartNotice) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    f.options.exclusion_patterns = {"ok", "[unclosed"};
    f.options.encryption = true;
    auto result = f.run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Invalid exclusion pattern '[unclosed': "));
    EXPECT_EQ(f.host.names(), (Names{"notification", "backup-warning"}));
    EXPECT_EQ(f.host.events[1].payload.dump(),
              "{\"jobId\":\"job-1\",\"message\":\"Encryption is not available yet \xE2\x80\x94 "
              "files will be stored unencrypted.\"}");
    EXPECT_EQ(f.host.records.at(0).status, "failed");
}

TEST(PerformBackup, EmptySourceCompletesWithoutTouchingTheManifest) {
    Fixture f;
    write_file(f.src("skip.tmp"), "excluded");
    write_file(f.dst(".backup-manifest.json"), "{\"x\":{\"size\":1,\"mtime\":2,\"blake3\":null}}");
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 0, 0, 0, {}}));
    EXPECT_EQ(f.host.names(), (Names{"notification", "backup-complete"}));
    EXPECT_EQ(f.host.records.at(0).status, "success");
    EXPECT_EQ(read_file(f.dst(".backup-manifest.json")),
              "{\"x\":{\"size\":1,\"mtime\":2,\"blake3\":null}}");
}

TEST(PerformBackup, CopiesThenSkipsAnUnchangedTree) {
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    write_file(f.src("sub/b.txt"), "beta");
    write_file(f.src("sub/deeper/c.txt"), "gamma");
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 3, 0, 0, {}}));
    EXPECT_EQ(f.host.names(),
              (Names{"notification", "backup-progress", "backup-complete", "notification"}));
    const ordered_json progress = f.host.payloads("backup-progress").at(0);
    EXPECT_EQ(progress["current"], 3);
    EXPECT_EQ(progress["percentage"], 100);
    EXPECT_EQ(progress["filesCopied"], 3);
    EXPECT_NE(progress["fileName"], "");
    EXPECT_EQ(f.host.events[3].payload["notificationType"], "success");
    ASSERT_EQ(f.host.desktop.size(), 1u);
    EXPECT_EQ(f.host.desktop[0].first, "Backup Complete: Docs");
    EXPECT_TRUE(f.host.desktop[0].second.starts_with("3 files backed up, 0 skipped ("));
    const auto& record = f.host.records.at(0);
    EXPECT_EQ(record.status, "success");
    EXPECT_EQ(record.bytes_copied, 14u);
    EXPECT_EQ(record.copied_files.size(), 3u);
    EXPECT_EQ(read_file(f.dst("sub/deeper/c.txt")), "gamma");
    Manifest manifest = load_manifest(f.dst());
    ASSERT_EQ(manifest.size(), 3u);
    ASSERT_TRUE(manifest.at("sub/b.txt").blake3);

    result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 0, 3, 0, {}}));
    EXPECT_EQ(f.host.payloads("backup-progress").at(0)["fileName"], "");
    EXPECT_EQ(load_manifest(f.dst()), manifest);
}

// A hash text of another form than a run writes (upper case, cut short)
// carries over as it was written, so verification judges it as before.
TEST(PerformBackup, AnUnchangedFileKeepsItsStoredHashTextAsWritten) {
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    write_file(f.src("b.txt"), "beta");
    ASSERT_TRUE(f.run());
    Manifest manifest = load_manifest(f.dst());
    ManifestEntry a = manifest.at("a.txt");
    std::transform(a.blake3->begin(), a.blake3->end(), a.blake3->begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    manifest.insert_or_assign("a.txt", a);
    manifest.insert_or_assign("b.txt", ManifestEntry{4, manifest.at("b.txt").mtime, "cut"});
    ASSERT_TRUE(save_manifest(f.dst(), manifest));

    write_file(f.src("c.txt"), "gamma");
    ASSERT_TRUE(f.run());
    const Manifest after = load_manifest(f.dst());
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at("a.txt"), a);
    EXPECT_EQ(after.at("b.txt").blake3, "cut");
    const std::string text = read_file(f.dst(".backup-manifest.json"));
    EXPECT_NE(text.find("\"blake3\":\"" + *a.blake3 + "\""), std::string::npos);
    EXPECT_NE(text.find("\"blake3\":\"cut\""), std::string::npos);
}

TEST(PerformBackup, TwoNamesOfOneCopyKeepTheEarlierFileAndRefuseTheLater) {
    // On a drive that folds case "Pics" and "pics" are one folder; here each
    // "dNN_" folder of the destination links to "dNN". The run's copy threads
    // take files of one pair at the same time or one after the other; either
    // way the file the run reaches first keeps the copy and the other one is
    // refused with an error, never silently written over it.
    constexpr int PAIRS = 40;
    Fixture f;
    auto folder = [](int i, bool alias) {
        std::string name = (i < 10 ? "d0" : "d") + std::to_string(i);
        return alias ? name + "_" : name;
    };
    auto content = [](int i, bool alias) {
        return (alias ? "alias " : "the real one ") + std::to_string(i);
    };
    fs::create_directories(f.dst());
    for (int i = 0; i < PAIRS; ++i) {
        for (bool alias : {false, true})
            write_file(f.src(folder(i, alias) + "/f.txt"), content(i, alias));
        fs::create_directories(f.dst(folder(i, false)));
        fs::create_directory_symlink(folder(i, false), f.dst(folder(i, true)));
    }
    // The run takes files in the order of the walk.
    std::map<std::string, std::size_t> order;
    const SourceScan scan =
        collect_source_files({}, f.src(), build_exclusion_matcher({}).value(), ScanOptions{});
    for (std::size_t n = 0; n < scan.files.size(); ++n)
        order[scan.files[n].relative_path.parent_path().string()] = n;

    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::CompletedWithErrors, PAIRS, 0, PAIRS, {}}));
    std::set<std::string> refused;
    for (const ordered_json& error : f.host.payloads("backup-error")) {
        const std::string message = error["message"];
        EXPECT_NE(message.find("another file of this backup was already copied there"),
                  std::string::npos)
            << message;
        refused.insert(fs::path(error["filePath"].get<std::string>()).parent_path().filename());
    }
    const Manifest manifest = load_manifest(f.dst());
    EXPECT_EQ(manifest.size(), static_cast<std::size_t>(PAIRS));
    for (int i = 0; i < PAIRS; ++i) {
        SCOPED_TRACE(folder(i, false));
        const bool alias_first = order.at(folder(i, true)) < order.at(folder(i, false));
        EXPECT_EQ(read_file(f.dst(folder(i, false) + "/f.txt")), content(i, alias_first));
        EXPECT_TRUE(refused.contains(folder(i, !alias_first)));
        EXPECT_TRUE(manifest.contains(folder(i, alias_first) + "/f.txt"));
    }
}

TEST(PerformBackup, DesktopNoticesFollowTheSettingAndEscapeMarkup) {
    Fixture f;
    f.options.job_name = "R&D <docs>";
    write_file(f.src("a.txt"), "a");
    ASSERT_TRUE(f.run());
    ASSERT_EQ(f.host.desktop.size(), 1u);
    EXPECT_EQ(f.host.desktop[0].first, "Backup Complete: R&D <docs>");
    EXPECT_EQ(f.host.events.back().payload["jobName"], "R&D <docs>");

    write_file(f.src("b.txt"), "b");
    f.host.config.desktop_notifications = false;
    ASSERT_TRUE(f.run());
    EXPECT_TRUE(f.host.desktop.empty());
    EXPECT_EQ(f.host.names().back(), "notification");
}

TEST(PerformBackup, FolderThatCannotBeMadeIsAnIoErrorAndTheRunGoesOn) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    write_file(f.src("blocked/b.txt"), "b");
    write_file(f.dst("blocked"), "a file where the folder goes");
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::CompletedWithErrors);
    EXPECT_EQ(result->files_copied, 1u);
    EXPECT_EQ(result->errors, 1u);
    const auto errors = f.host.payloads("backup-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["errorType"], "io");
    EXPECT_EQ(errors[0]["severity"], "error");
    EXPECT_EQ(errors[0]["filePath"], nullptr);
    EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with(
        "Failed to create directory " + f.dst("blocked").string() + ": "));
    EXPECT_EQ(f.host.records.at(0).status, "partial_failure");
    EXPECT_EQ(f.host.desktop.at(0).first, "Backup Warning: Docs");
    EXPECT_EQ(f.host.desktop.at(0).second, "Completed with 1 errors");
}

TEST(PerformBackup, UnreadableFoldersAreErrorsAndKeepTheirManifestEntries) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    write_file(f.src("locked/b.txt"), "b");
    ASSERT_TRUE(f.run());
    ASSERT_EQ(load_manifest(f.dst()).size(), 2u);
    f.host.refuse_folder = "locked";
    write_file(f.src("c.txt"), "c");
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::CompletedWithErrors);
    const auto errors = f.host.payloads("backup-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["errorType"], "io");
    EXPECT_EQ(errors[0]["message"],
              "Failed to read directory " + f.src("locked").string() + ": Input/output error");
    // The copy below the folder is untouched, so its entry and hash stay.
    const Manifest manifest = load_manifest(f.dst());
    EXPECT_EQ(manifest.size(), 3u);
    EXPECT_TRUE(manifest.at("locked/b.txt").blake3);
}

TEST(PerformBackup, NothingCopiedWhenEveryCopyFails) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    fs::create_directories(f.dst("a.txt"));  // a folder in the copy's place
    write_file(f.dst("a.txt/keep"), "k");
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::NothingCopied);
    EXPECT_EQ(result->text, "1 errors, no files backed up");
    EXPECT_EQ(f.host.records.at(0).status, "failed");
    const auto errors = f.host.payloads("backup-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["errorType"], "file_copy");
    EXPECT_EQ(errors[0]["filePath"], f.src("a.txt").string());
    EXPECT_TRUE(f.host.records[0].error_messages.at(0).starts_with("Failed to copy " +
                                                                   f.src("a.txt").string() + ": "));
}

TEST(PerformBackup, CancelledBeforeTheFirstFileKeepsThePreviousManifest) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    ASSERT_TRUE(f.run());
    const std::string manifest = read_file(f.dst(".backup-manifest.json"));
    write_file(f.src("b.txt"), "b");
    f.stop.request_stop();
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::Cancelled);
    EXPECT_EQ(f.host.names(), (Names{"notification", "backup-cancelled", "notification"}));
    EXPECT_EQ(f.host.events[1].payload, "job-1");
    EXPECT_EQ(f.host.events[2].payload["title"], "Cancelled: Docs");
    EXPECT_TRUE(f.host.desktop.empty());
    const auto& record = f.host.records.at(0);
    EXPECT_EQ(record.status, "cancelled");
    EXPECT_EQ(record.files_copied + record.files_skipped + record.errors_count, 0u);
    EXPECT_EQ(read_file(f.dst(".backup-manifest.json")), manifest);
    EXPECT_FALSE(fs::exists(f.dst("b.txt")));
}

TEST(PerformBackup, CancelledMidRunRecordsTheCountsSoFar) {
    Fixture f;
    for (int i = 0; i < 600; ++i) write_file(f.src("f" + std::to_string(i)), "x");
    ASSERT_TRUE(f.run());
    const std::string manifest = read_file(f.dst(".backup-manifest.json"));
    for (int i = 0; i < 600; ++i) write_file(f.src("f" + std::to_string(i)), "yy");
    // Stopped as file 500 is reported. The copies already under way (a
    // bounded window ahead) finish and are counted; nothing later starts.
    f.host.on_event = [&](const FakeHost::Event& e) {
        if (e.name == "backup-progress") f.stop.request_stop();
    };
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::Cancelled);
    const auto& record = f.host.records.at(0);
    EXPECT_EQ(record.status, "cancelled");
    EXPECT_GE(record.files_copied, 500u);
    EXPECT_LT(record.files_copied, 600u);
    EXPECT_EQ(record.bytes_copied, 2 * record.files_copied);
    EXPECT_EQ(record.copied_files.size(), 200u);
    // What the record counts is exactly what the destination holds.
    std::uint64_t written = 0;
    for (int i = 0; i < 600; ++i) written += read_file(f.dst("f" + std::to_string(i))) == "yy";
    EXPECT_EQ(written, record.files_copied);
    EXPECT_EQ(read_file(f.dst(".backup-manifest.json")), manifest);
}

TEST(PerformBackup, ProgressEveryFiveHundredFilesAndTheLast) {
    Fixture f;
    for (int i = 0; i < 1234; ++i)
        write_file(f.src("d" + std::to_string(i % 7) + "/f" + std::to_string(i)), "x");
    ASSERT_TRUE(f.run());
    std::vector<int> currents;
    for (const auto& p : f.host.payloads("backup-progress")) currents.push_back(p["current"]);
    EXPECT_EQ(currents, (std::vector<int>{500, 1000, 1234}));
    EXPECT_EQ(f.host.payloads("backup-progress")[0]["percentage"], 40);
    EXPECT_EQ(f.host.records.at(0).copied_files.size(), 200u);
}

TEST(PerformBackup, SingleFileSourceAndSingleFileLink) {
    Fixture f;
    write_file(f.dir / "notes.txt", "single");
    fs::create_symlink(f.dir / "notes.txt", f.dir / "link.txt");
    for (const char* source : {"notes.txt", "link.txt"}) {
        SCOPED_TRACE(source);
        f.options.source_path = (f.dir / source).string();
        auto result = f.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->files_copied, 1u);
        EXPECT_EQ(read_file(f.dst(source)), "single");
        EXPECT_FALSE(fs::is_symlink(f.dst(source)));
    }
}

TEST(PerformBackup, DestinationInsideTheSourceIsNotCopiedIntoItself) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    f.options.local_destination = f.src("backup").string();
    ASSERT_TRUE(f.run());
    ASSERT_TRUE(f.run());
    EXPECT_FALSE(fs::exists(f.src("backup/backup")));
    EXPECT_EQ(load_manifest(f.src("backup")).size(), 1u);
}

// A source that the screen flags (a known ransomware suffix).
void plant_ransomware(Fixture& f) {
    f.host.config.ransomware_protection = true;
    write_file(f.src("a.txt"), "a");
    write_file(f.src("invoice.locked"), "x");
}

TEST(PerformBackup, RansomwareAnswersDecideAManualRun) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        bool cancel_while_waiting;
        bool goes_on;
    } cases[] = {
        {"proceed", "proceed", false, true},
        {"abort", "abort", false, false},
        {"wrong text", "Proceed", false, false},
        {"no answer in time", std::nullopt, false, false},
        {"cancelled while waiting", std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        plant_ransomware(f);
        f.host.answer = c.answer;
        f.host.timeout = std::chrono::milliseconds(c.cancel_while_waiting ? 600'000 : 50);
        if (c.cancel_while_waiting) f.host.while_waiting = [&] { f.stop.request_stop(); };
        const auto started = std::chrono::steady_clock::now();
        auto result = f.run();
        ASSERT_TRUE(result);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        EXPECT_EQ(f.host.listening, 0);
        const auto warnings = f.host.payloads("ransomware-warning");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0]["riskLevel"], "medium");
        EXPECT_EQ(warnings[0]["reasons"][0], "Found 1 file(s) with known ransomware extensions");
        if (c.goes_on) {
            EXPECT_EQ(result->kind, Kind::Completed);
            // The canary the screen made is copied from the next run on.
            EXPECT_EQ(result->files_copied, 2u);
            EXPECT_TRUE(fs::exists(f.src(".ferrovane_canary")));
            continue;
        }
        EXPECT_EQ(result->kind, Kind::Cancelled);
        EXPECT_EQ(f.host.names(), (Names{"notification", "ransomware-warning", "backup-cancelled",
                                         "notification"}));
        const auto& record = f.host.records.at(0);
        EXPECT_EQ(record.status, "cancelled");
        EXPECT_EQ(record.files_copied + record.files_skipped + record.errors_count, 0u);
        EXPECT_FALSE(fs::exists(f.dst("a.txt")));
    }
}

TEST(PerformBackup, AutomaticRunsGoOnAfterAWarning) {
    for (const char* type : {"auto", "scheduled"}) {
        SCOPED_TRACE(type);
        Fixture f;
        plant_ransomware(f);
        f.options.backup_type = type;
        auto result = f.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, Kind::Completed);
        EXPECT_EQ(f.host.listening, 0);
        EXPECT_EQ(f.host.names().at(1), "ransomware-warning");
    }
}

TEST(PerformBackup, CompressedRunStoresZstFramesWithoutHashes) {
    Fixture f;
    f.options.compression = true;
    write_file(f.src("a.txt"), std::string(10000, 'a'));
    write_file(f.src("photo.jpg"), "jpeg bytes");
    ASSERT_TRUE(f.run());
    EXPECT_TRUE(fs::exists(f.dst("a.txt.zst")));
    EXPECT_FALSE(fs::exists(f.dst("a.txt")));
    EXPECT_EQ(read_file(f.dst("photo.jpg")), "jpeg bytes");
    Manifest manifest = load_manifest(f.dst());
    EXPECT_FALSE(manifest.at("a.txt").blake3);
    EXPECT_TRUE(manifest.at("photo.jpg").blake3);
}

TEST(PerformBackup, VersioningKeepsTheReplacedCopy) {
    Fixture f;
    f.options.versioning = true;
    f.options.max_versions = 3;
    write_file(f.src("a.txt"), "one");
    ASSERT_TRUE(f.run());
    write_file(f.src("a.txt"), "two!");
    ASSERT_TRUE(f.run());
    EXPECT_EQ(read_file(f.dst("a.txt")), "two!");
    auto versions = list_versions(f.dst());
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(read_file(f.dst(".versions") / versions[0]), "one");
}

}  // namespace
}  // namespace fv::engine
