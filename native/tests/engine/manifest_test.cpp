/*
 * Tests the manifest, a JSON object from path to size, mtime and optional hash, through its
 * readers, its writer and the map in memory. The strict JSON reader is the reference:
 * expect_readers_agree gives a text to it, to the file stream at several read sizes and to
 * parse_manifest, and demands the same verdict and the same entries. One table also states by hand
 * whether each text reads, while a seeded loop of damaged texts relies on agreement alone. Other
 * cases go through a real folder with save_manifest and load_manifest, where a manifest that
 * cannot be read shows as an empty one.
 */
#include "engine/manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using fv::engine::load_manifest;
using fv::engine::Manifest;
using fv::engine::ManifestEntry;
using fv::engine::parse_manifest;
using fv::engine::read_manifest;
using fv::engine::read_manifest_strictly;
using fv::engine::save_manifest;
using fv::engine::serialize_manifest;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

namespace {

// The regular form of a hash text, 64 lower-case hex digits; other cases depart from it in length,
// letter case or characters.
const std::string HASH(64, 'a');
constexpr std::string_view RECORD = "struct ManifestEntry";

// Serves one text as a file's contents, at most `piece` bytes a read, and
// fails with EIO once `fail_at` bytes have been served.
class TextOps final : public fv::FileOps {
public:
    // Only a view of the text is kept, so the text must outlive this object. The default fail_at
    // is never reached, so such a read ends normally.
    explicit TextOps(std::string_view text, std::size_t fail_at = SIZE_MAX)
        : m_text(text), m_fail_at(fail_at) {}

    // The descriptor is ignored, which is why the callers can pass -1.
    ssize_t read(int, void* buffer, std::size_t count) override {
        // Tested before any byte is served, so a fail_at of 0 fails the very first read.
        if (m_served >= m_fail_at) {
            errno = EIO;
            return -1;
        }
        // The smallest of the three bounds wins. Reads of 4 bytes with fail_at 5 give 4 bytes,
        // then 1, then the error. Once the whole text is served n is 0, which a reader takes as
        // the end of the file.
        const std::size_t n = std::min({count, m_text.size() - m_served, m_fail_at - m_served});
        std::memcpy(buffer, m_text.data() + m_served, n);
        m_served += n;
        return static_cast<ssize_t>(n);
    }

private:
    std::string_view m_text;
    std::size_t m_fail_at;
    std::size_t m_served = 0;
};

// Each call makes its own TextOps, so every reading starts at the first byte whatever an earlier
// one consumed.
std::optional<Manifest> stream(std::string_view text, std::size_t piece,
                               std::uint64_t limit = fv::engine::MAX_MANIFEST_BYTES) {
    TextOps ops(text);
    return read_manifest(ops, -1, limit, piece);
}

// Every reader of manifest text against the strict JSON layer's reading:
// the file stream in pieces small enough to cut every token, and the text
// in memory.
void expect_readers_agree(const std::string& text) {
    Manifest strict;
    // The verdict that the other readers must match. The entries in strict are compared only when
    // this is true, so whatever a failed read leaves there does not matter.
    const bool reads = read_manifest_strictly(text, RECORD, &strict).has_value();
    // One byte at a time puts a cut inside every escape, number and UTF-8 sequence; 2 and 5 put
    // the cuts elsewhere, and 4096 takes a short text in one read.
    for (std::size_t piece : {1, 2, 5, 4096}) {
        SCOPED_TRACE(piece);
        const auto streamed = stream(text, piece);
        // An ASSERT, because the line below dereferences the result. It leaves only this helper,
        // so a caller that loops has to look for the fatal failure itself.
        ASSERT_EQ(streamed.has_value(), reads);
        if (reads) {
            EXPECT_EQ(*streamed, strict);
        }
    }
    const auto parsed = parse_manifest(text);
    ASSERT_EQ(parsed.has_value(), reads);
    if (reads) {
        EXPECT_EQ(*parsed, strict);
    }
}

// The key is pasted in as it stands. Callers write the JSON escapes themselves, and can also pass
// keys that are not valid JSON text.
std::string entry(std::string_view key, std::string_view value) {
    return "\"" + std::string(key) + "\":" + std::string(value);
}

}  // namespace

