/*
 * Compares the packed page files with the source folder: same names, same bytes after decoding,
 * and script hashes computed afresh with OpenSSL. Other tests follow a request from path to key to
 * content, since asset_key_for_path feeds load_asset, and check that the document policy carries
 * the script hashes. FV_SOURCE_DIR must name the source tree, or the tests must run from its root.
 */
#include "platform/assets.hpp"
#include "platform/app_config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace fv::platform;

namespace {

fs::path page_dir() {
    const char* source = std::getenv("FV_SOURCE_DIR");
    return fs::path(source ? source : ".") / "src";
}

// A SHA-256 digest of 32 bytes becomes 44 base64 characters. EVP_EncodeBlock also writes a
// terminating NUL that its return value leaves out, so the buffer must hold at least 45 bytes
// before it is cut to length.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string b64(64, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                        static_cast<int>(size));
    b64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + b64 + "'";
}

}  // namespace

TEST(AssetTable, HoldsEveryPageFileSortedAndDecodesEachToItsBytes) {
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(page_dir())) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/";
        // The generic form uses forward slashes on every platform, so js/api.js below the folder
        // becomes the key /js/api.js.
        key += fs::relative(entry.path(), page_dir()).generic_string();
        on_disk.insert(std::move(key));
    }
    std::set<std::string> packed;
    std::string previous;
    for (const auto& asset : packed_assets()) {
        // Strictly less also rejects a duplicate key, and the empty starting value rejects an
        // empty first key.
        EXPECT_LT(previous, asset.key) << "table must be sorted for lookup";
        previous = std::string(asset.key);
        packed.insert(std::string(asset.key));
    }
    // Equality works both ways: a page file that was not packed fails, and so does an entry whose
    // file is gone.
    EXPECT_EQ(packed, on_disk);
    EXPECT_TRUE(packed.contains("/index.html"));
    EXPECT_TRUE(packed.contains("/fonts/OFL.txt"));

    for (const auto& key : packed) {
        SCOPED_TRACE(key);
        auto asset = load_asset(key);
        ASSERT_TRUE(asset.has_value());
        // The leading slash must go, because joining a path with an absolute one would discard
        // page_dir().
        EXPECT_EQ(fv::test::read_file(page_dir() / key.substr(1)),
                  std::string(asset->bytes.begin(), asset->bytes.end()));
    }
}

TEST(AssetTable, ScriptHashesAreTheSha256OfEachDecodedScript) {
    std::vector<std::string> expected;
    for (const auto& asset : packed_assets()) {
        if (asset.key.ends_with(".js"))
            expected.push_back(sha256_source(load_asset(asset.key)->bytes));
    }
    // Without this, two empty lists would compare equal and the test would prove nothing.
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> actual(script_hash_sources().begin(), script_hash_sources().end());
    EXPECT_EQ(actual, expected);
}

TEST(AssetTable, ContentTypesFollowTheFileKind) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/styles.css", "text/css"},
        {"/main.js", "text/javascript"},
        {"/js/screens/detail.js", "text/javascript"},
        {"/fonts/OFL.txt", "text/plain"},
        {"/fonts/archivo.woff2", "application/font-woff"},
        {"/unknown.bin", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(content_type_for_key(key), type);
    }
}

TEST(AssetTable, RequestPathsMapToKeys) {
    // Query and fragment are cut off and %2D decodes to a hyphen. An escape without two hex
    // digits, as in %zz or a final %2, stays as written.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"index.html", "/index.html"},
        {"/js/api.js", "/js/api.js"},
        {"/js/api.js?v=2#top", "/js/api.js"},
        {"/fonts/plex%2Dmono.woff2", "/fonts/plex-mono.woff2"},
        {"/bad%zz", "/bad%zz"},
        {"/trailing%2", "/trailing%2"},
    };
    for (const auto& [path, key] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(asset_key_for_path(path), key);
    }
}

TEST(AssetTable, RootServesTheDocumentAndUnknownPathsNothing) {
    auto root = load_asset(asset_key_for_path("/"));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->key, "/index.html");
    EXPECT_EQ(root->content_type, "text/html");

    // A folder has no entry of its own, dot segments are not resolved, and the lookup is
    // case-sensitive.
    for (const char* path : {"/no-such-file.js", "/js", "/../index.html", "/INDEX.HTML"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(load_asset(asset_key_for_path(path)).has_value());
    }
}

TEST(DocumentPolicy, AddsEveryScriptHashToScriptSrc) {
    EXPECT_EQ(CONTENT_SECURITY_POLICY.size(), 132u);
    const std::string policy = document_policy();
    EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'sha256-"));
    EXPECT_TRUE(
        policy.ends_with("; style-src 'self' 'unsafe-inline'; connect-src ipc: "
                         "http://ipc.localhost; img-src 'self' data:"));
    // Base64 has no semicolon, so the first one after script-src ends that directive. A hash found
    // beyond it would sit in another directive.
    const auto script_src_end = policy.find(';', policy.find("script-src"));
    for (const auto source : script_hash_sources()) {
        SCOPED_TRACE(std::string(source));
        const auto at = policy.find(source);
        ASSERT_NE(at, std::string::npos);
        EXPECT_LT(at, script_src_end);
    }
}
