/*
 * Tests perform_backup on real temporary folders. A test prepares a Fixture, adjusts its options
 * or its FakeHost, runs, and compares the result with the events, the history record, the copies
 * and the manifest. FakeHost supplies the clock, the scan options and the file operations, which
 * lets a test inject a fault or stop the run at a chosen call. Fixture::run() clears what the host
 * recorded but leaves the folders, so a second run meets the first one's copies and manifest.
 * Several tests run in a forked child that is killed, leaving the state of an interrupted run.
 */
#include "engine/backup.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/copy.hpp"
#include "engine/exclusion.hpp"
#include "engine/manifest.hpp"
#include "engine/scan.hpp"
#include "engine/verification.hpp"
#include "engine/versioning.hpp"
#include "support/case_folding_ops.hpp"
#include "support/exfat_drive.hpp"
#include "support/fake_clock.hpp"
#include "support/faulty_ops.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::test::CaseFoldingOps;
using fv::test::ExfatDrive;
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
    // Fixture::run() empties this list and the two after it, so they describe the latest run.
    std::vector<Event> events;
    std::vector<std::pair<std::string, std::string>> desktop;
    std::vector<store::BackupRecord> records;
    store::AppConfig config;
    // The answer the user gives once the run waits; nothing: no answer.
    std::optional<std::string> answer;
    // Called before `answer` is looked at, so it can stop the run while it is waiting.
    std::function<void()> while_waiting;  // runs when the run starts waiting
    std::chrono::milliseconds timeout{300'000};
    // Raised by Wait's constructor and lowered by stop_listening(), not by a destructor. Zero
    // after a run therefore shows that the run ended its registration itself.
    int listening = 0;              // registrations still open
    std::string refuse_folder;      // a folder name the scan fails to open (EIO)
    FileOps* ops = nullptr;         // the local phase's file operations; none: the system's
    std::optional<SystemTime> now;  // the run's clock; none: the system's

    FileOps& file_ops() override { return ops ? *ops : RunHost::file_ops(); }
    SystemTime now_utc() const override { return now ? *now : RunHost::now_utc(); }

    // Without a folder to refuse, the default options go through. Otherwise the hook compares the
    // entry's bare name, so a folder of that name is refused at any depth, with -1 and errno as
    // openat would report it.
    ScanOptions scan_options() const override {
        ScanOptions options;
        if (refuse_folder.empty()) return options;
        // The name is copied into the hook, which thus does not depend on the host's string
        // staying as it is.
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

    // The event is stored before the hook sees it, and the hook runs inside the call. A test can
    // therefore stop or hang the run exactly at an event; several tests do so at
    // "backup-progress".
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
            // The run must have emitted the warning as its latest event before it waits, or the
            // user would have nothing to answer.
            EXPECT_EQ(m_host.events.back().name, "ransomware-warning");
            if (m_host.while_waiting) m_host.while_waiting();
            if (m_host.answer) return m_host.answer;
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate stays false, so the wait ends by a stop request or by the timeout, and
            // both look the same to the run: no answer.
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

// Declared with the folder first, since the option paths are derived from it in the constructor.
struct Fixture {
    TempDir dir;
    FakeHost host;
    BackupOptions options;
    std::stop_source stop;

    // The defaults keep counts predictable. Ransomware protection is off, so no canary file is
    // added and no warning holds the run; plant_ransomware() turns it on where it is wanted. The
    // source folder exists from the start, while the destination is left for the run to create.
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
    // The token comes from `stop`, and a stop once requested stays requested. A test that runs
    // again after a cancelled run has to assign a new stop_source first.
    Result<BackupResult> run() {
        host.events.clear();
        host.desktop.clear();
        host.records.clear();
        return perform_backup(host, options, stop.get_token());
    }
};

using Kind = BackupResult::Kind;
using Names = std::vector<std::string>;
using fv::test::count_temp_files;

// Regular files below `folder`.
int count_files(const fs::path& folder) {
    // Linked folders are not entered, so files reached through a link inside `folder` do not
    // count.
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++n;
    return n;
}

// The destination appears as it was configured, not resolved: in the case of a link the text names
// the link.
std::string contains_source(const std::string& destination, const Fixture& f) {
    return "Destination folder contains the source folder:\n" + destination +
           "\n\nChoose a destination outside " + f.options.source_path +
           " and the folders above it.";
}

TEST(PerformBackup, ChecksFailWithTheirTextAndOnlyARecord) {
    // `setup` spoils one thing in an otherwise working fixture. `message` is a function because
    // most texts contain paths that exist only once the fixture does.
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
             // The fourth field of the cloud destination tells whether it is enabled. A disabled
             // one counts as none, so the text is the same as with no destination at all.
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
             // Here the cloud destination is enabled, and the refusal has a text of its own.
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
             // For a relative path the first component is taken as the drive:
             // "no-such-drive-here/backup" is reported as "no-such-drive-here".
             return std::string(
                 "Destination drive no-such-drive-here is not available.\n\nPlease connect "
                 "the backup drive and try again.");
         }},
        {"destination below a file",
         [](Fixture& f) {
             // A path component that is a regular file makes creating the folder fail with "Not a
             // directory".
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
        {"destination holds the source",
         [](Fixture& f) { f.options.local_destination = f.dir.path().string(); },
         [](Fixture& f) { return contains_source(f.dir.path().string(), f); }},
        {"destination two folders above the source",
         [](Fixture& f) {
             // Ends with the source at outer/src and the destination two levels up, so a check of
             // the direct parent alone would let it through.
             fs::rename(f.src(), f.dir / "src-moved");
             fs::create_directories(f.dir / "outer");
             fs::rename(f.dir / "src-moved", f.dir / "outer" / "src");
             f.options.source_path = (f.dir / "outer" / "src").string();
             f.options.local_destination = f.dir.path().string();
         },
         [](Fixture& f) { return contains_source(f.dir.path().string(), f); }},
        {"destination is a link to the folder holding the source",
         [](Fixture& f) {
             // As text, src/up lies inside the source, which is allowed elsewhere. Resolved, it is
             // the folder that holds the source, so the check has to follow links before it
             // compares.
             fs::create_directory_symlink(f.dir.path(), f.dir / "src" / "up");
             f.options.local_destination = f.src("up").string();
         },
         [](Fixture& f) { return contains_source(f.src("up").string(), f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        write_file(f.src("a.txt"), "a");
        // With the parent folder as destination, the copy of src/a.txt would land on this very
        // file. Its content shows afterwards whether something was written before the check
        // refused.
        write_file(f.dir / "a.txt", "the parent folder's own file");
        c.setup(f);
        auto result = f.run();
        ASSERT_FALSE(result);
        // Nothing was written before the check.
        EXPECT_EQ(read_file(f.dir / "a.txt"), "the parent folder's own file");
        EXPECT_FALSE(fs::exists(f.dir / ".backup-manifest.json"));
        EXPECT_EQ(result.error().message, c.message(f));
        // A refused run is silent towards the window, without even a start notice, yet leaves one
        // record in the history whose only message is the returned error.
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
    // The first pattern is valid and the second is not, so the message has to name the faulty one.
    f.options.exclusion_patterns = {"ok", "[unclosed"};
    f.options.encryption = true;
    auto result = f.run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Invalid exclusion pattern '[unclosed': "));
    // The order of the steps shows here: the start notice, the warning about encryption, and then
    // the patterns are read and the run fails. No closing event follows; the failure is in the
    // returned error and in the record.
    EXPECT_EQ(f.host.names(), (Names{"notification", "backup-warning"}));
    // Compared as text, which also fixes the order of the keys and the dash as raw UTF-8 bytes
    // instead of an escape.
    EXPECT_EQ(f.host.events[1].payload.dump(),
              "{\"jobId\":\"job-1\",\"message\":\"Encryption is not available yet \xE2\x80\x94 "
              "files will be stored unencrypted.\"}");
    EXPECT_EQ(f.host.records.at(0).status, "failed");
}

TEST(PerformBackup, EmptySourceCompletesWithoutTouchingTheManifest) {
    Fixture f;
    // The fixture excludes "*.tmp", so this one file leaves the run with an empty list.
    write_file(f.src("skip.tmp"), "excluded");
    // The entry "x" has no source file. A run that wrote its manifest anew would drop it, so
    // finding the same text afterwards proves that the file was left alone.
    write_file(f.dst(".backup-manifest.json"), "{\"x\":{\"size\":1,\"mtime\":2,\"blake3\":null}}");
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 0, 0, 0, {}}));
    // With nothing to do there is a start notice and a completion, but no progress and no closing
    // notice.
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
    // The numbers after the kind are files copied, files skipped and errors; the last field is the
    // text.
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 3, 0, 0, {}}));
    // Progress comes at every 500th file and at the last one, so three files give a single event.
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
    // The sum of the three contents: 5 for "alpha", 4 for "beta" and 5 for "gamma".
    EXPECT_EQ(record.bytes_copied, 14u);
    EXPECT_EQ(record.copied_files.size(), 3u);
    EXPECT_EQ(read_file(f.dst("sub/deeper/c.txt")), "gamma");
    Manifest manifest = load_manifest(f.dst());
    ASSERT_EQ(manifest.size(), 3u);
    ASSERT_TRUE(manifest.at("sub/b.txt").blake3);

    result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 0, 3, 0, {}}));
    // A run that copies nothing still reports its progress once, with no file name in it.
    EXPECT_EQ(f.host.payloads("backup-progress").at(0)["fileName"], "");
    // The comparison covers the hashes, so skipped files must keep theirs in the manifest.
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
    // Upper case spells the same hash in another way. Were the text decoded and written again, it
    // would come back in lower case.
    std::transform(a.blake3->begin(), a.blake3->end(), a.blake3->begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    manifest.insert_or_assign("a.txt", a);
    // Size 4 is that of "beta" and the time is the recorded one, so the file still counts as
    // unchanged. The hash text is all that differs.
    manifest.insert_or_assign("b.txt", ManifestEntry{4, manifest.at("b.txt").mtime, "cut"});
    ASSERT_TRUE(save_manifest(f.dst(), manifest));

    // Gives the next run a file to copy and a third entry to record beside the two altered ones.
    write_file(f.src("c.txt"), "gamma");
    ASSERT_TRUE(f.run());
    const Manifest after = load_manifest(f.dst());
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at("a.txt"), a);
    EXPECT_EQ(after.at("b.txt").blake3, "cut");
    // The raw file is searched as well, because load_manifest() alone could hide a change of
    // spelling that it undoes on reading.
    const std::string text = read_file(f.dst(".backup-manifest.json"));
    EXPECT_NE(text.find("\"blake3\":\"" + *a.blake3 + "\""), std::string::npos);
    EXPECT_NE(text.find("\"blake3\":\"cut\""), std::string::npos);
}