TEST(Manifest, RoundTripsThroughTheDestinationRoot) {
    TempDir tmp;
    // The keys hold quotes, a backslash, a line break and non-ASCII characters, and the last size
    // is 2^64 - 1, the largest that fits.
    const Manifest m{
        {"a.txt", ManifestEntry{3, 1700000000, HASH}},
        {"dir/b\"q\"\\\n.txt", ManifestEntry{0, 0, std::nullopt}},
        {"caf\xC3\xA9/\xEF\xBF\xBD.bin", ManifestEntry{18446744073709551615ull, 42, std::nullopt}},
    };
    ASSERT_TRUE(save_manifest(tmp.path(), m).has_value());

    const std::string text = read_file(tmp / ".backup-manifest.json");
    // No key or hash here contains a space, so one found in the file could only be layout added by
    // the writer.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    // The line break inside the second key has to appear as an escape, since JSON forbids a raw
    // one in a string.
    EXPECT_NE(text.find("\\n"), std::string::npos);
    EXPECT_EQ(load_manifest(tmp.path()), m);
}

TEST(Manifest, NewManifestTakesTheDefaultModeOfANewFile) {
    TempDir root;
    // The mask belongs to the whole process. Fixing it at 022 makes the expected mode 0666 less
    // 022, which is 0644, whatever mask the test run inherited; the old one is put back straight
    // after the save.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(save_manifest(root.path(), {}).has_value());
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat((root / ".backup-manifest.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Manifest, EmptyMapIsAnEmptyObject) {
    TempDir tmp;
    ASSERT_TRUE(save_manifest(tmp.path(), {}).has_value());
    EXPECT_EQ(read_file(tmp / ".backup-manifest.json"), "{}");
    EXPECT_TRUE(load_manifest(tmp.path()).empty());
}

TEST(Manifest, ReadsEntriesByTheRecordRules) {
    auto m = parse_manifest(
        R"({"b":{"mtime":2,"extra":[1,{"x":null}],"size":1},"c":{"size":5,"mtime":6,"blake3":null},)"
        R"("b":{"size":9,"mtime":9,"blake3":"ff"},"\u0064\n":{"size":-0,"mtime":0}})");
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->size(), 3u);
    EXPECT_EQ(m->at("b"), (ManifestEntry{9, 9, "ff"}));  // the later of two equal paths
    EXPECT_EQ(m->at("c"), (ManifestEntry{5, 6, std::nullopt}));
    EXPECT_EQ(m->get("d\n"), (ManifestEntry{0, 0, std::nullopt}));
    EXPECT_FALSE(m->contains("a"));
}

// Each text read by the file stream (cut into pieces down to single bytes)
// and by the in-memory reader, against the strict JSON layer and against
// the rule the case states.
TEST(Manifest, StreamReadsExactlyWhatTheStrictReaderReads) {
    const std::string size_mtime = R"({"size":1,"mtime":2})";
    // Puts depth lists inside an unknown field. The manifest and the entry are two levels
    // themselves, so 126 lists make 128 levels, which still reads, and 127 make 129, which is
    // refused.
    auto nested = [](int depth) {
        return R"({"a":{"size":1,"mtime":2,"x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    // The verdict is stated by hand in reads, so a mistake shared by all the readers still shows.
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The rules behind the verdicts: an entry needs size and mtime exactly once each, as whole
    // numbers without fraction, exponent or leading zero, and size must fit 64 unsigned bits.
    // Their order is free. The hash may be missing, null or a string of any form, but not given
    // twice. Unknown keys may repeat and hold any valid JSON, which is still checked while it is
    // skipped. A path may repeat in the manifest, though a known field may not repeat in an entry.
    const std::vector<Case> cases = {
        {"empty object", "{}", true},
        {"as written",
         R"({"a/b.txt":{"size":0,"mtime":0,"blake3":")" + HASH +
             R"("},"c":{"size":3,"mtime":4,"blake3":null}})",
         true},
        {"keys reordered", R"({"a":{"blake3":null,"mtime":2,"size":1}})", true},
        {"white space everywhere", " \t\r\n{ \"a\" :\n{ \"size\" : 1 ,\r\"mtime\":2\t} } \n", true},
        {"unknown keys skipped",
         R"({"a":{"x":[1,{"y":null}],"size":1,"z":"s\"","w":true,"v":-1.5e3,"mtime":2,"u":false,"t":{}}})",
         true},
        {"unknown key twice", R"({"a":{"x":1,"x":2,"size":1,"mtime":2}})", true},
        {"hash missing", "{" + entry("a", size_mtime) + "}", true},
        {"escapes in a key",
         "{" + entry(R"(q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00)", size_mtime) + "}", true},
        {"escaped field names", R"({"a":{"\u0073ize":1,"mtim\u0065":2}})", true},
        {"non-ASCII key",
         "{" + entry("caf\xC3\xA9/\xE6\x97\xA5\xF0\x9F\x98\x80.txt", size_mtime) + "}", true},
        {"NUL in a key", "{" + entry(R"(a\u0000b)", size_mtime) + "}", true},
        {"empty key", "{" + entry("", size_mtime) + "}", true},
        {"lone low surrogate", "{" + entry(R"(\udc00)", size_mtime) + "}", false},
        {"high surrogate alone", "{" + entry(R"(\ud800x)", size_mtime) + "}", false},
        {"high surrogate then no low", "{" + entry(R"(\ud800\u0041)", size_mtime) + "}", false},
        {"invalid escape", "{" + entry(R"(\x)", size_mtime) + "}", false},
        {"short \\u", "{" + entry(R"(\u12)", size_mtime) + "}", false},
        {"invalid UTF-8", "{" + entry("\xFF", size_mtime) + "}", false},
        {"overlong UTF-8", "{" + entry("\xC0\xAF", size_mtime) + "}", false},
        {"UTF-8 surrogate", "{" + entry("\xED\xA0\x80", size_mtime) + "}", false},
        {"cut UTF-8 sequence", "{" + entry("\xE6\x97", size_mtime) + "}", false},
        {"UTF-8 outside a string", "{\xC3\xA9}", false},
        {"control character in a key", "{" + entry("a\x01", size_mtime) + "}", false},
        {"last control character", "{" + entry("a\x1F", size_mtime) + "}", false},
        {"DEL in a key", "{" + entry("a\x7F", size_mtime) + "}", true},
        {"truncated in an entry", R"({"a":{"size":1)", false},
        {"truncated after an entry", R"({"a":{"size":1,"mtime":2})", false},
        {"truncated in a key", R"({"a)", false},
        {"truncated after the colon", R"({"a":)", false},
        {"opening brace only", "{", false},
        {"nothing", "", false},
        {"white space only", " \n", false},
        {"trailing text", "{} x", false},
        {"trailing white space", "{} \n", true},
        {"trailing comma", "{" + entry("a", size_mtime) + ",}", false},
        {"trailing comma in an entry", R"({"a":{"size":1,"mtime":2,}})", false},
        {"size twice", R"({"a":{"size":1,"mtime":2,"size":1}})", false},
        {"mtime twice", R"({"a":{"mtime":2,"size":1,"mtime":2}})", false},
        {"hash twice", R"({"a":{"size":1,"mtime":2,"blake3":null,"blake3":"x"}})", false},
        {"size missing", R"({"a":{"mtime":2}})", false},
        {"mtime missing", R"({"a":{"size":1,"blake3":null}})", false},
        {"one entry in two damaged", "{" + entry("a", size_mtime) + R"(,"b":{"size":1}})", false},
        {"two equal paths",
         R"({"a":{"size":1,"mtime":2},"b":{"size":3,"mtime":4},"a":{"size":5,"mtime":6,"blake3":"x"}})",
         true},
        {"size null", R"({"a":{"size":null,"mtime":2}})", false},
        {"mtime null", R"({"a":{"size":1,"mtime":null}})", false},
        {"largest size", R"({"a":{"size":18446744073709551615,"mtime":2}})", true},
        {"size past 64 bits", R"({"a":{"size":18446744073709551616,"mtime":2}})", false},
        {"size far past 64 bits", R"({"a":{"size":)" + std::string(400, '9') + R"(,"mtime":2}})",
         false},
        {"negative size", R"({"a":{"size":-1,"mtime":2}})", false},
        {"minus zero", R"({"a":{"size":-0,"mtime":2}})", true},
        {"minus zero zero", R"({"a":{"size":-00,"mtime":2}})", false},
        {"minus zero fraction", R"({"a":{"size":-0.0,"mtime":2}})", false},
        {"fraction", R"({"a":{"size":1.0,"mtime":2}})", false},
        {"exponent", R"({"a":{"size":1e3,"mtime":2}})", false},
        {"leading zero", R"({"a":{"size":01,"mtime":2}})", false},
        {"zero", R"({"a":{"size":0,"mtime":0}})", true},
        {"size as text", R"({"a":{"size":"1","mtime":2}})", false},
        {"size as boolean", R"({"a":{"size":true,"mtime":2}})", false},
        {"upper-case hash",
         R"({"a":{"size":1,"mtime":2,"blake3":")" + std::string(64, 'A') + "\"}}", true},
        {"short hash", R"({"a":{"size":1,"mtime":2,"blake3":"abc"}})", true},
        {"empty hash", R"({"a":{"size":1,"mtime":2,"blake3":""}})", true},
        {"65 digits", R"({"a":{"size":1,"mtime":2,"blake3":")" + HASH + "a\"}}", true},
        {"63 digits and a g",
         R"({"a":{"size":1,"mtime":2,"blake3":")" + std::string(63, 'a') + "g\"}}", true},
        {"escaped hash digits",
         R"({"a":{"size":1,"mtime":2,"blake3":")" +
             [] {
                 // Spells each of the 64 digits as a six-character escape, so 384 characters of
                 // text decode to a hash of 64 times the letter b.
                 std::string s;
                 for (int i = 0; i < 64; ++i) s += "\\u0062";
                 return s;
             }() +
             "\"}}",
         true},
        {"hash with quotes and NUL", R"({"a":{"size":1,"mtime":2,"blake3":"\"\u0000\\"}})", true},
        {"hash a number", R"({"a":{"size":1,"mtime":2,"blake3":7}})", false},
        {"hash a list", R"({"a":{"size":1,"mtime":2,"blake3":[]}})", false},
        {"hash false", R"({"a":{"size":1,"mtime":2,"blake3":false}})", false},
        {"hash nul", R"({"a":{"size":1,"mtime":2,"blake3":nul}})", false},
        {"a list", "[]", false},
        {"null", "null", false},
        {"a text", "\"x\"", false},
        {"a number", "1", false},
        {"entry a list", R"({"a":[]})", false},
        {"entry null", R"({"a":null})", false},
        {"entry a number", R"({"a":1})", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"key not quoted", R"({a:{"size":1,"mtime":2}})", false},
        {"colon missing", R"({"a"{"size":1,"mtime":2}})", false},
        {"comma missing", R"({"a":{"size":1 "mtime":2}})", false},
        {"literal with a tail", R"({"a":{"size":1,"mtime":2,"x":nullx}})", false},
        {"cut literal", R"({"a":{"size":1,"mtime":2,"x":tru}})", false},
        {"skipped numbers", R"({"a":{"size":1,"mtime":2,"x":[1e400,-0.5E-3,0,-0,1E+2]}})", true},
        {"huge skipped number",
         R"({"a":{"size":1,"mtime":2,"x":)" + std::string(500, '9') + "e99999}}", true},
        {"number without digits after the point", R"({"a":{"size":1,"mtime":2,"x":1.}})", false},
        {"exponent without digits", R"({"a":{"size":1,"mtime":2,"x":1e}})", false},
        {"a lone minus", R"({"a":{"size":1,"mtime":2,"x":-}})", false},
        {"a plus", R"({"a":{"size":1,"mtime":2,"x":+1}})", false},
        {"a leading point", R"({"a":{"size":1,"mtime":2,"x":.5}})", false},
        {"trailing comma in a skipped list", R"({"a":{"size":1,"mtime":2,"x":[1,]}})", false},
        {"nesting at the limit", nested(126), true},
        {"nesting past the limit", nested(127), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest strict;
        // Ties the strict reader to the stated rule first; the next call then ties the other
        // readers to the strict one.
        EXPECT_EQ(read_manifest_strictly(c.text, RECORD, &strict).has_value(), c.reads);
        expect_readers_agree(c.text);
    }

    // What a few of them read as.
    auto read = [&](std::string_view name) {
        // Looks a case up by its name, so the values below are checked on the very text in the
        // table. Use it only for cases that read, since value() throws on an error; an unknown
        // name is reported as a failure.
        for (const Case& c : cases)
            if (c.name == name) return parse_manifest(c.text).value();
        ADD_FAILURE() << name;
        return Manifest();
    };
    EXPECT_EQ((*read("escapes in a key").begin()).key(),
              "q\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    // The length is given because a string built from the bare literal would end at the NUL.
    EXPECT_EQ((*read("NUL in a key").begin()).key(), std::string("a\0b", 3));
    // The later entry counts with all its fields, and the repeated path takes up one place, so a
    // and b make two.
    EXPECT_EQ(read("two equal paths").at("a"), (ManifestEntry{5, 6, "x"}));
    EXPECT_EQ(read("two equal paths").size(), 2u);
    EXPECT_EQ(read("minus zero").at("a").size, 0u);
    // The letters stay upper-case: a hash text is kept as written, not brought to one form.
    EXPECT_EQ(read("upper-case hash").at("a").blake3, std::string(64, 'A'));
    EXPECT_EQ(read("escaped hash digits").at("a").blake3, std::string(64, 'b'));
    EXPECT_EQ(read("hash with quotes and NUL").at("a").blake3, std::string("\"\0\\", 3));
}

