/*
 * Exercises the screen that looks for signs of ransomware in a source folder. Most tests fill a
 * temporary folder, pass it to scan_for_ransomware with a changed count, a total and a manifest
 * flag, and check the reasons and risk level that come back. The canary file stays in the folder
 * between scans: a scan creates it when absent and checks it when present, so tests that scan
 * twice depend on what the first call left behind. Passing zero changed files and no manifest
 * keeps change velocity out of the result, so that other checks can be seen alone. Tests that need
 * failing or partial I/O pass a FaultyOps as the last argument.
 */
#include "engine/ransomware.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "support/captured_log.hpp"
#include "support/faulty_ops.hpp"
#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::test::FaultyOps;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

// The same size and seed give the same bytes on each run, as the standard fixes the output of
// mt19937. Over 8192 bytes the measured entropy comes to about 7.98 bits per byte, just short of 8
// because a finite sample is never perfectly even.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// Both limits are strict and must be passed together. 101 of 200 is 50.5% and gives a reason; 100
// of 100 fails on the count although every file changed, and 150 of 300 fails on the share because
// it is exactly half. 0 of 0 must give no reason either.
TEST(ChangeVelocity, NeedsMoreThanAHundredAndMoreThanHalf) {
    struct Case {
        std::uint64_t changed, total;
        // Without a manifest even 101 of 200 gives no reason, though the same numbers do with one.
        bool manifest;
        const char* reason;  // nullptr: none
    } cases[] = {
        {101, 200, true, "High change velocity: 101 of 200 files (50.5%) need copying"},
        {100, 100, true, nullptr},
        {150, 300, true, nullptr},
        {101, 200, false, nullptr},
        {0, 0, true, nullptr},
        {300, 300, true, "High change velocity: 300 of 300 files (100.0%) need copying"},
        // 2/3 = 66.666…: rounded, not cut.
        {200, 300, true, "High change velocity: 200 of 300 files (66.7%) need copying"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.changed) + "/" + std::to_string(c.total));
        auto reason = change_velocity_reason(c.changed, c.total, c.manifest);
        if (c.reason) {
            ASSERT_TRUE(reason);
            EXPECT_EQ(*reason, c.reason);
        } else {
            EXPECT_FALSE(reason);
        }
    }
}

TEST(ShannonEntropy, MeasuresBitsPerByte) {
    std::vector<unsigned char> same(100, 'a');
    EXPECT_EQ(shannon_entropy(same), 0.0);
    std::vector<unsigned char> two = {'a', 'b', 'a', 'b'};
    EXPECT_DOUBLE_EQ(shannon_entropy(two), 1.0);
    // Each of the 256 byte values occurs four times, since the cast wraps the index at 256. Every
    // probability is then 1/256, which gives log2(256) = 8, the most a byte can carry.
    std::vector<unsigned char> all(256 * 4);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_DOUBLE_EQ(shannon_entropy(all), 8.0);
    // An empty input has no frequencies to divide by its length; the result must be 0, not NaN.
    EXPECT_EQ(shannon_entropy({}), 0.0);
}

TEST(RansomwareScan, CleanFolderGetsACanaryAndNoReason) {
    TempDir dir;
    write_file(dir / "a.txt", "hello world");
    auto result = scan_for_ransomware(dir.path(), 0, 1, false);
    EXPECT_FALSE(result.flagged);
    EXPECT_EQ(result.risk_level, "low");
    const std::string canary = read_file(dir / ".ferrovane_canary");
    EXPECT_TRUE(canary.starts_with(CANARY_PREFIX));
    EXPECT_EQ(std::count(canary.begin(), canary.end(), '\n'), 2);
    // The second screen reads the canary it made and is still clean.
    EXPECT_FALSE(scan_for_ransomware(dir.path(), 0, 2, false).flagged);
    // The bytes are compared whole, so a scan that wrote a new canary with other text would fail
    // here even if it flagged nothing.
    EXPECT_EQ(read_file(dir / ".ferrovane_canary"), canary);
}

// The four hits are .zzz, deep/a.crypt.locky, report.pdf.locked and x.WNCRY. A name that is
// nothing but the suffix counts, subfolders are searched, and x.Locked and x.wncry do not match
// because of their case.
TEST(RansomwareScan, FindsKnownSuffixesCaseSensitivelyOncePerFile) {
    TempDir dir;
    for (const char* name : {"report.pdf.locked", "x.WNCRY", ".zzz", "x.Locked", "x.wncry",
                             "deep/a.crypt.locky", "plain.doc"})
        write_file(dir / name, "data");
    auto result = scan_for_ransomware(dir.path(), 0, 7, false);
    EXPECT_TRUE(result.flagged);
    // One reason makes the risk medium; none leaves it low, and the test with all four expects
    // high.
    EXPECT_EQ(result.risk_level, "medium");
    ASSERT_EQ(result.reasons.size(), 1u);
    EXPECT_EQ(result.reasons[0], "Found 4 file(s) with known ransomware extensions");
    // Sorted because the order in which a directory is walked is not specified.
    std::vector<std::string> found = result.suspicious_files;
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = {
        (dir / ".zzz").string(), (dir / "deep/a.crypt.locky").string(),
        (dir / "report.pdf.locked").string(), (dir / "x.WNCRY").string()};
    EXPECT_EQ(found, expected);
}