// Two source files whose copies meet on one target: the one the walk meets
// first owns it in every run; the other is refused, run after run.
struct Clash {
    const char* name;
    bool compression;
    std::vector<std::pair<std::string, std::string>> pairs;  // two sources of one target
};

// With compression, data.tar is stored as data.tar.zst, the very name that the already compressed
// source keeps. Notes.txt becomes Notes.txt.zst, which meets notes.TXT.zst only where case is
// folded.
const Clash CLASHES[] = {
    {"names that differ in case", false, {{"A.txt", "a.txt"}, {"Dir/x.txt", "dir/x.txt"}}},
    {"names that differ in case, compressed",
     true,
     {{"B.txt", "b.txt"}, {"Dir/y.txt", "dir/y.txt"}}},
    {"a compressed copy and an already compressed source",
     true,
     {{"data.tar", "data.tar.zst"}, {"Notes.txt", "notes.TXT.zst"}}},
};

// The copy of `relative` in `root`, decoded when it is compressed.
std::string copy_content(const fs::path& root, const std::string& relative, bool compression) {
    // Files that count as already compressed are stored as they are, under their own name, even in
    // a compressed run. The others are decoded with the zstd program rather than with the engine's
    // own code, so the check is independent of it.
    if (!compression || is_already_compressed(relative)) return read_file(root / relative);
    return fv::test::run_command("zstd -dcq " + fv::test::shell_quote(root / (relative + ".zst")))
        .out;
}

// The position of each source file (relative path) in the run's list.
std::map<std::string, std::size_t> list_order(const Fixture& f) {
    std::map<std::string, std::size_t> order;
    // Uses the engine's own scan, so the order is the one a run follows; it depends on how folders
    // are listed and cannot be written into the test. The run's "*.tmp" exclusion is left out
    // here, which changes nothing as these tests plant no such files.
    const SourceScan scan =
        collect_source_files({}, f.src(), build_exclusion_matcher({}).value(), ScanOptions{});
    for (std::size_t n = 0; n < scan.files.size(); ++n)
        order[std::string(scan.files[n].relative_path)] = n;
    return order;
}

// The source files (relative paths) of the last run's errors, each of which
// must be a refusal to overwrite another file's copy.
std::set<std::string> refused_files(const Fixture& f) {
    // Being a set, this folds repeated errors for one file into one. Callers compare the number of
    // errors separately.
    std::set<std::string> refused;
    for (const ordered_json& error : f.host.payloads("backup-error")) {
        const std::string message = error["message"];
        EXPECT_NE(message.find("Refusing to overwrite "), std::string::npos) << message;
        refused.insert(
            fs::path(error["filePath"].get<std::string>()).lexically_relative(f.src()).string());
    }
    return refused;
}

// Runs every clash case twice into a destination that folds case: a folder
// on `drive`, or the fixture's own destination seen through `ops`.
void expect_clashes_refused(FileOps* ops, const std::optional<fs::path>& drive) {
    for (const Clash& c : CLASHES) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The cases share one drive, so each gets a folder named after its index in CLASHES: 0, 1
        // or 2. Without a drive, each fixture has a destination of its own.
        const fs::path dst = drive ? *drive / std::to_string(&c - CLASHES) : f.dst();
        f.options.local_destination = dst.string();
        f.options.compression = c.compression;
        f.host.ops = ops;
        for (const auto& [first, second] : c.pairs) {
            // Each content names its file, so a copy shows which source it came from.
            write_file(f.src(first), "content of " + first);
            write_file(f.src(second), "content of " + second);
        }
        // A file without a rival makes the count pairs + 1. With two pairs, the first run copies 3
        // files and reports 2 errors.
        write_file(f.src("alone.txt"), "no clash");
        const std::map<std::string, std::size_t> order = list_order(f);
        const std::size_t pairs = c.pairs.size();
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            auto result = f.run();
            ASSERT_TRUE(result);
            EXPECT_EQ(result->errors, pairs);
            // In the second run the owners and alone.txt are current, so nothing is copied, while
            // the refusals are reported again.
            EXPECT_EQ(result->files_copied, run == 1 ? pairs + 1 : 0u);
            const std::set<std::string> refused = refused_files(f);
            const Manifest manifest = load_manifest(f.options.local_destination.value());
            EXPECT_EQ(manifest.size(), pairs + 1);
            for (const auto& [a, b] : c.pairs) {
                // The file listed earlier owns the copy. The other must appear among the errors
                // and stay out of the manifest, which would otherwise vouch for a copy that holds
                // different bytes.
                const bool a_first = order.at(a) < order.at(b);
                const std::string& owner = a_first ? a : b;
                const std::string& other = a_first ? b : a;
                EXPECT_TRUE(refused.contains(other)) << other;
                EXPECT_TRUE(manifest.contains(owner)) << owner;
                EXPECT_FALSE(manifest.contains(other)) << other;
                // Never written over by the other file, in any run.
                EXPECT_EQ(copy_content(dst, owner, c.compression), "content of " + owner);
            }
        }
    }
}

TEST(PerformBackup, FilesSharingACopyLeaveItToTheFirstInEveryRun) {
    // The run learns that the destination folds case from the drive itself;
    // here a seam that looks names up as such a drive does stands in for it.
    CaseFoldingOps folding;
    expect_clashes_refused(&folding, std::nullopt);
}

TEST(PerformBackup, FilesSharingACopyOnAnExfatDriveLeaveItToTheFirst) {
    TempDir dir;
    ExfatDrive drive(dir.path());
    // Mounting may not be possible on the machine that runs the tests; the seam in the test above
    // covers the same rule there.
    if (!drive.mounted()) GTEST_SKIP() << "no exFAT drive to test on: " << drive.why_not();
    expect_clashes_refused(nullptr, drive.path());
}

// What verification says of the destination `dst` now.
VerificationResult verify_at(const fs::path& dst) {
    class NoEvents final : public EventSink {
    public:
        void emit(std::string_view, ordered_json) override {}
    } events;
    fv::test::FakeClock clock;
    auto result = verify_backup({}, events, clock, "job-1", dst);
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result. After a failure an empty result is returned and the caller's comparisons go on.
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : VerificationResult{};
}

// Names that only a drive's own table tells apart or not.
struct TwinNames {
    std::string first, second;
    bool meet;  // on a drive that folds case as exFAT does
};

const TwinNames TWIN_NAMES[] = {
    {"B.txt", "b.txt", true},
    {"Dir/x.txt", "dir/x.txt", true},
    {"\xC4\xB1.txt", "I.txt", false},  // dotless i: exFAT keeps it apart from I
    {"\xC5\xBF.txt", "S.txt", false},  // long s: apart from S
};