// Texts a damaged or hostile file could hold: valid manifests with bytes
// deleted, repeated, replaced or inserted.
TEST(Manifest, StreamAgreesWithTheStrictReaderOnDamagedTexts) {
    // The first seed is in the compact form the writer uses. The second has loose white space,
    // reordered fields, escapes, an unknown nested value and an empty key, so edits also land in
    // the rarer paths of the readers.
    const std::vector<std::string> seeds = {
        R"({"a/b.txt":{"size":12,"mtime":1700000000,"blake3":")" + HASH +
            R"("},"c":{"size":3,"mtime":4,"blake3":null}})",
        " { \"q\\\"\\u00e9\" : { \"mtime\" : -0 , \"x\" : [ 1.5e-3 , { \"y\" : \"\\ud83d\\ude00\" "
        "} ] "
        ", \"size\" : 7 } , \"\" : {\"size\":0,\"mtime\":0,\"blake3\":\"AB\"} } ",
    };
    // JSON punctuation, digits and letters from the literals and field names keep many edits close
    // to valid text. Of the last three bytes, C3 A9 is a valid pair only in that order, and FF
    // occurs nowhere in UTF-8.
    const std::string alphabet = "{}[]:,\"\\ \n0123456789-+.eEnultrfasizmbk3\xC3\xA9\xFF";
    // A fixed seed gives the same texts on every run, so a failure can be repeated. The numbers
    // are reduced with % rather than by a library distribution, whose results may differ between
    // standard libraries.
    std::mt19937 random(20240531);
    // The rounds alternate between the two seeds, 750 for each.
    for (int round = 0; round < 1500; ++round) {
        std::string text = seeds[round % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        // An empty text ends the edits early, since the modulo by its size would divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            const char byte = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
                case 0:
                    // Removes one to three bytes; near the end erase simply stops at the last one.
                    text.erase(at, 1 + random() % 3);
                    break;
                case 1:
                    text.insert(at, 1, byte);
                    break;
                case 2:
                    text[at] = byte;
                    break;
                case 3:
                    // Repeats up to 12 bytes in place, enough to double a short field or a run of
                    // brackets. substr makes a copy first, so the insertion does not read from the
                    // text it is changing.
                    text.insert(at, text.substr(at, 1 + random() % 12));
                    break;
            }
        }
        SCOPED_TRACE(text);
        expect_readers_agree(text);
        // Stops at the first text the readers disagree on, as the failed ASSERT has only left the
        // helper.
        if (HasFatalFailure()) return;
    }
}