// Damaged contents and an unreadable canary give different reasons. The non-UTF-8 case starts with
// the same 16 characters as the intact one, yet counts as unreadable; its length of 18 is those 16
// plus the two bad bytes.
TEST(RansomwareScan, CanaryProblemsAreReasons) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason;  // prefix of the expected reason; nullptr: none
    } cases[] = {
        {"prefix intact, anything after",
         [](const fs::path& p) { write_file(p, "FerroVane canary!x"); }, nullptr},
        {"altered", [](const fs::path& p) { write_file(p, "encrypted garbage here"); },
         "Canary file exists but contents are corrupted \xE2\x80\x94 possible tampering"},
        {"too short", [](const fs::path& p) { write_file(p, "FerroVane"); },
         "Canary file exists but contents are corrupted"},
        {"not UTF-8",
         [](const fs::path& p) { write_file(p, std::string("FerroVane canary\xFF\xFE", 18)); },
         "Canary file exists but could not be read: "},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); },
         "Canary file exists but could not be read: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, as a canary left by one would decide the next.
        TempDir dir;
        c.plant(dir / ".ferrovane_canary");
        auto result = scan_for_ransomware(dir.path(), 0, 0, false);
        if (!c.reason) {
            EXPECT_FALSE(result.flagged);
            continue;
        }
        ASSERT_EQ(result.reasons.size(), 1u);
        EXPECT_TRUE(result.reasons[0].starts_with(c.reason)) << result.reasons[0];
    }
}

TEST(RansomwareScan, NeverCreatesTheCanaryThroughALink) {
    TempDir dir, elsewhere;
    fs::create_directories(dir / "src");
    const fs::path target = elsewhere / "victim";
    // A dangling link in the canary's place: creating would write the target.
    fs::create_symlink(target, dir / "src" / ".ferrovane_canary");
    auto result = scan_for_ransomware(dir / "src", 0, 0, false);
    EXPECT_FALSE(fs::exists(target));
    // Failing to create the canary is no reason in itself; only a canary that exists and is wrong
    // counts.
    EXPECT_FALSE(result.flagged);
    // A link to an existing file is not read through either.
    write_file(target, "FerroVane canary - planted");
    // The link now resolves, and its target begins like a sound canary. Reading through it would
    // therefore pass unnoticed, so the reason shows that the link itself was refused.
    result = scan_for_ransomware(dir / "src", 0, 0, false);
    ASSERT_EQ(result.reasons.size(), 1u);
    EXPECT_TRUE(result.reasons[0].starts_with("Canary file exists but could not be read: "));
    EXPECT_EQ(read_file(target), "FerroVane canary - planted");
}