// Backs up twin names in the folder `folding` of the destination `dst` (the
// whole destination when empty) twice: of twins that meet on the drive the
// first in the run's order keeps the copy and the other is refused, run
// after run; twins the drive keeps apart are both copied, and so are twins
// in the destination's root when only `folding` folds. Verification finds
// every copy as recorded.
void expect_twins_decided_by_the_drive(FileOps* ops, const fs::path& dst,
                                       const std::string& folding, bool compression) {
    Fixture f;
    f.options.local_destination = dst.string();
    f.options.compression = compression;
    f.host.ops = ops;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::set<std::string> apart;
    for (const TwinNames& twins : TWIN_NAMES) {
        pairs.emplace_back((fs::path(folding) / twins.first).string(),
                           (fs::path(folding) / twins.second).string());
        if (!twins.meet) apart.insert({pairs.back().first, pairs.back().second});
    }
    // When only a subfolder folds case, this pair in the root must be copied twice over. A run
    // that asked once for the whole destination would get one of the two folders wrong.
    if (!folding.empty()) {
        pairs.emplace_back("A.txt", "a.txt");
        apart.insert({"A.txt", "a.txt"});
    }
    for (const auto& [first, second] : pairs) {
        write_file(f.src(first), "content of " + first);
        write_file(f.src(second), "content of " + second);
    }
    const std::map<std::string, std::size_t> order = list_order(f);
    // `apart` holds two names for each pair. For "sub" there are 5 pairs and 6 names, so 5 - 3 = 2
    // pairs meet; with an empty `folding` there are 4 pairs and 4 names, and again 2 meet.
    const std::size_t meeting = pairs.size() - apart.size() / 2;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto result = f.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->errors, meeting);
        // Each pair that meets loses one copy: 10 - 2 = 8 files for "sub" and 8 - 2 = 6 for the
        // whole destination. The second run copies none.
        EXPECT_EQ(result->files_copied, run == 1 ? 2 * pairs.size() - meeting : 0u);
        const std::set<std::string> refused = refused_files(f);
        const Manifest manifest = load_manifest(dst);
        for (const auto& [a, b] : pairs) {
            for (const std::string& name : {a, b}) {
                SCOPED_TRACE(name);
                // A name keeps its copy if the drive tells it apart from its twin, or if it comes
                // before the twin in the run's list.
                const bool keeps =
                    apart.contains(name) || order.at(name) < order.at(name == a ? b : a);
                EXPECT_EQ(refused.contains(name), !keeps);
                EXPECT_EQ(manifest.contains(name), keeps);
                if (keeps) {
                    EXPECT_EQ(copy_content(dst, name, compression), "content of " + name);
                }
            }
        }
        const VerificationResult checked = verify_at(dst);
        EXPECT_EQ(checked.total, manifest.size());
        EXPECT_EQ(checked.mismatched, 0u) << ::testing::PrintToString(checked.mismatched_files);
        EXPECT_EQ(checked.missing, 0u);
        // Compressed copies are recorded without a hash, so verification cannot confirm them; it
        // must still find them present and count them in the total.
        EXPECT_EQ(checked.verified_ok, compression ? 0u : manifest.size());
    }
}

TEST(PerformBackup, TwinNamesAreAskedOfTheDriveInTheFolderThatFolds) {
    // A seam that looks names up as a drive that folds case does, in one
    // folder below the destination or in the whole of it.
    for (const std::string folding : {"sub", ""}) {
        for (bool compression : {false, true}) {
            SCOPED_TRACE("folding in '" + folding + (compression ? "', compressed" : "', plain"));
            TempDir dir;
            // The destination and the folder given to the seam are built from the same resolved
            // path, so a link in the temporary folder's path cannot make them differ.
            const fs::path dst = fs::canonical(dir.path()) / "dst";
            const fs::path folder = folding.empty() ? dst : dst / folding;
            fs::create_directories(folder);
            CaseFoldingOps ops;
            ops.below = folder;
            expect_twins_decided_by_the_drive(&ops, dst, folding, compression);
        }
    }
}

TEST(PerformBackup, TwinNamesOnAnExfatDriveBelowTheDestination) {
    for (const std::string folding : {"sub", ""}) {
        for (bool compression : {false, true}) {
            SCOPED_TRACE("exFAT in '" + folding + (compression ? "', compressed" : "', plain"));
            TempDir dir;
            const fs::path dst = dir / "dst";
            // The drive is mounted on the destination itself or on its subfolder. In the second
            // case the root and "sub" are on different file systems, with different rules for
            // names.
            ExfatDrive drive(dir.path(), folding.empty() ? dst : dst / folding);
            if (!drive.mounted()) GTEST_SKIP() << "no exFAT drive to test on: " << drive.why_not();
            expect_twins_decided_by_the_drive(nullptr, dst, folding, compression);
        }
    }
}

TEST(PerformBackup, ASourceFileNamedLikeTheManifestInCapitalsChangesNothing) {
    // A drive that keeps case apart has room for a.txt beside A.txt, however
    // the source's own files are named.
    Fixture f;
    // The first name is the manifest's own in capitals. Looking up the manifest under such a
    // spelling would find the user's file and make the drive appear to fold case; a.txt would then
    // be refused beside A.txt.
    for (const char* name : {".BACKUP-MANIFEST.JSON", "A.txt", "a.txt", "b.txt"})
        write_file(f.src(name), std::string("content of ") + name);
    auto first = f.run();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (BackupResult{Kind::Completed, 4, 0, 0, {}}));
    auto unchanged = f.run();
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, (BackupResult{Kind::Completed, 0, 4, 0, {}}));
    write_file(f.src("a.txt"), "changed");
    auto changed = f.run();
    ASSERT_TRUE(changed);
    // One of the twins changes, and only its copy may be replaced: 1 copied, 3 skipped, and A.txt
    // keeps its content.
    EXPECT_EQ(*changed, (BackupResult{Kind::Completed, 1, 3, 0, {}}));
    EXPECT_EQ(read_file(f.dst("a.txt")), "changed");
    EXPECT_EQ(read_file(f.dst("A.txt")), "content of A.txt");
    EXPECT_EQ(verify_at(f.dst()).verified_ok, 4u);
}

// A first run onto a drive without unnamed files, whose walk comes back to
// a folder the run made once it has been below it (a/ after a/sub/): the
// run's own temporaries in flight there, and another run's (changed since
// this run began), stay; temporaries a run killed long ago left go.
void expect_only_old_temporaries_swept(bool seam, const fs::path& destination) {
    // As the run reaches a/sub/, another run writes beside it: a copy of its
    // own in a/ and its manifest; and an old-dated temporary appears in a/,
    // which the run made and never clears.
    class Planter final : public FileOps {
    public:
        Planter(bool no_unnamed, fs::path destination)
            : m_no_unnamed(no_unnamed), m_destination(std::move(destination)) {}
        // The operation through which the test acts at a known moment: it refuses unnamed files
        // when asked to, and plants the other run's files when the folder "sub" is first opened.
        int openat(int folder, const char* path, int flags, mode_t mode) override {
            // O_TMPFILE includes the bit of O_DIRECTORY, so the whole mask has to be compared.
            // Testing for a nonzero result would refuse ordinary opening of folders too.
            if (m_no_unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
                errno = EOPNOTSUPP;
                return -1;
            }
            // The exchange lets one caller plant the files, even if several threads open a folder
            // of this name at once.
            if ((flags & O_DIRECTORY) && std::string_view(path) == "sub" &&
                !m_planted.exchange(true)) {
                write_file(m_destination / "a/.fv-aaaaaaaaaaaa.tmp", "another run's copy");
                write_file(m_destination / "a/.fv-cccccccccccc.tmp", "dated back");
                // Dated back although it lies in a folder that this run made. Age alone would have
                // it removed, so its survival shows that such folders are not swept.
                fv::test::make_old(m_destination / "a/.fv-cccccccccccc.tmp");
                write_file(m_destination / "..backup-manifest.json.Ef56Gh", "another run's");
            }
            return FileOps::openat(folder, path, flags, mode);
        }

    private:
        const bool m_no_unnamed;
        const fs::path m_destination;
        std::atomic<bool> m_planted{false};
    };
    Fixture f;
    f.options.local_destination = destination.string();
    // With 300 files in a/, 20 in a/sub/ and one in old/, the run has 321 files to copy.
    for (int i = 0; i < 300; ++i)
        write_file(f.src("a/f" + std::to_string(i) + ".bin"), std::string(4096, 'a'));
    for (int i = 0; i < 20; ++i) write_file(f.src("a/sub/g" + std::to_string(i) + ".bin"), "g");
    write_file(f.src("old/x.txt"), "x");
    // Writing this file also creates old/ in the destination, so the run finds that folder already
    // there, unlike a/, which it makes itself.
    write_file(destination / "old/.fv-0123456789ab.tmp", "half a copy");
    write_file(destination / "..backup-manifest.json.Ab12Cd", "half a manifest");
    // These two are dated back and must go. The files the Planter writes as another run's keep
    // their present time and must stay.
    fv::test::make_old(destination / "old/.fv-0123456789ab.tmp");
    fv::test::make_old(destination / "..backup-manifest.json.Ab12Cd");
    Planter planter(seam, destination);
    f.host.ops = &planter;
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 321, 0, 0, {}}));
    EXPECT_EQ(read_file(destination / "a/f299.bin"), std::string(4096, 'a'));
    EXPECT_TRUE(fs::exists(destination / "a/.fv-aaaaaaaaaaaa.tmp"));
    EXPECT_TRUE(fs::exists(destination / "a/.fv-cccccccccccc.tmp"));
    EXPECT_TRUE(fs::exists(destination / "..backup-manifest.json.Ef56Gh"));
    EXPECT_FALSE(fs::exists(destination / "old/.fv-0123456789ab.tmp"));
    EXPECT_FALSE(fs::exists(destination / "..backup-manifest.json.Ab12Cd"));
    EXPECT_EQ(load_manifest(destination).size(), 321u);
}

TEST(PerformBackup, AFirstRunWithoutUnnamedFilesSweepsOnlyTemporariesLeftBeforeIt) {
    for (bool exfat : {false, true}) {
        SCOPED_TRACE(exfat ? "an exFAT drive" : "a drive without unnamed files");
        TempDir dir;
        if (!exfat) {
            expect_only_old_temporaries_swept(true, dir / "dst");
            continue;
        }
        ExfatDrive drive(dir.path());
        if (!drive.mounted()) {
            // Printed instead of GTEST_SKIP, because the other half of the test has run and its
            // outcome should count.
            std::cout << "[  SKIPPED ] no exFAT drive to test on: " << drive.why_not() << "\n";
            continue;
        }
        expect_only_old_temporaries_swept(false, drive.path() / "dst");
    }
}

