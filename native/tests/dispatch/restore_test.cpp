// Restore, verification and the password commands through fv-dispatch, over
// backups made with the engine's own copy writer.
#include "dispatch/session.hpp"
#include "engine/copy.hpp"
#include "engine/manifest.hpp"
#include "engine/verification.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using fv::test::DispatchSession;
using fv::test::read_file;
using fv::test::ScopedConfigHome;
using fv::test::TempDir;
using fv::test::write_file;
using nlohmann::json;

// A job whose source and backup folders live in a temporary folder.
struct Job {
    // Declared first because members are initialised in order and the two paths below are built
    // from it.
    TempDir dir;
    fs::path source = dir / "source";
    fs::path backup = dir / "backup";
    std::string id;

    // Makes the source folder but not the backup folder, which appears with the first back_up().
    // With `with_destination` false the stored job has a null destination although `backup` still
    // names a path; that is how the tests reach the "no local destination" errors.
    explicit Job(DispatchSession& session, bool with_destination = true) {
        fs::create_directories(source);
        // The request id includes the source path, so two jobs made in one session get different
        // ids. answer() returns the first line that bears an id, and a repeated one would find the
        // earlier job.
        const std::string request = "create " + source.string();
        session.send(
            request, "create_job",
            {{"name", "Documents"},
             {"sourcePath", source.string()},
             {"destinationPath", with_destination ? json(backup.string()) : json(nullptr)}});
        // If the creation failed there is no "ok" object, and turning the resulting null into a
        // string throws, so no test goes on with an empty job id.
        id = session.answer(request)["ok"]["id"];
    }

    // Writes `content` as the source file `relative` and backs it up the way
    // a run does.
    void back_up(const std::string& relative, const std::string& content, bool compress = false,
                 const char* password = nullptr) {
        // The source is written before its copy is made, so a test that writes the file again
        // afterwards has the newer version. For a nested name such as docs/notes.md, the copy's
        // folder is made here before the copier is called.
        write_file(source / relative, content);
        fs::create_directories((backup / relative).parent_path());
        fv::engine::CopySettings settings;
        settings.compression = compress;
        settings.encryption = password != nullptr;
        if (password) settings.password = password;
        // A new registry for each call, so one call's copy is not known to the next.
        fv::engine::CopyRegistry registry;
        auto copied =
            fv::engine::copy_one_file({}, source / relative, backup / relative, settings, registry);
        // A failed ASSERT leaves this helper but not the calling test, which carries on and
        // reports its own failures as well.
        ASSERT_TRUE(copied.has_value()) << copied.error().message;
        // The hash is the one the copier reported, while the time is simply 1: this manifest
        // serves checks of copies, not a comparison of source times. A second back_up() of the
        // same name replaces the entry.
        m_manifest.insert_or_assign(relative,
                                    fv::engine::ManifestEntry{content.size(), 1, copied->blake3});
    }

    // Entries stay in memory until this is called. The restore tests do not call it, so they
    // restore from a backup folder that holds no manifest; the verification test needs it.
    void save_manifest() { ASSERT_TRUE(fv::engine::save_manifest(backup, m_manifest)); }

    // Takes the extra arguments by value and adds the job's id, so callers can pass a temporary. A
    // "jobId" already in them is replaced.
    json restore_args(json extra = json::object()) const {
        extra["jobId"] = id;
        return extra;
    }

private:
    fv::engine::Manifest m_manifest;
};

// One restore meets the four forms a copy can take, plain, compressed, encrypted and both, and one
// password serves the two encrypted ones. With the source folder deleted first, what is read back
// can come from the copies alone, and no existing file brings a conflict rule into play.
TEST(RestoreCommand, BringsBackPlainCompressedAndEncryptedFiles) {
    ScopedConfigHome home;
    DispatchSession session;
    Job job(session);
    job.back_up("plain.txt", "plain");
    job.back_up("docs/notes.md", "compressed", true);
    job.back_up("secret.txt", "encrypted", false, "pw");
    job.back_up("both.txt", "compressed and encrypted", true, "pw");
    fs::remove_all(job.source);

    session.send(1, "start_restore", job.restore_args({{"encryptionPassword", "pw"}}));
    // The answer says that the restore ended, not how: its "ok" is null, and the counts arrive in
    // the restore-complete event.
    EXPECT_EQ(session.answer(1), (json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(read_file(job.source / "plain.txt"), "plain");
    EXPECT_EQ(read_file(job.source / "docs/notes.md"), "compressed");
    EXPECT_EQ(read_file(job.source / "secret.txt"), "encrypted");
    EXPECT_EQ(read_file(job.source / "both.txt"), "compressed and encrypted");
    EXPECT_EQ(session.events("restore-progress").size(), 4u);
    const auto complete = session.events("restore-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0], (json{{"jobId", job.id},
                                 {"status", "success"},
                                 {"filesRestored", 4},
                                 {"filesSkipped", 0},
                                 {"errorsCount", 0},
                                 {"errorMessages", json::array()}}));
}

