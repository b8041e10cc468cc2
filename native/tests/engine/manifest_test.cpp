#include "engine/manifest.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using fv::engine::load_manifest;
using fv::engine::Manifest;
using fv::engine::ManifestEntry;
using fv::engine::parse_manifest;
using fv::engine::save_manifest;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

namespace {
const std::string HASH(64, 'a');
}

TEST(Manifest, RoundTripsThroughTheDestinationRoot) {
    TempDir tmp;
    Manifest m;
    m["a.txt"] = ManifestEntry{3, 1700000000, HASH};
    m["dir/b\"q\"\\\n.txt"] = ManifestEntry{0, 0, std::nullopt};
    m["caf\xC3\xA9/\xEF\xBF\xBD.bin"] = ManifestEntry{18446744073709551615ull, 42, std::nullopt};
    ASSERT_TRUE(save_manifest(tmp.path(), m).has_value());

    const std::string text = read_file(tmp / ".backup-manifest.json");
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\\n"), std::string::npos);
    EXPECT_EQ(load_manifest(tmp.path()), m);
}

TEST(Manifest, NewManifestTakesTheDefaultModeOfANewFile) {
    TempDir root;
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
        R"("b":{"size":9,"mtime":9,"blake3":"ff"}})");
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->at("b"), (ManifestEntry{9, 9, "ff"}));  // the later of two equal paths
    EXPECT_EQ(m->at("c"), (ManifestEntry{5, 6, std::nullopt}));
}

TEST(Manifest, DamagedTextLoadsAsEmpty) {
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
        SCOPED_TRACE(text.substr(0, 60));
        TempDir tmp;
        write_file(tmp / ".backup-manifest.json", text);
        EXPECT_TRUE(load_manifest(tmp.path()).empty());
    }
}

// The form this program writes is read by a fast reader; the same text with
// spaces goes through the general JSON reader. Both must agree on every text,
// valid or not.
TEST(Manifest, CompactFormReadsAsTheSpacedForm) {
    const std::vector<std::string> texts = {
        "{}",
        R"({"a":{"size":1,"mtime":2,"blake3":null}})",
        R"({"a/b.txt":{"size":0,"mtime":0,"blake3":"00ff"},"c":{"size":3,"mtime":4,"blake3":null}})",
        R"({"a":{"size":18446744073709551615,"mtime":1,"blake3":null}})",
        R"({"a":{"size":18446744073709551616,"mtime":1,"blake3":null}})",  // past 64 bits
        R"({"a":{"size":01,"mtime":1,"blake3":null}})",                    // leading zero
        R"({"a":{"size":1e3,"mtime":1,"blake3":null}})",
        R"({"a":{"size":1,"mtime":2,"blake3":null},"a":{"size":5,"mtime":6,"blake3":"x"}})",
        R"({"q"\
é":{"size":1,"mtime":2,"blake3":null}})",  // escapes
        "{\"caf\xC3\xA9\":{\"size\":1,\"mtime\":2,\"blake3\":null}}",
        "{\"\xC3\":{\"size\":1,\"mtime\":2,\"blake3\":null}}",   // cut UTF-8
        "{\"a\x01\":{\"size\":1,\"mtime\":2,\"blake3\":null}}",  // control character
        R"({"a":{"size":1,"mtime":2,"blake3":null,"extra":1}})",
        R"({"a":{"size":1,"mtime":2,"blake3":null}} x)",
        R"({"a":{"size":1,"mtime":2,"blake3":null},})",
        R"({"a":{"size":1,"mtime":2,"blake3":nul}})",
        R"({"a":{"size":1,"mtime":2,"blake3":null})",
    };
    auto spaced = [](const std::string& text) {
        std::string out;
        bool in_text = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            out.push_back(text[i]);
            if (text[i] == '\\' && in_text) {
                out.push_back(text[++i]);
                continue;
            }
            if (text[i] == '"') in_text = !in_text;
            if (!in_text && (text[i] == ':' || text[i] == ',' || text[i] == '{')) out += " \n";
        }
        return out;
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto compact = parse_manifest(text);
        const auto general = parse_manifest(spaced(text));
        ASSERT_EQ(compact.has_value(), general.has_value());
        if (compact) {
            EXPECT_EQ(*compact, *general);
        }
    }
    const auto read = parse_manifest(texts[2]);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->at("a/b.txt"), (ManifestEntry{0, 0, "00ff"}));
    EXPECT_EQ(parse_manifest(texts[7])->at("a"), (ManifestEntry{5, 6, "x"}));
}

TEST(Manifest, MissingOrOddManifestLoadsAsEmpty) {
    TempDir tmp;
    EXPECT_TRUE(load_manifest(tmp.path()).empty());
    EXPECT_TRUE(load_manifest(tmp / "no-such-root").empty());
    fs::create_directories(tmp / ".backup-manifest.json");  // a folder in its place
    EXPECT_TRUE(load_manifest(tmp.path()).empty());

    TempDir fifo_root;
    ASSERT_EQ(::mkfifo((fifo_root / ".backup-manifest.json").c_str(), 0600), 0);
    EXPECT_TRUE(load_manifest(fifo_root.path()).empty());  // and does not hang
}

TEST(Manifest, OversizedManifestLoadsAsEmpty) {
    TempDir tmp;
    // A sparse file past the limit: costs no disk space.
    const fs::path path = tmp / ".backup-manifest.json";
    write_file(path, "{}");
    fs::resize_file(path, fv::engine::MAX_MANIFEST_BYTES + 1);
    EXPECT_TRUE(load_manifest(tmp.path()).empty());
}

TEST(Manifest, SaveReportsAMissingRootAndLeavesNothingBehind) {
    TempDir tmp;
    EXPECT_FALSE(
        save_manifest(tmp / "gone", {{"a", ManifestEntry{1, 2, std::nullopt}}}).has_value());
    EXPECT_FALSE(fs::exists(tmp / "gone"));
    // A root that is a file.
    write_file(tmp / "file", "x");
    EXPECT_FALSE(save_manifest(tmp / "file", {}).has_value());
}

TEST(Manifest, SaveReplacesThePreviousManifestWhole) {
    TempDir tmp;
    ASSERT_TRUE(save_manifest(tmp.path(), {{"old", ManifestEntry{1, 1, HASH}}}).has_value());
    ASSERT_TRUE(
        save_manifest(tmp.path(), {{"new", ManifestEntry{2, 2, std::nullopt}}}).has_value());
    const Manifest m = load_manifest(tmp.path());
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.count("new"));
    // No temporary files stay beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(ManifestHelpers, KeysAndHashRules) {
    EXPECT_EQ(fv::engine::manifest_key(fs::path("d/a.txt")), "d/a.txt");
    EXPECT_EQ(fv::engine::manifest_key(fs::path("d/\xFF.txt")), "d/\xEF\xBF\xBD.txt");
    EXPECT_TRUE(fv::engine::manifest_may_hash(true, "d/a.txt"));
    EXPECT_FALSE(
        fv::engine::manifest_may_hash(false, "d/a.txt"));  // compressed: nothing at the plain path
    EXPECT_FALSE(fv::engine::manifest_may_hash(true, "d/\xFF.txt"));
}