TEST(PerformBackup, ATreeOfManyFoldersIsCopiedUnderALowOpenFileLimit) {
    // A folder per file: every file in flight wants its own open folder. Run
    // in a child under 256 open files, far below a desktop's usual 1,024.
    Fixture f;
    // Far more folders than the 256 files that may be open at once, so a run that kept its folders
    // open would fail with errors.
    constexpr int FOLDERS = 3000;
    for (int i = 0; i < FOLDERS; ++i)
        write_file(f.src("d" + std::to_string(i) + "/f.txt"), "file " + std::to_string(i));
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression ? "compressed" : "plain");
        f.options.compression = compression;
        // A destination for each mode, so the compressed run has to copy the whole tree as well.
        f.options.local_destination = (f.dir / (compression ? "packed" : "plain")).string();
        // The limit is set inside the child because it applies to a whole process; the test's own
        // process keeps its usual one.
        fv::test::ForkedChild child([&](int report_fd) {
            const struct rlimit limit { 256, 256 };
            // The text reported unless the limit could be set, so a child that tested nothing is
            // not taken for a success.
            std::string outcome = "setrlimit failed";
            if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
                auto result = f.run();
                if (!result) {
                    outcome = result.error().message;
                } else if (result->files_copied != FOLDERS || result->errors != 0) {
                    outcome = std::to_string(result->files_copied) + " copied, " +
                              std::to_string(result->errors) + " errors";
                    const auto& messages = f.host.records.at(0).error_messages;
                    if (!messages.empty()) outcome += ", first: " + std::string(messages[0]);
                } else {
                    outcome = "ok";
                }
            }
            // The parent reads a single line, and messages of a run can contain line breaks.
            std::replace(outcome.begin(), outcome.end(), '\n', ' ');
            fv::test::report_line(report_fd, outcome);
        });
        child.go();
        const std::optional<std::string> outcome = child.read_line();
        child.kill_and_wait();
        EXPECT_EQ(outcome, "ok");
        // The child's result and records exist in its own memory alone. The parent checks what is
        // on disk instead.
        EXPECT_EQ(load_manifest(f.options.local_destination.value()).size(),
                  static_cast<std::size_t>(FOLDERS));
    }
}

TEST(PerformBackup, DesktopNoticesFollowTheSettingAndEscapeMarkup) {
    Fixture f;
    f.options.job_name = "R&D <docs>";
    write_file(f.src("a.txt"), "a");
    ASSERT_TRUE(f.run());
    ASSERT_EQ(f.host.desktop.size(), 1u);
    // The title and the event carry the job's name as typed, with & and < unescaped.
    EXPECT_EQ(f.host.desktop[0].first, "Backup Complete: R&D <docs>");
    EXPECT_EQ(f.host.events.back().payload["jobName"], "R&D <docs>");

    write_file(f.src("b.txt"), "b");
    f.host.config.desktop_notifications = false;
    ASSERT_TRUE(f.run());
    // The setting silences desktop notices only; the window still receives its closing
    // "notification" event.
    EXPECT_TRUE(f.host.desktop.empty());
    EXPECT_EQ(f.host.names().back(), "notification");
}

TEST(PerformBackup, FolderThatCannotBeMadeIsAnIoErrorAndTheRunGoesOn) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    write_file(f.src("blocked/b.txt"), "b");
    // A regular file occupies the place of the folder "blocked", so that folder cannot be created,
    // while a.txt beside it can still be copied.
    write_file(f.dst("blocked"), "a file where the folder goes");
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::CompletedWithErrors);
    EXPECT_EQ(result->files_copied, 1u);
    EXPECT_EQ(result->errors, 1u);
    const auto errors = f.host.payloads("backup-error");
    ASSERT_EQ(errors.size(), 1u);
    // A folder that cannot be made is an "io" error without a file path. The copy of a file that
    // fails is a "file_copy" error and names the file, as in NothingCopiedWhenEveryCopyFails.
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
    // Set after a good first run, so "locked" has a copy and an entry before it becomes
    // unreadable.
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
    // The entries are a.txt, c.txt and locked/b.txt. Dropping the last one, as if its file had
    // been deleted from the source, would leave an intact copy without its hash.
    EXPECT_EQ(manifest.size(), 3u);
    EXPECT_TRUE(manifest.at("locked/b.txt").blake3);
}

TEST(PerformBackup, NothingCopiedWhenEveryCopyFails) {
    Fixture f;
    write_file(f.src("a.txt"), "a");
    // A folder in the copy's place, and not an empty one, so it can neither be overwritten nor
    // replaced by renaming a file onto it.
    fs::create_directories(f.dst("a.txt"));  // a folder in the copy's place
    write_file(f.dst("a.txt/keep"), "k");
    auto result = f.run();
    ASSERT_TRUE(result);
    // The call itself succeeds: the failure is expressed by the kind and the text, while the
    // history records "failed".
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
    // The stop is requested before the run begins, which still sends its start notice and then
    // ends without touching a file.
    f.stop.request_stop();
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::Cancelled);
    EXPECT_EQ(f.host.names(), (Names{"notification", "backup-cancelled", "notification"}));
    // The payload is the bare job id and not an object. The window is told of the cancellation,
    // the desktop is not.
    EXPECT_EQ(f.host.events[1].payload, "job-1");
    EXPECT_EQ(f.host.events[2].payload["title"], "Cancelled: Docs");
    EXPECT_TRUE(f.host.desktop.empty());
    const auto& record = f.host.records.at(0);
    EXPECT_EQ(record.status, "cancelled");
    EXPECT_EQ(record.files_copied + record.files_skipped + record.errors_count, 0u);
    // Were the manifest written by a cancelled run, it would have to speak for b.txt, which was
    // not copied. The old one stays byte for byte.
    EXPECT_EQ(read_file(f.dst(".backup-manifest.json")), manifest);
    EXPECT_FALSE(fs::exists(f.dst("b.txt")));
}

TEST(PerformBackup, CancelledMidRunRecordsTheCountsSoFar) {
    Fixture f;
    // More than 500 files, so a progress event arrives while some are still to come.
    for (int i = 0; i < 600; ++i) write_file(f.src("f" + std::to_string(i)), "x");
    ASSERT_TRUE(f.run());
    const std::string manifest = read_file(f.dst(".backup-manifest.json"));
    // Two bytes in place of one: the size changes, so the run finds every file in need of copying.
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
    // The list of names in a record ends at 200, whatever the count; the counts themselves are not
    // cut.
    EXPECT_EQ(record.copied_files.size(), 200u);
    // What the record counts is exactly what the destination holds.
    std::uint64_t written = 0;
    // A comparison adds 1 for each file whose new content arrived. Files that were not reached
    // still hold "x" from the first run.
    for (int i = 0; i < 600; ++i) written += read_file(f.dst("f" + std::to_string(i))) == "yy";
    EXPECT_EQ(written, record.files_copied);
    EXPECT_EQ(read_file(f.dst(".backup-manifest.json")), manifest);
}

TEST(PerformBackup, AStoppedCompressedRunBeginsNoFileAfterTheStop) {
    // Compressing runs hand files to their threads far ahead; the stop comes
    // while an early file is being copied, when the later ones have long
    // been handed over.
    Fixture f;
    f.options.compression = true;
    constexpr int FILES = 2000;
    for (int i = 0; i < FILES; ++i) write_file(f.src("f" + std::to_string(i)), "x");
    // Stops the run as the 50th source file is opened.
    class StopAtOpen final : public FileOps {
    public:
        explicit StopAtOpen(std::stop_source& stop) : m_stop(stop) {}
        int open(const char* path, int flags, mode_t mode) override {
            // Counts the opening of source files, told by "/src/" in the path. Several threads
            // pass here, and the atomic increment gives the value 50 to one of them.
            if (std::string_view(path).find("/src/") != std::string_view::npos && ++m_opened == 50)
                m_stop.request_stop();
            return FileOps::open(path, flags, mode);
        }

    private:
        std::stop_source& m_stop;
        std::atomic<int> m_opened{0};
    } ops(f.stop);
    f.host.ops = &ops;
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, Kind::Cancelled);
    const auto& record = f.host.records.at(0);
    EXPECT_EQ(record.status, "cancelled");
    // The 50th file and those the other threads had begun.
    EXPECT_GE(record.files_copied, 49u);
    EXPECT_LT(record.files_copied, 100u);
    // What the record counts is exactly what the destination holds.
    std::uint64_t written = 0;
    for (int i = 0; i < FILES; ++i) written += fs::exists(f.dst("f" + std::to_string(i) + ".zst"));
    EXPECT_EQ(written, record.files_copied);
    // This was the first run into the destination, so a cancelled run must leave no manifest at
    // all.
    EXPECT_FALSE(fs::exists(f.dst(".backup-manifest.json")));
}