TEST(Manifest, StreamRefusesATextItCannotReadWhole) {
    const std::string text = "{" + entry("a", R"({"size":1,"mtime":2})") + "}";
    // The limit is inclusive: this text is 26 bytes long and reads with a limit of 26, but not
    // with 25.
    EXPECT_TRUE(stream(text, 4, text.size()).has_value());
    EXPECT_FALSE(stream(text, 4, text.size() - 1).has_value());  // over the limit
    // The error comes before the first byte, early in the text, and with only the closing brace
    // left to serve. What was served before it must not pass as a manifest.
    for (std::size_t fail_at : {std::size_t{0}, std::size_t{5}, text.size() - 1}) {
        SCOPED_TRACE(fail_at);
        TextOps ops(text, fail_at);
        EXPECT_FALSE(read_manifest(ops, -1, 1 << 20, 4).has_value());
    }
}

TEST(Manifest, DamagedTextLoadsAsEmpty) {
    // load_manifest returns a plain Manifest with no error beside it, so an empty map is the only
    // sign of damage a caller gets.
    const std::vector<std::string> damaged = {
        "",
        "[]",
        "null",
        R"({"a":{"size":1}})",                       // missing mtime
        R"({"a":{"size":1,"mtime":2,"size":3}})",    // repeated key inside an entry
        R"({"a":{"size":-1,"mtime":2}})",            // negative
        R"({"a":{"size":1.5,"mtime":2}})",           // not whole
        R"({"a":{"size":1,"mtime":2,"blake3":7}})",  // hash of the wrong type
        R"({"a":{"size":1,"mtime":2}} trailing)",
        R"({"a":{"size":1,"mtime":2})",                   // truncated by a full drive
        "{\"\xFF\":{\"size\":1,\"mtime\":2}}",            // not UTF-8
        std::string(2000, '[') + std::string(2000, ']'),  // deep nesting
    };
    for (const auto& text : damaged) {
        // Shortened so that the text of 4000 brackets does not flood a failure message.
        SCOPED_TRACE(text.substr(0, 60));
        // A new folder for each text, so no case can see the manifest of the one before.
        TempDir tmp;
        write_file(tmp / ".backup-manifest.json", text);
        EXPECT_TRUE(load_manifest(tmp.path()).empty());
    }
}

