/*
 * Holds a quick reader, which takes only history texts of an expected shape, against the general
 * parser, whose verdict and contents serve as the reference. Texts come from sample_history, or
 * from MEMBERS with one member swapped by with_member; shaped runs the quick reader and copies its
 * result into a plain HistoryFile, so the two readings compare with ==. The quick reader may
 * decline a text that is good, so the case table holds a separate expectation for each reader.
 * Further tests vary the thread count, let records outlive the reading, and load a file with a
 * wrong size hint.
 */
#include "store/history_reader.hpp"

#include "store/history.hpp"
#include "support/temp_dir.hpp"
#include "util/file_ops.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

namespace fv::store {
namespace {

// Both optional texts are set and no path needs a JSON escape; tests that want empty, odd or
// escaped values overwrite them afterwards.
BackupRecord record(std::string id, std::string job_id) {
    BackupRecord r;
    r.id = std::move(id);
    r.job_id = std::move(job_id);
    r.job_name = "Job " + r.job_id;
    r.started_at = "2025-01-02T03:04:05+00:00";
    r.completed_at = r.started_at;
    r.duration_secs = 3;
    r.backup_type = "manual";
    r.status = "success";
    r.files_copied = 2;
    r.copied_files = {"/src/a.txt", "/src/b.txt"};
    r.source_path = "/src";
    r.destination_path = "/dst";
    return r;
}

// `full` carries text that is hard to write and read, `bare` has empty optionals and an empty
// list, `plain` stays as built. Their order matters: the lifetime test takes the first and the
// last by position.
HistoryFile sample_history() {
    HistoryFile history;
    BackupRecord full = record("full", "A");
    // Quotes, newline, backslash, control byte and tab must be escaped in JSON, and the lifetime
    // test counts on this list having had escapes.
    full.error_messages = {"Failed: \"x\"\n\\ \x01 /", "tab\there"};
    // Non-ASCII letters, an empty text and a space can all stand in JSON unescaped, which the
    // lifetime test counts on for this list.
    full.copied_files = {"/src/ä.txt", "/src/日本", "", "/src/a b"};
    full.bytes_copied = 42;
    full.cloud_files_uploaded = 7;
    BackupRecord bare = record("bare", "B");
    bare.completed_at.reset();
    bare.destination_path.reset();
    bare.copied_files = {};
    history.records = {full, bare, record("plain", "A")};
    return history;
}

// One record's members as JSON text, joined in the given order.
std::string record_text(const std::vector<std::string>& members) {
    // Members go in verbatim, unchecked and unescaped, so a test can build broken JSON from them.
    // An empty list gives `{}`.
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
    return text + "}";
}

// Each entry must begin with its quoted key, since the tests find entries by that prefix. The
// first four must stay in front: the agreement test takes them by position as required keys.
const std::vector<std::string> MEMBERS = {
    R"("id":"r")",
    R"("jobId":"j")",
    R"("jobName":"n")",
    R"("startedAt":"t")",
    R"("completedAt":null)",
    R"("durationSecs":1)",
    R"("backupType":"m")",
    R"("status":"success")",
    R"("filesCopied":1)",
    R"("filesSkipped":0)",
    R"("errorsCount":0)",
    R"("errorMessages":[])",
    R"("copiedFiles":[])",
    R"("sourcePath":"/s")",
    R"("destinationPath":"/d")",
    R"("cloudFilesUploaded":0)",
    R"("bytesCopied":null)",
};

// A history of one record whose member `key` (a member of MEMBERS, by its
// key) is replaced by `member`.
std::string with_member(std::string_view key, const std::string& member) {
    // Works on a copy, so one case cannot leak into the next. The closing quote in the prefix
    // keeps a key from matching a longer one that starts alike. A key that matches nothing leaves
    // the record unchanged without any error. `member` may hold several members joined by commas,
    // which is how the unknown and repeated key cases are made.
    std::vector<std::string> members = MEMBERS;
    for (auto& m : members)
        if (m.starts_with("\"" + std::string(key) + "\"")) m = member;
    return R"({"version":1,"records":[)" + record_text(members) + "]}";
}

// An empty result means only that the quick reader declined; it carries no reason. The default of
// one thread keeps the shape rules apart from the splitting, which has its own test.
std::optional<HistoryFile> shaped(const std::string& text, PieceLimits limits = {.threads = 1}) {
    auto read = read_shaped_history(HistoryText::copy_of(text), limits);
    if (!read) return std::nullopt;
    HistoryFile file;
    file.version = read->version;
    // The reader hands out records by pointer; copying the pointees lets == compare contents
    // instead of addresses.
    for (const auto& r : read->records) file.records.push_back(*r);
    return file;
}

enum class Verdict { Reads, Refuses };
// LeavesIt is no judgement on the text: a file with an unknown key is left too, yet the general
// reader accepts it.
enum class Quick { Reads, LeavesIt };

// The rule kept here is one-sided: whatever the quick reader accepts, the general one must accept
// with equal contents, while declining is allowed. No case therefore pairs Quick::Reads with
// Verdict::Refuses.
TEST(ShapedHistory, AgreesWithTheGeneralReader) {
    const HistoryFile history = sample_history();
    const std::string pretty = history_to_pretty_text(history);
    std::vector<std::string> reversed(MEMBERS.rbegin(), MEMBERS.rend());
    // Four leading keys plus the eight named below make twelve of the 17 members. Left out are
    // completedAt, copiedFiles, destinationPath, cloudFilesUploaded and bytesCopied. The names
    // follow the order of MEMBERS, so this case differs by omission alone.
    std::vector<std::string> required(MEMBERS.begin(), MEMBERS.begin() + 4);
    for (const char* key : {"durationSecs", "backupType", "status", "filesCopied", "filesSkipped",
                            "errorsCount", "errorMessages", "sourcePath"})
        for (const auto& m : MEMBERS)
            if (m.starts_with("\"" + std::string(key) + "\"")) required.push_back(m);
    auto one = [](const std::string& rec) { return R"({"version":1,"records":[)" + rec + "]}"; };
    std::string comma_before_brace = record_text(MEMBERS);
    // Inserting at size - 1 puts the comma before the closing brace: `...null}` becomes
    // `...null,}`.
    comma_before_brace.insert(comma_before_brace.size() - 1, ",");

    // Limits come in pairs: 18446744073709551615 is 2^64 - 1 and still reads, one more is refused;
    // 4294967296 is 2^32, one past a 32-bit version. Version 7 reads, so the number itself is not
    // held to 1. `1.0` and `1e2` are refused although their values are whole.
    struct Case {
        const char* name;
        std::string text;
        Quick quick;
        Verdict general;
    } cases[] = {
        {"as this program writes it", pretty, Quick::Reads, Verdict::Reads},
        {"compact", json::dump_compact(to_json(history)), Quick::Reads, Verdict::Reads},
        {"no records", "{\"version\": 7, \"records\": [ ]}", Quick::Reads, Verdict::Reads},
        {"record keys in another order", one(record_text(reversed)), Quick::Reads, Verdict::Reads},
        {"optional keys left out", one(record_text(required)), Quick::Reads, Verdict::Reads},
        {"escapes of every kind",
         with_member("copiedFiles",
                     R"("copiedFiles":["a\"b\\c\/d","\b\f\n\r\t","\u00e9\ud83d\ude00\u0000","x"])"),
         Quick::Reads, Verdict::Reads},
        {"escapes in a text member", with_member("id", R"("id":"a\"b\u00e9")"), Quick::Reads,
         Verdict::Reads},
        {"UTF-8 as written",
         with_member("jobName", "\"jobName\":\"Fotos \xc3\xa4 \xf0\x9f\x98\x80\""), Quick::Reads,
         Verdict::Reads},
        {"CR, LF and tabs between tokens",
         "\r\n{\t\"version\"\r\n:\t1 ,\n\"records\"  :\n[\n" + record_text(MEMBERS) + "\r\n]\t}\n",
         Quick::Reads, Verdict::Reads},
        {"the largest count", with_member("filesCopied", R"("filesCopied":18446744073709551615)"),
         Quick::Reads, Verdict::Reads},
        {"an unknown key", with_member("status", R"("status":"success","extra":{"a":[1,null]})"),
         Quick::LeavesIt, Verdict::Reads},
        {"top-level keys in the other order",
         R"({"records":[)" + record_text(MEMBERS) + R"(],"version":1})", Quick::LeavesIt,
         Verdict::Reads},
        {"minus zero as a count", with_member("filesCopied", R"("filesCopied":-0)"),
         Quick::LeavesIt, Verdict::Reads},
        {"a key written with an escape", with_member("id", R"("\u0069d":"r")"), Quick::LeavesIt,
         Verdict::Reads},
        {"a repeated key", with_member("status", R"("status":"a","status":"b")"), Quick::LeavesIt,
         Verdict::Refuses},
        {"invalid UTF-8 in a path", with_member("copiedFiles", "\"copiedFiles\":[\"/s/\xff\"]"),
         Quick::LeavesIt, Verdict::Refuses},
        {"a cut UTF-8 sequence", with_member("jobName", "\"jobName\":\"a\xc3\""), Quick::LeavesIt,
         Verdict::Refuses},
        {"a lone low surrogate", with_member("id", R"("id":"\udc00")"), Quick::LeavesIt,
         Verdict::Refuses},
        {"a high surrogate alone", with_member("id", R"("id":"\ud800x")"), Quick::LeavesIt,
         Verdict::Refuses},
        {"an unknown escape", with_member("id", R"("id":"\x41")"), Quick::LeavesIt,
         Verdict::Refuses},
        {"a control character in a text", with_member("id", "\"id\":\"a\tb\""), Quick::LeavesIt,
         Verdict::Refuses},
        {"a count past 64 bits",
         with_member("filesCopied", R"("filesCopied":18446744073709551616)"), Quick::LeavesIt,
         Verdict::Refuses},
        {"a fraction", with_member("filesCopied", R"("filesCopied":1.0)"), Quick::LeavesIt,
         Verdict::Refuses},
        {"an exponent", with_member("filesCopied", R"("filesCopied":1e2)"), Quick::LeavesIt,
         Verdict::Refuses},
        {"a leading zero", with_member("filesCopied", R"("filesCopied":01)"), Quick::LeavesIt,
         Verdict::Refuses},
        {"a negative count", with_member("filesCopied", R"("filesCopied":-1)"), Quick::LeavesIt,
         Verdict::Refuses},
        {"a text where a count belongs", with_member("bytesCopied", R"("bytesCopied":"1")"),
         Quick::LeavesIt, Verdict::Refuses},
        {"null where a text belongs", with_member("id", R"("id":null)"), Quick::LeavesIt,
         Verdict::Refuses},
        {"a trailing comma in a list", with_member("copiedFiles", R"("copiedFiles":["a",])"),
         Quick::LeavesIt, Verdict::Refuses},
        {"a trailing comma in a record", one(comma_before_brace), Quick::LeavesIt,
         Verdict::Refuses},
        {"a trailing comma after the records", one(record_text(MEMBERS) + ","), Quick::LeavesIt,
         Verdict::Refuses},
        {"a missing required key", one(record_text({R"("id":"r")"})), Quick::LeavesIt,
         Verdict::Refuses},
        {"a byte-order mark", "\xEF\xBB\xBF" + pretty, Quick::LeavesIt, Verdict::Refuses},
        {"trailing characters", pretty + " x", Quick::LeavesIt, Verdict::Refuses},
        {"a version past 32 bits", R"({"version":4294967296,"records":[]})", Quick::LeavesIt,
         Verdict::Refuses},
        {"empty", "", Quick::LeavesIt, Verdict::Refuses},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto general = parse_history_text(c.text);
        const auto quick = shaped(c.text);
        EXPECT_EQ(general.has_value(), c.general == Verdict::Reads)
            << (general ? "" : general.error().message);
        // ASSERT ends the whole test at the first wrong quick verdict, so later cases do not run;
        // the general verdict above is an EXPECT and lets the loop go on.
        ASSERT_EQ(quick.has_value(), c.quick == Quick::Reads);
        if (quick) {
            // Must come before the comparison, which dereferences `general`.
            ASSERT_TRUE(general.has_value());
            EXPECT_EQ(*quick, *general);
        }
    }