TEST(PerformBackup, ProgressEveryFiveHundredFilesAndTheLast) {
    Fixture f;
    for (int i = 0; i < 1234; ++i)
        write_file(f.src("d" + std::to_string(i % 7) + "/f" + std::to_string(i)), "x");
    ASSERT_TRUE(f.run());
    std::vector<int> currents;
    for (const auto& p : f.host.payloads("backup-progress")) currents.push_back(p["current"]);
    EXPECT_EQ(currents, (std::vector<int>{500, 1000, 1234}));
    // 500 of 1234 files is 40.5 percent, cut to 40.
    EXPECT_EQ(f.host.payloads("backup-progress")[0]["percentage"], 40);
    EXPECT_EQ(f.host.records.at(0).copied_files.size(), 200u);
}

TEST(PerformBackup, SingleFileSourceAndSingleFileLink) {
    Fixture f;
    write_file(f.dir / "notes.txt", "single");
    // The link itself is the configured source. Its content is followed, and the copy is a regular
    // file under the link's name, not a link.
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
    // The destination lies in the tree that is scanned. Two runs are needed: the second one finds
    // the folder already filled with the first one's copies.
    f.options.local_destination = f.src("backup").string();
    ASSERT_TRUE(f.run());
    ASSERT_TRUE(f.run());
    EXPECT_FALSE(fs::exists(f.src("backup/backup")));
    // The one entry is a.txt; neither the copy nor the manifest counts as a source file.
    EXPECT_EQ(load_manifest(f.src("backup")).size(), 1u);
}

TEST(PerformBackup, NeverWritesThroughALinkedFolderInTheDestination) {
    struct Case {
        const char* name;
        const char* link;  // below the destination, pointing elsewhere
    } cases[] = {
        {"first level", "d0"},
        {"middle level", "d0/d1"},
        {"last level", "d0/d1/d2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TempDir elsewhere;
        // One file at each place where the copy would land if a link were followed: d1/d2/f0.dat
        // for a link at d0, d2/f0.dat for one at d0/d1, and f0.dat for one at d0/d1/d2.
        write_file(elsewhere / "f0.dat", "unrelated");
        write_file(elsewhere / "d1/d2/f0.dat", "unrelated");
        write_file(elsewhere / "d2/f0.dat", "unrelated");
        write_file(f.src("d0/d1/d2/f0.dat"), "backed up");
        write_file(f.src("top.txt"), "top");
        // The folders above the link are real ones, so the link is met at the intended level.
        fs::create_directories(f.dst(c.link).parent_path());
        fs::create_directory_symlink(elsewhere.path(), f.dst(c.link));
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            auto result = f.run();
            ASSERT_TRUE(result);
            // top.txt is copied in the first run and current in the second. The second run thus
            // copies nothing while still reporting its error, which makes it NothingCopied.
            EXPECT_EQ(result->kind, run == 1 ? Kind::CompletedWithErrors : Kind::NothingCopied);
            EXPECT_EQ(result->errors, 1u);
            const auto errors = f.host.payloads("backup-error");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0]["errorType"], "file_copy");
            const std::string cause = f.dst(c.link).string() + " is a symbolic link";
            // The event carries the bare cause, since the file path has a field of its own. The
            // record has no such field, so its text begins with the path.
            EXPECT_EQ(errors[0]["message"], cause);
            EXPECT_EQ(f.host.records.at(0).error_messages,
                      std::vector<std::string>{"Failed to copy " +
                                               f.src("d0/d1/d2/f0.dat").string() + ": " + cause});
        }
        EXPECT_EQ(read_file(f.dst("top.txt")), "top");
        for (const char* file : {"f0.dat", "d1/d2/f0.dat", "d2/f0.dat"})
            EXPECT_EQ(read_file(elsewhere / file), "unrelated");
        // Still the three planted files: nothing was added, not even a temporary.
        EXPECT_EQ(count_files(elsewhere.path()), 3);
        EXPECT_FALSE(load_manifest(f.dst()).contains("d0/d1/d2/f0.dat"));
    }
}

TEST(PerformBackup, KeptVersionsNeverGoThroughALinkedFolder) {
    Fixture f;
    TempDir elsewhere;
    f.options.versioning = true;
    write_file(f.src("docs/a.txt"), "one");
    ASSERT_TRUE(f.run());
    fs::create_directories(f.dst(".versions"));
    // The version of docs/a.txt would be kept below .versions/docs, which here leads out of the
    // destination.
    fs::create_directory_symlink(elsewhere.path(), f.dst(".versions/docs"));
    write_file(f.src("docs/a.txt"), "two!");
    auto result = f.run();
    ASSERT_TRUE(result);
    // The new content is copied and the run reports no error, although the replaced copy could not
    // be kept in that folder.
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 1, 0, 0, {}}));
    EXPECT_EQ(read_file(f.dst("docs/a.txt")), "two!");
    EXPECT_EQ(count_files(elsewhere.path()), 0);
}

// What verification says of the destination now.
VerificationResult verify(Fixture& f) {
    class NoEvents final : public EventSink {
    public:
        void emit(std::string_view, ordered_json) override {}
    } events;
    fv::test::FakeClock clock;
    auto result = verify_backup({}, events, clock, "job-1", f.dst());
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : VerificationResult{};
}

TEST(PerformBackup, ACopyTheManifestMissedIsHashedAgainNotGivenAnOldHash) {
    // Copies replaced by a run that then stopped before its manifest are
    // current, yet the manifest still describes the contents they had.
    Fixture f;
    for (int i = 0; i < 600; ++i)
        write_file(f.src("d" + std::to_string(i % 5) + "/f" + std::to_string(i)), "x");
    ASSERT_TRUE(f.run());
    // A new content with a new size and time, as an edit makes it.
    for (int i = 0; i < 600; ++i) {
        const fs::path file = f.src("d" + std::to_string(i % 5) + "/f" + std::to_string(i));
        write_file(file, "edited");
        // Moved back so that the edit is older than the copy about to be made of it. That copy
        // then looks current to the next run, while the manifest still describes "x".
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(5));
    }
    f.host.on_event = [&](const FakeHost::Event& e) {
        // The stop at the 500th file leaves most copies replaced and the manifest unwritten.
        if (e.name == "backup-progress") f.stop.request_stop();
    };
    auto cancelled = f.run();
    ASSERT_TRUE(cancelled);
    ASSERT_EQ(cancelled->kind, Kind::Cancelled);
    ASSERT_GT(f.host.records.at(0).files_copied, 0u);
    f.host.on_event = nullptr;
    // A stop request cannot be withdrawn, so the rerun needs a new source; the hook above is
    // removed for the same reason.
    f.stop = std::stop_source();

    auto rerun = f.run();
    ASSERT_TRUE(rerun);
    EXPECT_EQ(rerun->kind, Kind::Completed);
    // How many copies were finished before the stop varies, so only the sum is certain.
    EXPECT_EQ(rerun->files_copied + rerun->files_skipped, 600u);
    // The second pass comes after a further run that skips the files and carries their hashes
    // over, so a wrong hash would still show up there.
    for (int pass = 0; pass < 2; ++pass) {
        const VerificationResult checked = verify(f);
        EXPECT_EQ(checked.total, 600u);
        EXPECT_EQ(checked.verified_ok, 600u);
        EXPECT_TRUE(checked.mismatched_files.empty());
        ASSERT_TRUE(f.run());
    }
}

TEST(PerformBackup, ACurrentCopyWithoutManifestGetsItsOwnHash) {
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    // The byte FF cannot occur in UTF-8. In the manifest the name is written with the replacement
    // character, the bytes EF BF BD, in its place.
    write_file(f.src("b\xFF.txt"), "not UTF-8");
    ASSERT_TRUE(f.run());
    fs::remove(f.dst(".backup-manifest.json"));
    auto result = f.run();
    ASSERT_TRUE(result);
    // Both copies are found current without a manifest, so nothing is copied; a.txt gets its hash
    // from its existing copy.
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 0, 2, 0, {}}));
    const Manifest manifest = load_manifest(f.dst());
    // The expected hash comes from the b3sum program, whose output is cut to the 64 hexadecimal
    // digits.
    EXPECT_EQ(manifest.at("a.txt").blake3,
              fv::test::run_command("b3sum --no-names " + fv::test::shell_quote(f.dst("a.txt")))
                  .out.substr(0, 64));
    // A name that is not UTF-8 may share its key with another: no hash.
    EXPECT_FALSE(manifest.at("b\xEF\xBF\xBD.txt").blake3);
}