// The form this program writes comes back byte for byte: entries keep
// their order, and a hash text of any form is written as it was read.
TEST(Manifest, WrittenFormReadsBackToTheSameBytes) {
    // Has to be exactly the writer's own form for the bytes to match: no white space, size, mtime
    // and blake3 in that order, null where there is no hash, and non-ASCII characters left
    // unescaped.
    const std::string text =
        R"({"a/b.txt":{"size":12,"mtime":1700000000,"blake3":")" + HASH +
        R"("},"q\"\n\u0001\\caf)"
        "\xC3\xA9"
        R"(":{"size":0,"mtime":0,"blake3":null},)"
        R"("upper":{"size":18446744073709551615,"mtime":1,"blake3":")" +
        std::string(64, 'F') +
        R"("},"short":{"size":1,"mtime":2,"blake3":"ab\"\\"},"empty":{"size":3,"mtime":4,"blake3":""}})";
    auto parsed = parse_manifest(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(serialize_manifest(*parsed), text);
}

TEST(Manifest, SerialisedManifestParsesBackToItself) {
    // Mixes regular, odd and missing hashes with keys that need escapes at different places, and
    // adds one key of 3 MiB with a hash text of 2 MiB.
    Manifest m{
        {"plain.txt", ManifestEntry{1, 2, HASH}},
        {"odd", ManifestEntry{3, 4, "NOT-A-HASH \"quoted\" \x01"}},
        {"none", ManifestEntry{5, 6, std::nullopt}},
        {"0123456789/\"q\".txt", ManifestEntry{1, 1, std::nullopt}},  // escapes past 8 bytes
        {"0123456789/tab\t.txt", ManifestEntry{1, 1, std::nullopt}},
        {"0123456789/caf\xC3\xA9.txt", ManifestEntry{1, 1, std::nullopt}},
        {"0123456789abcdef\\", ManifestEntry{1, 1, std::nullopt}},
        {std::string(3 << 20, 'k'),
         ManifestEntry{7, 8, std::string(2 << 20, 'h')}},  // past a block
    };
    for (int i = 0; i < 5000; ++i)
        m.insert_or_assign("f/" + std::to_string(i), ManifestEntry{std::uint64_t(i), 9, HASH});
    auto back = parse_manifest(serialize_manifest(m));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, m);
    // The 8 entries listed above and the 5000 from the loop: none was lost or merged with another.
    EXPECT_EQ(back->size(), 5008u);

    // A key that is not UTF-8 (no run makes one) is written readable.
    const Manifest invalid{{"\xFF.txt", ManifestEntry{1, 2, std::nullopt}}};
    // The byte FF comes back as U+FFFD, the three bytes EF BF BD, so the entry has to be looked up
    // under the changed key.
    EXPECT_EQ(parse_manifest(serialize_manifest(invalid))->at("\xEF\xBF\xBD.txt"),
              (ManifestEntry{1, 2, std::nullopt}));
}

