/*
 * Tests file hashing, the choice of hash thread count and the verification of a backup against its
 * manifest. Hashes are compared with those of the b3sum program, which must be installed for that
 * test to pass. Most of the verification tests build a folder and manifest text through
 * `Destination`, write the manifest with `save()`, then run the `verify` helper and look at the
 * result and the recorded events. Files are altered after their hash is recorded and before the
 * run, so the order of those steps decides the outcome each entry gets.
 */
#include "engine/verification.hpp"

#include <gtest/gtest.h>

#include "engine/event_fixtures.hpp"
#include "engine/manifest.hpp"
#include "support/fake_clock.hpp"
#include "support/faulty_ops.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace fv::engine {
namespace {

using fv::test::run_command;
using fv::test::shell_quote;
using fv::test::TempDir;
using fv::test::write_file;

TEST(ComputeBlake3, MatchesB3sum) {
    // Empty, one piece, and sizes around the 64 KiB piece and 1 KiB chunk edges.
    const std::size_t sizes[] = {0, 1, 1024, 1025, 65'536, 65'537, 3 * 65'536 + 77, 5'000'000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        TempDir dir;
        std::string content(size, '\0');
        // The `i / 7` term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256
        // is 36. Neighbouring 64 KiB pieces therefore differ, and hashing them in the wrong order
        // would change the result.
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
        write_file(dir / "f", content);
        auto ours = compute_blake3({}, dir / "f");
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        auto theirs = run_command("b3sum --no-names " + shell_quote((dir / "f").string()));
        ASSERT_EQ(theirs.exit_code, 0);
        // The first 64 characters are the 32-byte hash in hex; the cut drops the newline that
        // b3sum prints after it.
        EXPECT_EQ(*ours, theirs.out.substr(0, 64));
    }
}

TEST(ComputeBlake3, EmptyInputHasTheStandardHash) {
    TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_EQ(compute_blake3({}, dir / "empty").value(),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(ComputeBlake3, NamesTheFileOnFailure) {
    TempDir dir;
    auto missing = compute_blake3({}, dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "Failed to open file " + (dir / "missing").string() + ": No such file or directory");
    // A folder can be opened for reading but not read, so this reaches the read error rather than
    // the open error above.
    auto folder = compute_blake3({}, dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message,
              "Failed to read file " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace fv::engine

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::engine::test::RecordingSink;
using fv::engine::test::stamp_clock;
using fv::test::TempDir;
using fv::test::write_file;

// A destination with files and a manifest that records their true hashes
// (`hashed` true) or none.
struct Destination {
    TempDir dir;
    // Stays without its closing brace so that entries can still be appended. `save()` adds the
    // brace only to what it writes, so a test that parses this text itself must add one too.
    std::string manifest = "{";

    // The hash is taken from the file as it is now. A test that changes or removes the file
    // afterwards gets a mismatched or missing entry.
    void add(const std::string& key, const std::string& content, bool hashed = true) {
        write_file(dir / key, content);
        entry(key, hashed ? compute_blake3({}, dir / key).value() : std::string());
    }
    // An entry alone; `hash` empty writes null.
    void entry(const std::string& key, const std::string& hash) {
        // The text is longer than its opening brace only once an entry is in it, so the first
        // entry gets no comma.
        if (manifest.size() > 1) manifest += ",";
        // Size and mtime are the same made-up numbers for each entry, whatever the file holds.
        // "intact" has 6 bytes but is recorded with size 1 and still counts as verified, so only
        // the hash decides. Key `a` without a hash gives `"a":{"size":1,"mtime":2,"blake3":null}`.
        manifest += json::dump_compact(key) + R"(:{"size":1,"mtime":2,"blake3":)" +
                    (hash.empty() ? std::string("null") : "\"" + hash + "\"") + "}";
    }
    void save() { write_file(dir / ".backup-manifest.json", manifest + "}"); }
};

// The outcome of one run together with the events it sent. The result starts as an error, so it
// can't pass for a success before a run has filled it in.
struct Verified {
    Result<VerificationResult> result = make_error("not run");
    RecordingSink sink;
};

// Returns a pointer so that the sink is neither copied nor moved once events are in it. The
// default stop token has no stop source behind it, so such a run can't be cancelled. The job id is
// the one that the progress test expects in the event text.
std::unique_ptr<Verified> verify(const fs::path& destination, unsigned threads = 1,
                                 std::stop_token stop = {}) {
    auto v = std::make_unique<Verified>();
    v->result = verify_backup(stop, v->sink, stamp_clock(), "job-1", destination, threads);
    return v;
}

// The nine entries split into 3 verified, 3 mismatched, 1 missing and 2 skipped, and the sum must
// equal the total on one thread as well as on four.
TEST(VerifyBackup, SortsEveryEntryIntoOneCount) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        Destination d;
        d.add("ok.txt", "intact");
        d.add("dir/ok2.txt", std::string(200'000, 'a'));
        d.add("flipped.txt", "original");
        // Same length as before, so only the hash can show the change.
        write_file(d.dir / "flipped.txt", "Original");
        d.add("gone.txt", "was here");
        fs::remove(d.dir / "gone.txt");
        d.add("compressed.txt", "no hash", false);
        // There is neither a file nor a hash here. The entry counts as skipped, not missing:
        // without a hash the absence of the file doesn't matter.
        d.entry("missing-without-hash.txt", "");
        d.add("folder-now/x", "x");
        // The path exists but is a folder, which can't be hashed. That counts as mismatched, not
        // missing, even though the recorded hash is a real one.
        d.entry("folder-now", compute_blake3({}, d.dir / "folder-now/x").value());
        // This is the hash of an empty file in capitals. The file is empty, yet the entry is
        // expected to mismatch, because hashes are compared with case.
        d.entry("upper.txt", "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262");
        write_file(d.dir / "upper.txt", "");
        d.save();

        auto v = verify(d.dir.path(), threads);
        ASSERT_TRUE(v->result.has_value()) << v->result.error().message;
        const VerificationResult& r = *v->result;
        EXPECT_EQ(r.total, 9u);
        EXPECT_EQ(r.verified_ok, 3u);
        EXPECT_EQ(r.skipped, 2u);
        EXPECT_EQ(r.missing_files, std::vector<std::string>{"gone.txt"});
        // Sorted so that this test doesn't depend on the order of the list; the next test covers
        // that.
        auto mismatched = r.mismatched_files;
        std::sort(mismatched.begin(), mismatched.end());
        EXPECT_EQ(mismatched, (std::vector<std::string>{"flipped.txt", "folder-now", "upper.txt"}));
        EXPECT_EQ(r.mismatched, 3u);
        EXPECT_EQ(r.missing, 1u);
    }
}

TEST(VerifyBackup, ListsFilesInManifestOrderWithEventsInOrderOnAnyNumberOfThreads) {
    // Outcomes interleaved over more entries than threads and events, with
    // a few larger files so threads finish out of order.
    Destination d;
    // 260 entries over four outcomes give 65 of each. Every thirteenth file has 100,000 bytes
    // instead of 10, and the keys are spread over seven folders.
    for (int i = 0; i < 260; ++i) {
        const std::string key = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        const std::string content =
            std::string(i % 13 == 0 ? 100'000 : 10, static_cast<char>('a' + i % 26));
        switch (i % 4) {
            case 0:
                d.add(key, content);
                break;
            case 1:
                d.add(key, content);
                write_file(d.dir / key, content + "!");
                break;
            case 2:
                d.add(key, content);
                fs::remove(d.dir / key);
                break;
            case 3:
                d.add(key, content, false);
                break;
        }
    }
    d.save();
    // The expected lists are built by walking the parsed manifest, so they follow the order the
    // parser gives rather than the order in which the entries were added.
    auto manifest = parse_verification_manifest(d.manifest + "}");
    ASSERT_TRUE(manifest.has_value());
    std::vector<std::string> mismatched, missing;
    for (const auto& entry : *manifest) {
        const std::string key(entry.key());
        // The folder part is a `d` and a digit, so the first `f` starts the file name: `d3/f17`
        // gives 17, and 17 % 4 is 1, a mismatch.
        const int i = std::stoi(key.substr(key.find('f') + 1));
        if (i % 4 == 1) mismatched.push_back(key);
        if (i % 4 == 2) missing.push_back(key);
    }

    auto one = verify(d.dir.path(), 1);
    ASSERT_TRUE(one->result.has_value());
    EXPECT_EQ(one->result->mismatched_files, mismatched);
    EXPECT_EQ(one->result->missing_files, missing);
    EXPECT_EQ(one->result->verified_ok, 65u);
    EXPECT_EQ(one->result->skipped, 65u);
    for (unsigned threads : {2u, 5u, 16u}) {
        SCOPED_TRACE(threads);
        auto many = verify(d.dir.path(), threads);
        ASSERT_TRUE(many->result.has_value());
        // The dumped text includes the duration, so the clock must also give the same reading
        // however many threads run.
        EXPECT_EQ(to_json(*many->result).dump(), to_json(*one->result).dump());
        EXPECT_EQ(many->sink.events(), one->sink.events());
    }
}

// The expected count is the smallest of cores, files and 16, but at least 1. A rotational drive
// gets one thread unless the probe says the files are cached. For example, 64 cores and 20,000
// files on a solid drive give 16, and 8 cores with 3 files give 3.
TEST(ChooseHashThreads, ReadsInParallelUnlessASpinningDriveMustBeRead) {
    using enum DriveKind;
    using enum CacheProbe;
    struct Case {
        DriveKind drive;
        CacheProbe cache;
        unsigned cores;
        std::size_t files;
        unsigned expected;
    };
    const Case cases[] = {
        {Solid, Unknown, 8, 20'000, 8},         // one per core
        {Solid, NotCached, 8, 20'000, 8},       // no head to move
        {Rotational, Cached, 8, 20'000, 8},     // read from memory
        {Rotational, NotCached, 8, 20'000, 1},  // read from the disk
        {Rotational, Unknown, 8, 20'000, 1},    // cannot tell: as from the disk
        {Solid, Unknown, 64, 20'000, 16},       // capped
        {Solid, Unknown, 8, 3, 3},              // no more threads than files
        {Rotational, Cached, 8, 1, 1},          // one file
        {Solid, Unknown, 1, 20'000, 1},         // one core
        {Solid, Unknown, 0, 20'000, 1},         // cores unknown
        {Solid, Unknown, 8, 0, 1},              // nothing to hash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.drive) << " " << static_cast<int>(c.cache) << " "
                     << c.cores << " " << c.files);
        EXPECT_EQ(choose_hash_threads(c.drive, c.cache, c.cores, c.files), c.expected);
    }
}

// The recorded hash is the true one of the outside file. If a key were followed out of the
// destination, its entry would count as verified instead of missing.
TEST(VerifyBackup, CountsPathsOutsideTheDestinationAsMissingWithoutReadingThem) {
    TempDir outside;
    write_file(outside / "secret", "outside");
    const std::string hash = compute_blake3({}, outside / "secret").value();
    Destination d;
    fs::create_directories(d.dir / "sub");
    fs::create_symlink(outside.path(), d.dir / "sub/link");
    // The first key reaches the outside file by climbing to the parent folder, the second by its
    // absolute path and the fourth through the link inside the destination. The key with a NUL
    // needs its length given, or the string would end after `a`. The empty key and `.` name the
    // destination itself.
    const std::string keys[] = {"../" + outside.path().filename().string() + "/secret",
                                (outside / "secret").string(),
                                "sub/../../x",
                                "sub/link/secret",
                                std::string("a\0b", 3),
                                "",
                                "."};
    for (const auto& key : keys) d.entry(key, hash);
    d.save();
    auto v = verify(d.dir.path());
    ASSERT_TRUE(v->result.has_value()) << v->result.error().message;
    EXPECT_EQ(v->result->missing, std::size(keys));
    EXPECT_EQ(v->result->verified_ok, 0u);
}

TEST(VerifyBackup, RefusesAMissingUnreadableOrMalformedManifest) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest;  // none: no file
        std::string expected;                 // whole text, or its start
    };
    const Case cases[] = {
        {"no manifest", std::nullopt, "Manifest file not found at "},
        {"not UTF-8", std::string("{\"\xff\":{}}"),
         "Failed to read manifest: stream did not contain valid UTF-8"},
        {"entry without mtime", R"({"a":{"size":1,"blake3":null}})",
         "Failed to parse manifest: missing field `mtime` at line 1 column "},
        {"key twice in an entry", R"({"a":{"size":1,"size":1,"mtime":1}})",
         "Failed to parse manifest: duplicate field `size` at line 1 column "},
        {"wrong type", R"({"a":"x"})",
         "Failed to parse manifest: invalid type: string \"x\", expected struct "
         "VerificationManifestEntry at line 1 column "},
        {"an array", "[]", "Failed to parse manifest: invalid type: sequence, expected a map"},
        {"negative size", R"({"a":{"size":-1,"mtime":1}})", "Failed to parse manifest: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.manifest) write_file(dir / ".backup-manifest.json", *c.manifest);
        auto v = verify(dir.path());
        ASSERT_FALSE(v->result.has_value());
        // Only the start is compared, since the path or the column that follows isn't part of the
        // expected text.
        EXPECT_TRUE(v->result.error().message.starts_with(c.expected)) << v->result.error().message;
        // A refused manifest must fail before the first progress event goes out.
        EXPECT_TRUE(v->sink.events().empty());
    }
}

TEST(VerifyBackup, RefusesAManifestOverTheSizeLimitWithoutReadingIt) {
    TempDir dir;
    const fs::path manifest = dir / ".backup-manifest.json";
    write_file(manifest, "");
    // One byte over the limit is enough. The file holds only zero bytes, which are not JSON, so
    // getting the size message rather than a parse error shows that the size is checked first.
    fs::resize_file(manifest, MAX_MANIFEST_BYTES + 1);  // sparse: costs no disk
    auto v = verify(dir.path());
    ASSERT_FALSE(v->result.has_value());
    EXPECT_EQ(v->result.error().message, "Failed to read manifest: the file is larger than 1 GiB");
}

// The first entry has the right hash and the second has none. A skipped count of 1 shows that the
// second replaced the first, where keeping the first would have verified the file. A field
// repeated inside one entry is an error instead.
TEST(VerifyBackup, KeepsTheLastOfTwoEqualPaths) {
    Destination d;
    d.add("a", "a");
    d.entry("a", "");
    d.save();
    auto v = verify(d.dir.path());
    ASSERT_TRUE(v->result.has_value());
    EXPECT_EQ(v->result->total, 1u);
    EXPECT_EQ(v->result->skipped, 1u);
}

TEST(VerifyBackup, AnEmptyManifestGivesZerosAndNoEvent) {
    TempDir dir;
    write_file(dir / ".backup-manifest.json", "{}");
    auto v = verify(dir.path());
    ASSERT_TRUE(v->result.has_value());
    // Compared as text, which fixes the field names and their order as well as the values. Both
    // lists must appear as empty arrays rather than be left out.
    EXPECT_EQ(to_json(*v->result).dump(),
              R"({"total":0,"verifiedOk":0,"mismatched":0,"missing":0,"skipped":0,)"
              R"("mismatchedFiles":[],"missingFiles":[],"durationSecs":0})");
    EXPECT_TRUE(v->sink.events().empty());
}

// An entry that is both a hundredth and the last is reported once: 100 entries give 1 and 100,
// while 250 give 1, 100, 200 and 250. With a single entry, first and last fall together.
TEST(VerifyBackup, ReportsTheFirstEveryHundredthAndTheLastEntry) {
    const std::pair<int, std::vector<int>> cases[] = {
        {1, {1}}, {100, {1, 100}}, {250, {1, 100, 200, 250}}};
    for (const auto& [count, expected] : cases) {
        SCOPED_TRACE(count);
        Destination d;
        // These entries have no hash and no file, so skipped entries must move the progress on
        // too.
        for (int i = 0; i < count; ++i) d.entry("f" + std::to_string(i), "");
        d.save();
        auto v = verify(d.dir.path());
        ASSERT_TRUE(v->result.has_value());
        std::vector<int> currents;
        for (const auto& p : v->sink.payloads("verification-progress")) {
            currents.push_back(p["current"]);
            EXPECT_EQ(p["total"], count);
        }
        EXPECT_EQ(currents, expected);
        const auto last = v->sink.payloads("verification-progress").back();
        EXPECT_EQ(last["percentage"], 100);
        EXPECT_TRUE(last.dump().starts_with(R"({"jobId":"job-1","current":)"));
    }
}

// Calls `verify_backup` directly, because the callback must be set on the sink before the run
// starts and `verify` makes its own sink.
TEST(VerifyBackup, StopsWithTheCancelledText) {
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        Destination d;
        for (int i = 0; i < 300; ++i) d.add("f" + std::to_string(i), "content");
        d.save();
        std::stop_source stop;
        RecordingSink sink;
        sink.on_event = [&](std::string_view, const nlohmann::ordered_json& p) {
            if (p["current"] == 100) stop.request_stop();
        };
        auto result =
            verify_backup(stop.get_token(), sink, stamp_clock(), "job-1", d.dir.path(), threads);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Verification cancelled");
        // Only the events for entries 1 and 100 may be sent. The one for 200 must not follow, even
        // if other threads have already hashed files beyond the point of the stop.
        EXPECT_EQ(sink.payloads("verification-progress").size(), 2u);
    }
}

}  // namespace
}  // namespace fv::engine