TEST(PerformBackup, AFailedFlushOrManifestIsARunError) {
    struct Case {
        const char* name;
        std::function<void(fv::test::FaultyOps&)> fault;
        std::string message;  // after the path
    } cases[] = {
        {"the drive's flush fails", [](fv::test::FaultyOps& ops) { ops.syncfs_errno = EIO; },
         "Failed to sync the backup drive "},
        {"the manifest cannot be written",
         [](fv::test::FaultyOps& ops) { ops.fsync_errno = ENOSPC; }, "Failed to save manifest "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        write_file(f.src("a.txt"), "alpha");
        ASSERT_TRUE(f.run());
        const std::string manifest = read_file(f.dst(".backup-manifest.json"));
        write_file(f.src("b.txt"), "beta");
        fv::test::FaultyOps faulty;
        c.fault(faulty);
        f.host.ops = &faulty;
        auto result = f.run();
        ASSERT_TRUE(result);
        // b.txt was copied and a.txt skipped before the fault, which adds one error of its own.
        EXPECT_EQ(*result, (BackupResult{Kind::CompletedWithErrors, 1, 1, 1, {}}));
        const auto errors = f.host.payloads("backup-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["errorType"], "io");
        const std::string message = errors[0]["message"];
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        const auto& record = f.host.records.at(0);
        EXPECT_EQ(record.status, "partial_failure");
        // Unlike a failed copy, the record's text is the event's message without anything put
        // before it.
        EXPECT_EQ(record.error_messages, std::vector<std::string>{message});
        EXPECT_EQ(f.host.desktop.at(0).first, "Backup Warning: Docs");
        // Nothing vouches for the new copy: the next run looks at it again.
        EXPECT_EQ(read_file(f.dst(".backup-manifest.json")), manifest);
        EXPECT_EQ(count_temp_files(f.dst()), 0);

        f.host.ops = nullptr;
        result = f.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, Kind::Completed);
        // With working file operations the next run completes, and both copies are then confirmed
        // by hash.
        EXPECT_EQ(verify(f).verified_ok, 2u);
    }
}

TEST(PerformBackup, TemporariesAKilledRunLeftAreRemoved) {
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    ASSERT_TRUE(f.run());
    // A save of the manifest cut short, and a leftover of ours in the source
    // (a restore killed mid-file where the drive has no unnamed files),
    // which the job's "*.tmp" leaves out.
    write_file(f.dst("..backup-manifest.json.Ab12Cd"), "{\"a.txt\":{\"si");
    write_file(f.dst("keep/..backup-manifest.json.Ab12Cd"), "not the root's");
    // Dated back because a fresh file of this name could belong to a run still writing its
    // manifest.
    fv::test::make_old(f.dst("..backup-manifest.json.Ab12Cd"));
    write_file(f.src(".fv-0123456789ab.tmp"), "half a file");
    write_file(f.src("b.txt"), "beta");
    auto result = f.run();
    ASSERT_TRUE(result);
    // Only b.txt is new. The leftover in the source matches "*.tmp" and is neither copied nor
    // counted.
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 1, 1, 0, {}}));
    EXPECT_FALSE(fs::exists(f.dst("..backup-manifest.json.Ab12Cd")));
    EXPECT_TRUE(fs::exists(f.dst("keep/..backup-manifest.json.Ab12Cd")));
    EXPECT_EQ(load_manifest(f.dst()).size(), 2u);
    EXPECT_FALSE(fs::exists(f.dst(".fv-0123456789ab.tmp")));
}

TEST(PerformBackup, SourceFilesNamedLikeOurTemporariesAreBackedUpOrReported) {
    // Only the destination's own temporaries are ours: a user's files of
    // such names are backed up, and kept in later runs, which sweep the
    // destination of the temporaries killed runs left.
    const std::string manifest_save = "..backup-manifest.json.Xy34Zw";
    const std::string copy_temp = ".fv-0123456789ab.tmp";
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression ? "compressed" : "plain");
        Fixture f;
        // Without this, "*.tmp" would leave out the file named like a copy's temporary, and the
        // test would not reach the refusal.
        f.options.exclusion_patterns.clear();
        f.options.compression = compression;
        write_file(f.src(manifest_save), "the user's file at the top");
        write_file(f.src("sub/" + manifest_save), "the user's file below");
        write_file(f.src("sub/" + copy_temp), "the user's file, named like a copy's temporary");
        const std::string suffix = compression ? ".zst" : "";
        auto result = f.run();
        ASSERT_TRUE(result);
        if (compression) {
            // A compressed copy takes another name: nothing in the way.
            EXPECT_EQ(*result, (BackupResult{Kind::Completed, 3, 0, 0, {}}));
            EXPECT_TRUE(fs::exists(f.dst("sub/" + copy_temp + suffix)));
        } else {
            // A plain copy would bear a name the run sweeps from the
            // destination's folders (manifest saves from its top only): it
            // is refused, and said so.
            EXPECT_EQ(*result, (BackupResult{Kind::CompletedWithErrors, 1, 0, 2, {}}));
            // Files can finish in any order, so the messages are compared as sets.
            std::set<std::string> errors;
            for (const std::string_view error : f.host.records.at(0).error_messages)
                errors.emplace(error);
            std::set<std::string> expected;
            // The two refused names: a manifest save at the top, and a copy's temporary in a
            // folder. The manifest save in sub/ is not among them, since saves are swept from the
            // top alone.
            for (const std::string& rel : {manifest_save, "sub/" + copy_temp})
                expected.insert("Failed to copy " + f.src(rel).string() + ": Refusing to write " +
                                f.dst(rel).string() +
                                ": the backup removes files of this name as leftover temporary "
                                "files");
            EXPECT_EQ(errors, expected);
            EXPECT_EQ(f.host.payloads("backup-error").size(), 2u);
            EXPECT_FALSE(fs::exists(f.dst("sub/" + copy_temp)));
            EXPECT_FALSE(fs::exists(f.dst(manifest_save)));
        }
        // A later run that writes a new manifest (and sweeps the root)
        // keeps the copies.
        write_file(f.src("new.txt"), "new");
        ASSERT_TRUE(f.run());
        // The copy in sub/ exists in both modes. The one at the top exists only with compression,
        // where ".zst" makes its name a different one.
        std::vector<std::string> kept{"sub/" + manifest_save};
        if (compression) kept.push_back(manifest_save);
        for (const std::string& rel : kept) {
            SCOPED_TRACE(rel);
            EXPECT_TRUE(fs::exists(f.dst(rel + suffix)));
            EXPECT_TRUE(load_manifest(f.dst()).contains(rel));
        }
        if (!compression) {
            EXPECT_EQ(read_file(f.dst("sub/" + manifest_save)), "the user's file below");
            const VerificationResult checked = verify(f);
            // The copies of sub/ and of new.txt; the refused files have no entry to verify.
            EXPECT_EQ(checked.verified_ok, 2u);
            EXPECT_TRUE(checked.mismatched_files.empty());
            EXPECT_TRUE(checked.missing_files.empty());
        }
    }
}

TEST(PerformBackup, StrayTemporariesInTheFoldersARunWritesAreRemoved) {
    // What a run killed mid-copy leaves where the drive has no unnamed files.
    const std::string stray = ".fv-0123456789ab.tmp";
    Fixture f;
    write_file(f.src("a.txt"), "alpha");
    write_file(f.src("sub/b.txt"), "beta");
    ASSERT_TRUE(f.run());
    write_file(f.dst(stray), "half a copy");
    write_file(f.dst("sub/" + stray), "half a copy");
    // Fresh files of this form could belong to a run in progress, so the strays are dated back to
    // count as left over.
    fv::test::make_old(f.dst(stray));
    fv::test::make_old(f.dst("sub/" + stray));
    // Names that only look like ours stay, as does a link of our naming.
    write_file(f.dst("sub/.fv-0123456789AB.tmp"), "a user's file");
    // One name has capitals where the form has lower case, the other a letter too many. The link
    // fits the form, but is not a regular file.
    write_file(f.dst("sub/.fv-0123456789ab.tmpx"), "a user's file");
    fs::create_symlink("b.txt", f.dst("sub/.fv-ba9876543210.tmp"));
    write_file(f.src("a.txt"), "alpha, again");
    write_file(f.src("sub/b.txt"), "beta, again");
    // The run's own temporaries get names of the same form there.
    fv::test::NoUnnamedFiles drive;
    f.host.ops = &drive;
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 2, 0, 0, {}}));
    // The count covers one folder and not those below it: zero at the top, three in sub/.
    EXPECT_EQ(count_temp_files(f.dst()), 0);
    EXPECT_EQ(count_temp_files(f.dst("sub")), 3);  // the three kept below
    EXPECT_FALSE(fs::exists(f.dst(stray)));
    EXPECT_FALSE(fs::exists(f.dst("sub/" + stray)));
    EXPECT_TRUE(fs::exists(f.dst("sub/.fv-0123456789AB.tmp")));
    EXPECT_TRUE(fs::exists(f.dst("sub/.fv-0123456789ab.tmpx")));
    EXPECT_TRUE(fs::is_symlink(f.dst("sub/.fv-ba9876543210.tmp")));
    EXPECT_EQ(read_file(f.dst("sub/b.txt")), "beta, again");
    EXPECT_EQ(load_manifest(f.dst()).size(), 2u);
}

// A source that the screen flags (a known ransomware suffix).
void plant_ransomware(Fixture& f) {
    // Counts change with protection on: the screen adds a canary file to the source, which later
    // runs copy.
    f.host.config.ransomware_protection = true;
    write_file(f.src("a.txt"), "a");
    write_file(f.src("invoice.locked"), "x");
}