TEST(Manifest, ReplacesAndDropsEntriesInPlace) {
    Manifest m{{"a", ManifestEntry{1, 1, HASH}}, {"b", ManifestEntry{2, 2, std::nullopt}}};
    // Each step starts from the hash the step before has left, beginning with HASH, so the names
    // are true only in this order. Between them they go back and forth between a regular hash, an
    // odd text and none.
    const std::vector<std::pair<std::string, std::optional<std::string>>> hashes = {
        {"hash to hash", std::string(64, 'b')}, {"hash to odd", std::string("odd")},
        {"odd to odd", std::string("odder")},   {"odd to hash", std::string(64, 'c')},
        {"hash to none", std::nullopt},         {"none to odd", std::string("x")},
    };
    for (const auto& [name, hash] : hashes) {
        SCOPED_TRACE(name);
        m.insert_or_assign("a", ManifestEntry{5, 6, hash});
        EXPECT_EQ(m.size(), 2u);
        EXPECT_EQ(m.at("a"), (ManifestEntry{5, 6, hash}));
        // Replacing a must not disturb its neighbour, whatever the old and new hash forms are.
        EXPECT_EQ(m.at("b"), (ManifestEntry{2, 2, std::nullopt}));
    }
    std::vector<std::string> order;
    // A replaced entry keeps its first place instead of moving to the end.
    for (const Manifest::Ref ref : m) order.emplace_back(ref.key());
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

    const Manifest::Ref b = *m.find("b");
    // keep_only returns how many entries it dropped, here 1 for a. Naming b twice neither doubles
    // it nor changes the count.
    EXPECT_EQ(m.keep_only(std::vector<Manifest::Ref>{b, b}), 1u);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_FALSE(m.contains("a"));
    // A dropped key can be added again and takes only its new values.
    m.insert_or_assign("a", ManifestEntry{1, 2, HASH});
    EXPECT_EQ(
        m, (Manifest{{"b", ManifestEntry{2, 2, std::nullopt}}, {"a", ManifestEntry{1, 2, HASH}}}));
    // Keeping every entry drops none.
    EXPECT_EQ(m.keep_only(std::vector<Manifest::Ref>(m.begin(), m.end())), 0u);

    // A key given as a view of the manifest's own text, which moves as it
    // grows with every odd hash text.
    const std::string long_key(3000, 'x');
    Manifest own{{long_key, ManifestEntry{1, 1, std::nullopt}}};
    // Z is not a hex digit, so each hash here is an odd text. The key must still be recognised in
    // every round although it points into the map being changed; a miss would leave a second entry
    // or a garbled key.
    for (int i = 0; i < 50; ++i)
        own.insert_or_assign((*own.begin()).key(), ManifestEntry{2, 2, std::string(100, 'Z')});
    EXPECT_EQ(own, (Manifest{{long_key, ManifestEntry{2, 2, std::string(100, 'Z')}}}));
}