    // Every cut of a good text is refused by both.
    for (std::size_t size = 0; size < pretty.size(); ++size) {
        // Runs from the empty text to one character short of the whole. Even that longest cut must
        // fail, which holds because the writer ends on the closing brace with no newline after it.
        const std::string cut = pretty.substr(0, size);
        ASSERT_FALSE(parse_history_text(cut).has_value()) << size;
        ASSERT_FALSE(shaped(cut).has_value()) << size;
    }
}

// The number of threads may change how the work is split but not the result, nor whether the text
// is accepted.
TEST(ShapedHistory, PiecesReadAtOnceGiveWhatOnePieceGives) {
    HistoryFile history;
    for (int i = 0; i < 60; ++i) {
        BackupRecord r = record("r" + std::to_string(i), "J" + std::to_string(i % 3));
        // Every record has a non-ASCII path and one with escaped quotes, so whichever piece a
        // record falls into has both to handle.
        r.copied_files = {"/src/" + std::to_string(i), "/src/\xc3\xa4", "/src/\"q\""};
        history.records.push_back(r);
    }
    const std::string pretty = history_to_pretty_text(history);
    std::string damaged = pretty;
    // rfind hits the key in the last record, r59, so the records before it still have the expected
    // shape. One bad record must make the whole reading fail, not return the good ones.
    damaged.replace(damaged.rfind("\"status\""), 8, "\"extra\"");

    struct Case {
        const char* name;
        std::string text;
        bool quick;
    } cases[] = {
        {"pretty: cut at record starts", pretty, true},
        {"compact: nowhere to cut", json::dump_compact(to_json(history)), true},
        {"a record of a later piece outside the shape", damaged, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto general = parse_history_text(c.text);
        // 60 records do not divide evenly by 7 or 16, so equal shares are impossible there.
        for (unsigned threads : {1u, 2u, 7u, 16u}) {
            SCOPED_TRACE(threads);
            // A min_size of 1 keeps this fairly short text from counting as too small to split.
            const auto quick = shaped(c.text, {.threads = threads, .min_size = 1});
            ASSERT_EQ(quick.has_value(), c.quick);
            // `general` is dereferenced only here, as the damaged text need not have a value
            // there.
            if (quick) {
                EXPECT_EQ(*quick, *general);
            }
        }
    }
}

// The inner block ends the reading before anything is checked. A record that merely pointed into
// the text, without keeping it alive or owning a copy, would then refer to freed memory.
TEST(ShapedHistory, RecordsAndTheirCopiesOutliveTheText) {
    const std::string pretty = history_to_pretty_text(sample_history());
    std::optional<BackupRecord> kept;
    std::shared_ptr<const BackupRecord> shared;
    {
        auto read = read_shaped_history(HistoryText::copy_of(pretty));
        ASSERT_TRUE(read.has_value());
        // One record is kept as a copy and one through its shared pointer, because the two could
        // fail separately.
        kept = *read->records.front();
        shared = read->records.back();
    }
    EXPECT_EQ(kept->copied_files,
              (std::vector<std::string>{"/src/ä.txt", "/src/日本", "", "/src/a b"}));
    // The copied record still knows that its list was written without escapes.
    EXPECT_EQ(kept->copied_files.json_form(), TextList::JsonForm::AsIs);
    EXPECT_EQ(kept->error_messages.json_form(), TextList::JsonForm::Unknown);  // it had escapes
    EXPECT_EQ(shared->copied_files, (std::vector<std::string>{"/src/a.txt", "/src/b.txt"}));
}

TEST(HistoryTextRead, ReadsTheWholeFileWhateverItsSizeWasWhenOpened) {
    // Large enough to be read in slices on several threads.
    std::string content(9 << 20, 'x');
    // Marks every 4093rd byte with a changing value: 0 at 0, 77 at 4093, 154 at 8186. A slice that
    // is missing or lands at the wrong offset then differs from the original, which plain `x`
    // bytes would hide.
    for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i % 251);
    test::TempDir dir;
    test::write_file(dir / "history.json", content);
    // The hints stand for no known size, a file that has grown by 5000 bytes, an exact size and a
    // file that has shrunk. The result must follow the real end of the file in each case.
    for (std::size_t hint :
         {std::size_t{0}, content.size() - 5000, content.size(), content.size() + 5000}) {
        SCOPED_TRACE(hint);
        auto file = open_regular_file(system_file_ops(), dir / "history.json");
        ASSERT_TRUE(file.has_value());
        auto text = HistoryText::read(system_file_ops(), file->fd.get(), hint);
        ASSERT_TRUE(text.has_value());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 9 MiB strings on a
        // mismatch.
        EXPECT_TRUE((*text)->text() == content);
    }
}

}  // namespace
}  // namespace fv::store