TEST(RansomwareScan, TheCanaryGoesThroughTheFileLayer) {
    struct Case {
        const char* name;
        std::function<void(FaultyOps&)> fault;
        // The read fault needs a canary in place, as a scan that finds none would create one
        // instead of reading it.
        bool canary_before;
        const char* reason;     // nullptr: none
        const char* log_start;  // nullptr: no failure line
    };
    const Case cases[] = {
        {"a failed write leaves no canary behind", [](FaultyOps& ops) { ops.fail_writes = true; },
         false, nullptr, "Failed to create canary file path="},
        {"a write cut short is finished", [](FaultyOps& ops) { ops.max_write = 3; }, false, nullptr,
         nullptr},
        {"a failed read is a reason",
         [](FaultyOps& ops) { ops.fail_read_of = ".ferrovane_canary"; }, true,
         "Canary file exists but could not be read: Input/output error",
         "Failed to read canary file path="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path canary = dir / ".ferrovane_canary";
        // A sound canary, so that the injected read error is the only possible cause of a reason.
        if (c.canary_before) write_file(canary, canary_text(std::chrono::system_clock::now()));
        FaultyOps ops;
        c.fault(ops);
        fv::test::CapturedLog log;
        auto result = scan_for_ransomware(dir.path(), 0, 0, false, ops);
        if (c.reason) {
            ASSERT_EQ(result.reasons.size(), 1u);
            EXPECT_EQ(result.reasons[0], c.reason);
        } else {
            EXPECT_FALSE(result.flagged);
        }
        if (c.log_start) {
            EXPECT_TRUE(log.has_line_starting(c.log_start));
        } else {
            EXPECT_FALSE(log.has_line_starting("Failed to"));
        }
        // Whatever happened, the next screen finds a sound canary or makes one.
        EXPECT_FALSE(scan_for_ransomware(dir.path(), 0, 0, false).flagged);
        EXPECT_TRUE(read_file(canary).starts_with(CANARY_PREFIX));
    }
}

// Five random files make the entropy reason a probe: losing a single sample to an interrupted read
// would leave four, too few for the reason. The canary meanwhile has to be written in pieces of at
// most 7 bytes.
TEST(RansomwareScan, InterruptedCallsAreRetried) {
    TempDir dir;
    for (int i = 0; i < 5; ++i)
        write_file(dir / ("f" + std::to_string(i) + ".txt"), random_bytes(8192, 40 + i));
    FaultyOps ops;
    ops.interrupt = true;
    ops.max_write = 7;
    fv::test::CapturedLog log;
    auto result = scan_for_ransomware(dir.path(), 0, 5, false, ops);
    EXPECT_EQ(read_file(dir / ".ferrovane_canary").substr(0, CANARY_PREFIX.size()), CANARY_PREFIX);
    // Every sample was read: five random files are the least that gives the
    // entropy reason.
    ASSERT_EQ(result.reasons.size(), 1u);
    EXPECT_TRUE(result.reasons[0].starts_with("High average file entropy")) << result.reasons[0];
    EXPECT_FALSE(log.has_line_starting("Failed to"));
    // And the canary is read back through the same seam.
    EXPECT_EQ(scan_for_ransomware(dir.path(), 0, 5, false, ops).reasons.size(), 1u);
}

// Four random files give no reason, however high their entropy. The upper-case .TXT names show
// that files are chosen for sampling regardless of case, unlike the known ransomware suffixes.
TEST(RansomwareScan, HighEntropyTextFilesNeedFiveSamples) {
    TempDir few, many;
    for (int i = 0; i < 4; ++i)
        write_file(few / ("f" + std::to_string(i) + ".txt"), random_bytes(8192, i));
    EXPECT_FALSE(scan_for_ransomware(few.path(), 0, 4, false).flagged);

    for (int i = 0; i < 25; ++i)
        write_file(many / ("f" + std::to_string(i) + ".TXT"), random_bytes(9000, 100 + i));
    write_file(many / "empty.md", "");
    auto result = scan_for_ransomware(many.path(), 0, 26, false);
    ASSERT_EQ(result.reasons.size(), 1u);
    EXPECT_TRUE(result.reasons[0].starts_with("High average file entropy (7.9"))
        << result.reasons[0];
    // 20 files sampled at most; an empty one is left out of the count.
    EXPECT_TRUE(result.reasons[0].ends_with(" files) suggests encryption"));
    // With 26 candidates and 20 places, directory order decides whether empty.md is picked. If it
    // is, 19 files count; if not, 20.
    const bool twenty = result.reasons[0].find("across 20 files") != std::string::npos;
    const bool nineteen = result.reasons[0].find("across 19 files") != std::string::npos;
    EXPECT_TRUE(twenty || nineteen) << result.reasons[0];
}

// Each check gets its own trigger: 150 of 200 files changed, one known suffix, an altered canary
// and six random .json files. Reasons are matched by index, so the order of the checks is part of
// what is tested.
TEST(RansomwareScan, AllFourChecksGiveHighRiskInCheckOrder) {
    TempDir dir;
    for (int i = 0; i < 6; ++i)
        write_file(dir / ("n" + std::to_string(i) + ".json"), random_bytes(8192, 7 + i));
    write_file(dir / "invoice.encrypted", "x");
    write_file(dir / ".ferrovane_canary", "tampered");
    auto result = scan_for_ransomware(dir.path(), 150, 200, true);
    EXPECT_EQ(result.risk_level, "high");
    ASSERT_EQ(result.reasons.size(), 4u);
    EXPECT_TRUE(result.reasons[0].starts_with("High change velocity"));
    EXPECT_TRUE(result.reasons[1].starts_with("Found 1 file(s)"));
    EXPECT_TRUE(result.reasons[2].starts_with("Canary file exists but contents are corrupted"));
    EXPECT_TRUE(result.reasons[3].starts_with("High average file entropy"));

    auto payload = ransomware_warning_payload("job-1", result);
    // The payload is ordered JSON, so the dump shows insertion order: the first 20 characters pin
    // jobId as the first key, followed by one starting with "re".
    EXPECT_EQ(payload.dump().substr(0, 20), R"({"jobId":"job-1","re)");
    EXPECT_EQ(payload["riskLevel"], "high");
    EXPECT_EQ(payload["suspiciousFiles"],
              nlohmann::ordered_json::array({(dir / "invoice.encrypted").string()}));
}

// No canary can be made below a plain file. That must not raise a reason, nor may the scan put a
// canary beside the file in its parent folder.
TEST(RansomwareScan, SingleFileSourceCannotHoldACanary) {
    TempDir dir;
    write_file(dir / "only.txt", "text");
    auto result = scan_for_ransomware(dir / "only.txt", 0, 1, false);
    EXPECT_FALSE(result.flagged);
    EXPECT_FALSE(fs::exists(dir / ".ferrovane_canary"));
}

}  // namespace
}  // namespace fv::engine