TEST(Manifest, MissingOrOddManifestLoadsAsEmpty) {
    TempDir tmp;
    EXPECT_TRUE(load_manifest(tmp.path()).empty());
    EXPECT_TRUE(load_manifest(tmp / "no-such-root").empty());
    fs::create_directories(tmp / ".backup-manifest.json");  // a folder in its place
    EXPECT_TRUE(load_manifest(tmp.path()).empty());

    TempDir fifo_root;
    // A plain open of a FIFO for reading waits for a writer, and none ever comes here, so a loader
    // that opened it that way would block the whole test run. It needs its own root because a
    // folder already holds the name in the first one.
    ASSERT_EQ(::mkfifo((fifo_root / ".backup-manifest.json").c_str(), 0600), 0);
    EXPECT_TRUE(load_manifest(fifo_root.path()).empty());  // and does not hang
}

TEST(Manifest, OversizedManifestLoadsAsEmpty) {
    TempDir tmp;
    // A sparse file past the limit: costs no disk space.
    const fs::path path = tmp / ".backup-manifest.json";
    write_file(path, "{}");
    // One byte over MAX_MANIFEST_BYTES, the smallest size that exceeds the limit.
    fs::resize_file(path, fv::engine::MAX_MANIFEST_BYTES + 1);
    EXPECT_TRUE(load_manifest(tmp.path()).empty());
}