TEST(RestoreCommand, AppliesTheRuleToAChosenFolder) {
    // A rule, what the existing file holds after the restore, and whether a second file lies
    // beside it.
    struct Case {
        json rule;
        std::string after;
        bool duplicate;
    };
    // Rules are matched with their exact case: "Overwrite_All" acts like no rule at all and leaves
    // the newer file, while "overwrite_all" replaces it. With "keep_both" the existing file keeps
    // its name and content, and the restored one is added under another name.
    const Case cases[] = {
        {nullptr, "newer edit", false},
        {"Overwrite_All", "newer edit", false},
        {"overwrite_all", "backed up", false},
        {"keep_both", "newer edit", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.dump());
        // A new configuration and process for each rule, so the job of one case is unknown to the
        // next.
        ScopedConfigHome home;
        DispatchSession session;
        Job job(session);
        job.back_up("report.pdf", "backed up");
        const fs::path chosen = job.dir / "chosen";
        write_file(chosen / "report.pdf", "newer edit");  // written after the copy
        session.send(
            1, "start_restore",
            job.restore_args({{"restoreTo", chosen.string()}, {"conflictResolution", c.rule}}));
        EXPECT_EQ(session.answer(1)["ok"], nullptr);
        EXPECT_EQ(read_file(chosen / "report.pdf"), c.after);
        EXPECT_EQ(std::distance(fs::directory_iterator(chosen), fs::directory_iterator()),
                  c.duplicate ? 2 : 1);
        EXPECT_EQ(read_file(job.source / "report.pdf"), "backed up");  // untouched
    }
}

// As a user meets it: a run with compression off, then, with compression on
// and the files changed, another, which leaves the plain copies beside the
// compressed ones. Every rule brings the second run's files back into an
// empty folder, whichever order the backup folder lists them in.
TEST(RestoreCommand, BringsBackTheLastRunsCopiesAfterCompressionWasSwitchedOn) {
    ScopedConfigHome home;
    DispatchSession session;
    Job job(session);
    // The second run finds every file changed. Were that flagged as suspicious, a manual run would
    // wait for an answer that this test does not send.
    session.send("protection", "toggle_ransomware_protection", {{"enabled", false}});
    ASSERT_EQ(session.answer("protection")["ok"], nullptr);
    constexpr int FILES = 20;
    // Two digits with a leading zero: for 7, "107" loses its first character and gives
    // "doc07.txt".
    auto name = [](int i) { return "doc" + std::to_string(100 + i).substr(1) + ".txt"; };
    // The second contents differ in size, so the second run sees every file changed.
    auto second = [](int i) { return "changed contents of " + std::to_string(i); };
    for (int i = 0; i < FILES; ++i) write_file(job.source / name(i), "old " + std::to_string(i));
    session.send("run 1", "start_backup", job.restore_args());
    ASSERT_EQ(session.answer("run 1")["ok"], nullptr);
    session.send("get", "get_job", job.restore_args());
    // The job is read back, altered and sent whole, so its other settings stay as stored.
    json stored = session.answer("get")["ok"];
    stored["compression"] = true;
    session.send("switch", "update_job", {{"job", stored}});
    ASSERT_FALSE(session.answer("switch").contains("error"));
    for (int i = 0; i < FILES; ++i) write_file(job.source / name(i), second(i));
    session.send("run 2", "start_backup", job.restore_args());
    ASSERT_EQ(session.answer("run 2")["ok"], nullptr);
    // Both forms of a file have to lie side by side here, or the restores below would have nothing
    // to choose between.
    ASSERT_TRUE(fs::exists(job.backup / "doc00.txt"));
    ASSERT_TRUE(fs::exists(job.backup / "doc00.txt.zst"));

    for (const std::string rule : {"skip_newer", "overwrite_all", "keep_both"}) {
        SCOPED_TRACE(rule);
        // A folder per rule, so each restore begins with an empty one.
        const fs::path chosen = job.dir / rule;
        session.send(
            rule, "start_restore",
            job.restore_args({{"restoreTo", chosen.string()}, {"conflictResolution", rule}}));
        EXPECT_EQ(session.answer(rule)["ok"], nullptr);
        // events() returns what the session has seen since it began, so the last entry belongs to
        // the current rule.
        const auto complete = session.events("restore-complete");
        ASSERT_FALSE(complete.empty());
        EXPECT_EQ(complete.back()["status"], "success");
        EXPECT_EQ(complete.back()["filesRestored"], FILES);
        // The backup holds 40 copies of 20 files: the 20 compressed ones are restored and the 20
        // older plain ones count as skipped. No duplicate may appear, not even under "keep_both",
        // hence 20 entries in the folder.
        EXPECT_EQ(complete.back()["filesSkipped"], FILES);
        EXPECT_EQ(std::distance(fs::directory_iterator(chosen), fs::directory_iterator()), FILES);
        for (int i = 0; i < FILES; ++i) EXPECT_EQ(read_file(chosen / name(i)), second(i)) << i;
    }
}