TEST(PerformBackup, RansomwareAnswersDecideAManualRun) {
    // An answer, or none, and whether the run should continue. The comparison is exact: "Proceed"
    // with a capital does not count as consent.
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
        // Without an answer the run waits 50 ms and gives up. In the cancelled case the wait would
        // last 600 seconds, so ending within 60 proves that the stop request cut it short.
        f.host.timeout = std::chrono::milliseconds(c.cancel_while_waiting ? 600'000 : 50);
        if (c.cancel_while_waiting) f.host.while_waiting = [&] { f.stop.request_stop(); };
        const auto started = std::chrono::steady_clock::now();
        auto result = f.run();
        ASSERT_TRUE(result);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        // Whatever ended the wait, the run must have closed its registration.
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
        // A declined run ends like a cancelled one: no progress, no copies and a record with zero
        // counts.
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
        // The host has no answer and a timeout of 300 seconds, so completing means that the run
        // did not ask. The warning is still sent, directly after the start notice.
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
    // The entry bears the source's name without ".zst". It has no hash because the stored bytes
    // are not those of the source; photo.jpg is stored unchanged and has one.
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
    // The first run had nothing to replace, so there is a single version: the content that the
    // second run displaced.
    auto versions = list_versions(f.dst());
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(read_file(f.dst(".versions") / versions[0]), "one");
}

// Sets the modification time of `path` to `seconds` and `nanoseconds`.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
    // UTIME_OMIT leaves the access time as it is.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The BLAKE3 of a file, as b3sum writes it.
std::string b3sum_of(const fs::path& path) {
    // The program prints 64 hexadecimal digits and a line break, which the cut removes.
    return fv::test::run_command("b3sum --no-names " + fv::test::shell_quote(path))
        .out.substr(0, 64);
}

TEST(PerformBackup, ASourceChangedSinceItsLastCopyIsCopiedWhateverItsTime) {
    // A file rewritten with a time from before the last run (a sync tool
    // that keeps times, an unpacked archive, `cp -p`, an older version put
    // back) is older than its copy, which took the time of copying.
    const std::string first = "version-1 of the report";
    // The same length as the first text, so in the cases of equal size the recorded time has to
    // give the change away.
    const std::string second = "version-2 of the report";
    struct Case {
        const char* name;
        std::string content;
        std::int64_t shift;  // seconds added to the time of the first copy's source
        bool copied;
    };
    const Case cases[] = {
        {"same size, older time", second, -60, true},
        {"same size, newer time (still older than the copy)", second, 60, true},
        {"another size, same time", second + " and more", 0, true},
        {"same bytes, time put back as recorded", first, 0, false},
    };
    // An hour back, so a shift of 60 seconds either way leaves the source older than its copy. A
    // rule that copied only when the source is newer would miss the changed files.
    const std::int64_t an_hour_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() -
                                     3600;
    for (bool compression : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (compression ? ", compressed" : ", plain"));
            Fixture f;
            f.options.compression = compression;
            write_file(f.src("report.txt"), first);
            // The quarter second is there because the manifest keeps whole seconds: the entry must
            // equal the seconds alone, and the fraction must not make the file look changed.
            set_mtime(f.src("report.txt"), an_hour_ago, 250'000'000);
            ASSERT_TRUE(f.run());

            write_file(f.src("report.txt"), c.content);
            set_mtime(f.src("report.txt"), an_hour_ago + c.shift, 250'000'000);
            auto result = f.run();
            ASSERT_TRUE(result);
            // The expected result is one file copied or one skipped, without errors; the case
            // decides which.
            EXPECT_EQ(
                *result,
                (BackupResult{Kind::Completed, c.copied ? 1u : 0u, c.copied ? 0u : 1u, 0, {}}));
            EXPECT_EQ(copy_content(f.dst(), "report.txt", compression), c.content);
            const auto entry = load_manifest(f.dst()).at("report.txt");
            EXPECT_EQ(entry.size, c.content.size());
            EXPECT_EQ(entry.mtime, static_cast<std::uint64_t>(an_hour_ago + c.shift));
            if (!compression) {
                // The manifest vouches for the new bytes, and verification
                // agrees with it.
                EXPECT_EQ(entry.blake3, b3sum_of(f.src("report.txt")));
                const VerificationResult checked = verify(f);
                EXPECT_EQ(checked.verified_ok, 1u);
                EXPECT_TRUE(checked.mismatched_files.empty());
            }
            // Untouched since: never copied again.
            result = f.run();
            ASSERT_TRUE(result);
            // With the new size and time recorded, the next run has to skip the file. Otherwise a
            // source older than its copy would be copied in each run.
            EXPECT_EQ(*result, (BackupResult{Kind::Completed, 0, 1, 0, {}}));
        }
    }
}

// File operations that stall a copy of the file named `name` for good once
// it begins to write (by then the run has kept the copy it replaces as a
// version), after telling the other end of the pipe `tell`.
class StallsTheCopy final : public FileOps {
public:
    // The slash put before the name makes ends_with() match a whole file name, so "report.txt"
    // does not match "my-report.txt".
    StallsTheCopy(int tell, std::string name) : m_tell(tell), m_name("/" + std::move(name)) {}

    int open(const char* path, int flags, mode_t mode) override {
        // Opening the file arms the stall. From then on a write of any kind hangs, which suffices
        // here as the job has a single file.
        if (std::string_view(path).ends_with(m_name)) m_copying = true;
        return FileOps::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* buffer, std::size_t count) override {
        stall_if_copying();
        return FileOps::write(fd, buffer, count);
    }
    // A copy can go through the kernel instead of write(), so both ways have to stall.
    ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count) override {
        stall_if_copying();
        return FileOps::copy_file_range(in_fd, out_fd, count);
    }

private:
    void stall_if_copying() {
        if (!m_copying) return;
        fv::test::report_line(m_tell, "stalled");
        // Returns to waiting after a signal whose handler returns; only a kill ends the process.
        for (;;) ::pause();
    }

    int m_tell;
    std::string m_name;
    std::atomic<bool> m_copying{false};
};

TEST(PerformBackup, ARunKilledAfterKeepingAVersionPushesNoVersionOut) {
    Fixture f;
    f.options.versioning = true;
    f.options.max_versions = 2;
    // The lengths are 2, 6, 10 and 14, so each run sees a changed size and copies.
    const std::vector<std::string> contents = {"C0", "C1 one", "C2 two two", "C3 three three"};
    // Each run at another second, so that each version gets a name of its own.
    const SystemTime start = SystemTime(std::chrono::seconds(1'797'421'693));
    auto at_hour = [&](int hour) { return start + std::chrono::hours(hour); };
    for (int i = 0; i < 3; ++i) {
        write_file(f.src("report.txt"), contents[i]);
        f.host.now = at_hour(i);
        ASSERT_TRUE(f.run());
    }
    write_file(f.src("report.txt"), contents[3]);

    // Three runs have left C2 as the copy and C0 and C1 as versions. The child keeps C2 as a
    // version, hangs while copying C3 and is killed there.
    fv::test::ForkedChild child([&](int report_fd) {
        StallsTheCopy stalls(report_fd, "report.txt");
        f.host.ops = &stalls;
        f.host.now = at_hour(3);
        (void)f.run();
    });
    child.go();
    const std::optional<std::string> stalled = child.read_line();
    child.kill_and_wait();
    ASSERT_TRUE(stalled.has_value()) << "the run ended without beginning the copy";
    // The copy is still the previous one: the new content does not reach its final name before it
    // is complete.
    EXPECT_EQ(read_file(f.dst("report.txt")), contents[2]);

    f.host.now = at_hour(4);
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 1, 0, 0, {}}));
    EXPECT_EQ(read_file(f.dst("report.txt")), contents[3]);
    std::vector<std::string> kept;
    for (const std::string& version : list_versions(f.dst()))
        kept.push_back(read_file(f.dst(".versions") / version));
    // With room for two, the rerun must end with C1 and C2. Keeping C2 a second time would fill
    // both places with it and push C1 out.
    EXPECT_EQ(kept, (std::vector<std::string>{contents[1], contents[2]}));
}

// The contents of the versions kept in `root`, oldest first, by the relative
// path of their file.
std::map<std::string, std::vector<std::string>> kept_versions(const fs::path& root) {
    std::map<std::string, std::vector<std::string>> kept;
    // A version's name is the file's path, one separator and a stamp of fixed length; cutting
    // stamp and separator gives the path back.
    for (const std::string& version : list_versions(root))
        kept[version.substr(0, version.size() - VERSION_STAMP_LENGTH - 1)].push_back(
            read_file(root / ".versions" / version));
    return kept;
}