TEST(Manifest, SaveReportsAMissingRootAndLeavesNothingBehind) {
    TempDir tmp;
    // A missing root is an error; save_manifest does not create it, as the next check confirms.
    EXPECT_FALSE(
        save_manifest(tmp / "gone", {{"a", ManifestEntry{1, 2, std::nullopt}}}).has_value());
    EXPECT_FALSE(fs::exists(tmp / "gone"));
    // A root that is a file.
    write_file(tmp / "file", "x");
    // Nothing can be created below a regular file, so even an empty manifest must report the
    // failure.
    EXPECT_FALSE(save_manifest(tmp / "file", {}).has_value());
}

TEST(Manifest, SaveReplacesThePreviousManifestWhole) {
    TempDir tmp;
    ASSERT_TRUE(save_manifest(tmp.path(), {{"old", ManifestEntry{1, 1, HASH}}}).has_value());
    // The second save does not merge with the first: afterwards only new is there, and old is
    // gone.
    ASSERT_TRUE(
        save_manifest(tmp.path(), {{"new", ManifestEntry{2, 2, std::nullopt}}}).has_value());
    const Manifest m = load_manifest(tmp.path());
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.contains("new"));
    // No temporary files stay beside it.
    std::size_t files = 0;
    // Counts everything in the folder whatever its name, so a leftover of either save would raise
    // the number above 1.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(ManifestHelpers, KeysAndHashRules) {
    // A path in valid UTF-8 is its own key; in the next one the invalid byte FF is replaced by
    // U+FFFD.
    EXPECT_EQ(fv::engine::manifest_key("d/a.txt"), "d/a.txt");
    EXPECT_EQ(fv::engine::manifest_key("d/\xFF.txt"), "d/\xEF\xBF\xBD.txt");
    EXPECT_TRUE(fv::engine::manifest_may_hash(true, "d/a.txt"));
    EXPECT_FALSE(
        fv::engine::manifest_may_hash(false, "d/a.txt"));  // compressed: nothing at the plain path
    // The key for this path holds U+FFFD where the name has the byte FF, so it no longer spells
    // the real path and no hash may be recorded under it.
    EXPECT_FALSE(fv::engine::manifest_may_hash(true, "d/\xFF.txt"));
}