TEST(RestoreCommand, AnswersSetUpFailuresWithTheirTexts) {
    ScopedConfigHome home;
    DispatchSession session;
    Job job(session);
    Job without(session, false);
    job.back_up("a.txt", "a");
    // The three requests go out without waiting and may be answered in any order; answer() picks
    // each out by its id.
    session.send(1, "start_restore", json{{"jobId", "no-such-job"}});
    session.send(2, "start_restore", without.restore_args());
    session.send(3, "start_restore", job.restore_args({{"restoreTo", "relative/folder"}}));
    EXPECT_EQ(session.answer(1)["error"], "Job not found");
    EXPECT_EQ(session.answer(2)["error"],
              "Cannot restore: no local backup destination configured for this job.");
    EXPECT_EQ(session.answer(3)["error"],
              "Could not create restore folder at:\nrelative/folder\n\nError: path must be "
              "absolute");
    // A restore that fails while being set up reports through its answer alone, with no closing
    // event.
    EXPECT_TRUE(session.events("restore-complete").empty());

    // A blank folder is no choice: the files go back to the source.
    fs::remove(job.source / "a.txt");
    session.send(4, "start_restore", job.restore_args({{"restoreTo", "  "}}));
    EXPECT_EQ(session.answer(4)["ok"], nullptr);
    EXPECT_EQ(read_file(job.source / "a.txt"), "a");
}