TEST(PerformBackup, RunsKilledAfterTheirCopiesPushNoVersionOut) {
    // Each killed run has replaced copies its manifest never recorded: its
    // rerun must not keep those (already current) copies as versions.
    Fixture f;
    f.options.versioning = true;
    f.options.max_versions = 2;
    // Just above 500, so the progress event, where the child hangs, comes while files remain.
    constexpr int FILES = 520;
    auto name = [](int i) { return "d" + std::to_string(i % 4) + "/f" + std::to_string(i); };
    // Each version adds a plus sign, so its size differs from the last: for file 7, "v1 of 7+" has
    // 8 characters and "v2 of 7++" has 9.
    auto content = [](int version, int i) {
        return "v" + std::to_string(version) + " of " + std::to_string(i) +
               std::string(static_cast<std::size_t>(version), '+');
    };
    const SystemTime start = SystemTime(std::chrono::seconds(1'797'421'693));
    auto at_hour = [&](int hour) { return start + std::chrono::hours(hour); };
    for (int i = 0; i < FILES; ++i) write_file(f.src(name(i)), content(1, i));
    f.host.now = at_hour(0);
    ASSERT_TRUE(f.run());
    for (int version = 2; version <= 3; ++version) {
        SCOPED_TRACE("v" + std::to_string(version));
        for (int i = 0; i < FILES; ++i) write_file(f.src(name(i)), content(version, i));
        fv::test::ForkedChild child([&](int report_fd) {
            // The killed run and its rerun get hours of their own, 3 and 4 for version 2, then 5
            // and 6 for version 3. No two runs share a version stamp.
            f.host.now = at_hour(2 * version - 1);
            f.host.on_event = [&](const FakeHost::Event& e) {
                if (e.name != "backup-progress") return;
                fv::test::report_line(report_fd, "progress");
                // Hangs inside the event handler. The first 500 copies are in place by then, while
                // the manifest still describes the previous version.
                for (;;) ::pause();
            };
            (void)f.run();
        });
        child.go();
        const std::optional<std::string> progress = child.read_line();
        child.kill_and_wait();
        ASSERT_EQ(progress, "progress");

        f.host.now = at_hour(2 * version);
        auto result = f.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, Kind::Completed);
        EXPECT_EQ(result->files_copied + result->files_skipped, static_cast<std::uint64_t>(FILES));
        // The first 500 were copied before the event: found current.
        EXPECT_GE(result->files_skipped, 500u);
    }
    std::map<std::string, std::vector<std::string>> kept = kept_versions(f.dst());
    for (int i = 0; i < FILES; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_EQ(read_file(f.dst(name(i))), content(3, i));
        // After the killed v3 run the current copies hold v3 and the versions v1 and v2. Had the
        // rerun kept the current copies too, v1 would be gone.
        EXPECT_EQ(kept[name(i)], (std::vector<std::string>{content(1, i), content(2, i)}));
    }
    EXPECT_EQ(verify(f).verified_ok, static_cast<std::uint64_t>(FILES));
}

// File operations that rewrite `source` (same size, a new time) right after
// its first read, as an editor saving it while the run reads it.
class RewritesTheSourceOnce final : public FileOps {
public:
    RewritesTheSourceOnce(fs::path source, std::string content)
        : m_source(std::move(source)), m_content(std::move(content)) {}

    int open(const char* path, int flags, mode_t mode) override {
        const int fd = FileOps::open(path, flags, mode);
        // Remembers the descriptor, since read() is given no path. Files other than the source are
        // passed through untouched.
        if (fd >= 0 && m_source == path) m_fd = fd;
        return fd;
    }
    ssize_t read(int fd, void* buffer, std::size_t count) override {
        const ssize_t n = FileOps::read(fd, buffer, count);
        // Rewrites after the read, so the reader holds old bytes of a file that has since changed.
        // The flag is set before the writing and limits it to one time.
        if (fd == m_fd && !m_done.exchange(true)) write_file(m_source, m_content);
        return n;
    }

private:
    const fs::path m_source;
    const std::string m_content;
    std::atomic<int> m_fd{-1};
    std::atomic<bool> m_done{false};
};

TEST(PerformBackup, ACopyHoldingTheSourceAlreadyIsNeitherKeptNorCopiedAgain) {
    // The copy is newer than the source and of its size, while the manifest
    // records an older content: what a run that stopped before its manifest
    // leaves. Only a copy that differs from the source is kept and replaced.
    const std::string source = "the source's new bytes";
    const std::string other = "other bytes, same size";
    const std::string edited = "edited while compared!";
    // Equal sizes are a condition of the test: a difference in size would reveal the change
    // without the contents being compared.
    ASSERT_EQ(other.size(), source.size());
    ASSERT_EQ(edited.size(), source.size());
    struct Case {
        const char* name;
        std::string copy;    // what the copy holds before the run
        bool edited_midway;  // the source is rewritten once the run reads it
        std::string after;   // what the copy holds after it
        std::vector<std::string> kept;
    };
    // In the last case the comparison starts on equal bytes, but the source changes meanwhile. The
    // copy must then be kept as a version and replaced by the edited text.
    const Case cases[] = {
        {"the copy holds the source's bytes", source, false, source, {}},
        {"the copy holds other bytes", other, false, source, {other}},
        {"the source changes while it is compared", source, true, edited, {source}},
    };
    const std::int64_t an_hour_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() -
                                     3600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.options.versioning = true;
        f.options.max_versions = 3;
        // The first run records these five bytes, so the manifest disagrees with the source
        // afterwards and cannot settle whether the copy is current.
        write_file(f.src("docs/report.txt"), "first");
        ASSERT_TRUE(f.run());
        write_file(f.src("docs/report.txt"), source);
        set_mtime(f.src("docs/report.txt"), an_hour_ago);
        // Written now, while the source was dated an hour back: the copy is the newer of the two.
        write_file(f.dst("docs/report.txt"), c.copy);
        RewritesTheSourceOnce rewrites(f.src("docs/report.txt"), edited);
        if (c.edited_midway) f.host.ops = &rewrites;

        auto result = f.run();
        ASSERT_TRUE(result);
        // The copy was replaced exactly when its content differs before and after: no in the first
        // case, yes in the other two.
        const bool copied = c.after != c.copy;
        EXPECT_EQ(*result,
                  (BackupResult{Kind::Completed, copied ? 1u : 0u, copied ? 0u : 1u, 0, {}}));
        EXPECT_EQ(read_file(f.dst("docs/report.txt")), c.after);
        // A file without versions gives an empty list here, which is what the first case expects.
        EXPECT_EQ(kept_versions(f.dst())["docs/report.txt"], c.kept);
        // The manifest describes the source and the copy as they are now.
        const ManifestEntry entry = load_manifest(f.dst()).at("docs/report.txt");
        const auto meta = get_file_meta(f.src("docs/report.txt"));
        // For the edited case this requires the size and time after the edit. The values seen when
        // the run began would make the next run copy the file again.
        ASSERT_TRUE(meta);
        EXPECT_EQ(entry.size, meta->size);
        EXPECT_EQ(entry.mtime, meta->mtime);
        EXPECT_EQ(entry.blake3, b3sum_of(f.dst("docs/report.txt")));

        f.host.ops = nullptr;
        result = f.run();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, (BackupResult{Kind::Completed, 0, 1, 0, {}}));
    }
}

// Temporaries in the version folders: an old one (a run killed while it kept
// a version) goes at the run's first visit, a fresh one (another run's, in
// flight) stays, and no listing of versions names either.
void expect_version_temporaries_swept(bool seam, const fs::path& destination) {
    Fixture f;
    f.options.local_destination = destination.string();
    f.options.versioning = true;
    f.options.max_versions = 3;
    // With `seam` set, the operations offer no unnamed files, so the run writes its versions under
    // temporary names of the same form as the planted ones.
    fv::test::NoUnnamedFiles no_unnamed;
    if (seam) f.host.ops = &no_unnamed;
    const SystemTime start = SystemTime(std::chrono::seconds(1'797'421'693));
    write_file(f.src("top.txt"), "top, first");
    write_file(f.src("sub/report.txt"), "report, first");
    f.host.now = start;
    ASSERT_TRUE(f.run());
    const std::string old_stray = ".fv-0123456789ab.tmp";
    const std::string fresh = ".fv-aaaaaaaaaaaa.tmp";
    // The first run replaced nothing and kept no versions. Writing these files creates the version
    // folders, so the next run finds them already there.
    for (const fs::path& folder : {destination / ".versions", destination / ".versions/sub"}) {
        write_file(folder / old_stray, "half a version");
        fv::test::make_old(folder / old_stray);
    }
    write_file(destination / ".versions/sub" / fresh, "another run's version, in flight");
    // The folders hold three temporaries at this point, and none may be taken for a version.
    EXPECT_TRUE(list_versions(destination).empty());

    // Both files change, so the run has a version to keep in .versions and another in
    // .versions/sub and visits the two folders.
    write_file(f.src("top.txt"), "top, second");
    write_file(f.src("sub/report.txt"), "report, second");
    f.host.now = start + std::chrono::hours(1);
    auto result = f.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (BackupResult{Kind::Completed, 2, 0, 0, {}}));
    EXPECT_FALSE(fs::exists(destination / ".versions" / old_stray));
    EXPECT_FALSE(fs::exists(destination / ".versions/sub" / old_stray));
    EXPECT_TRUE(fs::exists(destination / ".versions/sub" / fresh));
    EXPECT_EQ(count_temp_files(destination / ".versions"), 0);
    EXPECT_EQ(count_temp_files(destination / ".versions/sub"), 1);
    const std::string stamp = version_stamp(start + std::chrono::hours(1));
    // The stamp comes from the run that did the replacing, an hour after the first. The content
    // under it is the one the first run had copied.
    EXPECT_EQ(list_versions(destination),
              (std::vector<std::string>{"sub/report.txt." + stamp, "top.txt." + stamp}));
    EXPECT_EQ(read_file(destination / ".versions" / ("sub/report.txt." + stamp)), "report, first");
}

TEST(PerformBackup, TemporariesLeftInVersionFoldersAreSweptAndNeverListed) {
    for (bool exfat : {false, true}) {
        SCOPED_TRACE(exfat ? "an exFAT drive" : "a drive without unnamed files");
        TempDir dir;
        if (!exfat) {
            expect_version_temporaries_swept(true, dir / "dst");
            continue;
        }
        ExfatDrive drive(dir.path());
        if (!drive.mounted()) {
            // As in the sweep test above, the half without a drive has already run, so the test is
            // not marked as skipped as a whole.
            std::cout << "[  SKIPPED ] no exFAT drive to test on: " << drive.why_not() << "\n";
            continue;
        }
        expect_version_temporaries_swept(false, drive.path() / "dst");
    }
}

}  // namespace
}  // namespace fv::engine