TEST(RestoreCommand, AWrongPasswordCountsErrorsAndWritesNothing) {
    ScopedConfigHome home;
    DispatchSession session;
    Job job(session);
    job.back_up("one.txt", "one", false, "right");
    job.back_up("two.txt", "two", true, "right");
    fs::remove_all(job.source);
    session.send(1, "start_restore", job.restore_args({{"encryptionPassword", "wrong"}}));
    EXPECT_EQ(session.answer(1)["ok"], nullptr);
    const auto complete = session.events("restore-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["status"], "partial_failure");
    EXPECT_EQ(complete[0]["errorsCount"], 2);
    // The folder was deleted above, so this also requires the restore to have made it again:
    // is_empty throws for a path that does not exist.
    EXPECT_TRUE(fs::is_empty(job.source));
}

TEST(RestoreCommand, CancelStopsTheRestoreBetweenFiles) {
    ScopedConfigHome home;
    DispatchSession session;
    Job job(session);
    // Each encrypted copy costs a key derivation, so the restore is still
    // running when the cancel arrives.
    for (int i = 0; i < 4; ++i) job.back_up("f" + std::to_string(i), "data", false, "pw");
    fs::remove_all(job.source);
    session.send(1, "start_restore", job.restore_args({{"encryptionPassword", "pw"}}));
    // Commands run concurrently, so a cancel sent straight away could overtake the restore. The
    // first progress event proves that it is under way.
    ASSERT_TRUE(session.wait_for(
        [](const json& line) { return line.value("event", "") == "restore-progress"; }));
    session.send(2, "cancel_restore", job.restore_args());
    EXPECT_EQ(session.answer(2)["ok"], nullptr);
    EXPECT_EQ(session.answer(1)["ok"], nullptr);
    // The payload is the bare job id, not an object. The cancelled restore still answers "ok" and
    // sends no restore-complete.
    EXPECT_EQ(session.events("restore-cancelled"), std::vector<json>{job.id});
    EXPECT_TRUE(session.events("restore-complete").empty());
    EXPECT_LT(session.events("restore-progress").size(), 4u);

    // Nothing stays registered: a cancel now finds no restore, and the next
    // restore runs to its end.
    session.send(3, "cancel_restore", job.restore_args());
    EXPECT_EQ(session.answer(3)["ok"], nullptr);
    session.send(
        4, "start_restore",
        job.restore_args({{"encryptionPassword", "pw"}, {"conflictResolution", "overwrite_all"}}));
    EXPECT_EQ(session.answer(4)["ok"], nullptr);
    // Exactly one: the cancelled restore sent none. "overwrite_all" is passed because the first
    // attempt had already brought some files back.
    EXPECT_EQ(session.events("restore-complete").size(), 1u);
}

TEST(VerifyCommand, ReportsIntactChangedMissingAndUnhashedCopies) {
    ScopedConfigHome home;
    DispatchSession session;
    Job job(session);
    Job without(session, false);
    job.back_up("ok.txt", "intact");
    job.back_up("flipped.txt", "original");
    job.back_up("gone.txt", "gone");
    job.back_up("packed.txt", "compressed", true);
    job.save_manifest();
    // Both texts have eight characters, so the size still fits the manifest and the hash alone
    // gives the change away.
    write_file(job.backup / "flipped.txt", "Original");
    fs::remove(job.backup / "gone.txt");

    session.send(1, "verify_backup", job.restore_args());
    session.send(2, "verify_backup", without.restore_args());
    session.send(3, "verify_backup", json{{"jobId", "nope"}});
    // The compressed copy has no stored hash and counts as skipped, which makes the four counts
    // add up to the total. A duration of 0 holds as long as the check takes less than a second.
    EXPECT_EQ(session.answer(1)["ok"], (json{{"total", 4},
                                             {"verifiedOk", 1},
                                             {"mismatched", 1},
                                             {"missing", 1},
                                             {"skipped", 1},
                                             {"mismatchedFiles", {"flipped.txt"}},
                                             {"missingFiles", {"gone.txt"}},
                                             {"durationSecs", 0}}));
    EXPECT_EQ(session.answer(2)["error"], "No local backup destination");
    EXPECT_EQ(session.answer(3)["error"], "Job not found");
    const auto progress = session.events("verification-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["current"], 4);
    EXPECT_EQ(progress.back()["jobId"], job.id);
}

TEST(PasswordCommands, StoreAFreshHashAndCheckAgainstIt) {
    ScopedConfigHome home;
    DispatchSession session;
    Job job(session);
    session.send(1, "verify_encryption_password", job.restore_args({{"password", "pw"}}));
    EXPECT_EQ(session.answer(1)["error"], "No encryption password set");
    session.send(2, "set_encryption_password", json{{"jobId", "nope"}, {"password", "pw"}});
    EXPECT_EQ(session.answer(2)["error"], "Job not found");

    std::vector<std::string> hashes;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Ids 10, 20, 30 and 40 plus the round never repeat, so an answer from round 0 cannot be
        // taken for one of round 1.
        session.send(10 + round, "set_encryption_password",
                     job.restore_args({{"password", "correct horse"}}));
        EXPECT_EQ(session.answer(10 + round)["ok"], nullptr);
        session.send(20 + round, "get_job", job.restore_args());
        hashes.push_back(session.answer(20 + round)["ok"]["encryption_password_hash"]);
        session.send(30 + round, "verify_encryption_password",
                     job.restore_args({{"password", "correct horse"}}));
        EXPECT_EQ(session.answer(30 + round)["ok"], true);
        session.send(40 + round, "verify_encryption_password",
                     job.restore_args({{"password", "Correct horse"}}));
        EXPECT_EQ(session.answer(40 + round)["ok"], false);
    }
    // The same password gives two different hash texts, as each call hashes with a new salt, yet
    // each verifies. The prefix fixes the cost: Argon2id, 65536 KiB of memory, 3 passes, 1 lane.
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_TRUE(hashes[0].starts_with("$argon2id$v=19$m=65536,t=3,p=1$"));
}

}  // namespace
