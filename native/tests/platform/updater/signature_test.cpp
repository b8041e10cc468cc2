/*
 * Checks the updater's signature verifier against files made by the real minisign tool. SigningKey
 * supplies two key pairs for the suite: the verifier is given the public half of one, and the
 * other stands for a stranger. The text helpers take a signature file apart into lines, change one
 * part and put it together again, so a refusal can be traced to a known change. Refusals are
 * compared by their error text, which ties a case to the check that caught it.
 */
#include "platform/updater/minisign.hpp"
#include "signing_key.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace fv::platform::updater {
namespace {

using test::base64_decode;
using test::base64_encode;
using test::SignatureForm;
using test::SigningKey;

// A view, not a copy: the text must outlive the span. The size comes from the string_view, so the
// NUL inside `package` does not cut it short.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// A final newline ends the last line and adds no empty one: "a\nb\n" and "a\nb" both give two
// lines, while "a\n\nb" gives three. Empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Puts the ending after the last line too, so join(lines_of(text)) gives back a text that ends in
// a newline unchanged.
std::string join(const std::vector<std::string>& lines, std::string_view ending = "\n") {
    std::string out;
    for (const auto& line : lines) out += line + std::string(ending);
    return out;
}

// Rewrites the decoded signature line (algorithm, key id, signature) in place.
std::string edit_signature_line(const std::string& signature,
                                const std::function<void(std::string&)>& edit) {
    auto lines = lines_of(signature);
    std::string raw = base64_decode(lines.at(1));
    edit(raw);
    lines[1] = base64_encode(raw);
    return join(lines);
}

class Signatures : public ::testing::Test {
protected:
    // Each SigningKey runs the minisign tool, so the two pairs are made once and shared by the
    // tests, which must leave them as they are.
    static void SetUpTestSuite() {
        key = new SigningKey();
        other = new SigningKey();
    }
    static void TearDownTestSuite() {
        delete key;
        delete other;
    }
    MinisignPublicKey public_key() const {
        auto parsed = decode_public_key(key->public_key_base64());
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a
        // result cannot do.
        EXPECT_TRUE(parsed) << parsed.error().message;
        return *parsed;
    }

    static inline SigningKey* key = nullptr;
    static inline SigningKey* other = nullptr;
    // Binary content: the explicit length of 25 keeps the bytes after the embedded NUL, which a
    // plain C string would drop. The first literal stands apart because the E of ELF would
    // otherwise be read as a further hex digit of \x7f.
    const std::string package = std::string(
        "\x7f"
        "ELF program bytes\0\xff tail",
        25);
};

TEST_F(Signatures, ReadsTheKeyFileAndItsBase64Form) {
    auto from_file = parse_public_key(key->public_key_file());
    ASSERT_TRUE(from_file) << from_file.error().message;
    auto from_base64 = decode_public_key(key->public_key_base64());
    ASSERT_TRUE(from_base64) << from_base64.error().message;
    EXPECT_EQ(from_file->key, from_base64->key);
    // The comment line minisign writes names the same key id (as a number:
    // minisign drops leading zeros, key_id_text keeps all 16 digits).
    const std::string& file = key->public_key_file();
    const std::string marker = "public key ";
    const auto at = file.find(marker);
    ASSERT_NE(at, std::string::npos) << file;
    const auto named = std::stoull(file.substr(at + marker.size()), nullptr, 16);
    EXPECT_EQ(std::stoull(key_id_text(from_file->key_id), nullptr, 16), named) << file;
}

TEST_F(Signatures, RefusesKeysThatAreNotMinisignEd25519Keys) {
    const std::string key_line = lines_of(key->public_key_file()).at(1);
    std::string raw = base64_decode(key_line);
    std::string other_algorithm = raw;
    other_algorithm[1] = 'D';
    struct Case {
        const char* name;
        std::string base64;
    };
    // The decoded key line is 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The
    // short key keeps 40 of them, so its base64 is still valid and its length gives it away.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not base64", "not base64 at all!"},
        {"three lines", base64_encode(key->public_key_file() + "extra\n")},
        {"comment line without its prefix", base64_encode("comment\n" + key_line + "\n")},
        {"short key", base64_encode("untrusted comment: k\n" + base64_encode(raw.substr(0, 40)))},
        {"another algorithm",
         base64_encode("untrusted comment: k\n" + base64_encode(other_algorithm) + "\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = decode_public_key(c.base64);
        ASSERT_FALSE(parsed);
        // rfind with position 0 can match only at the start, so 0 means the message begins with
        // this prefix and npos that it does not.
        EXPECT_EQ(parsed.error().message.rfind("Invalid update public key: ", 0), 0u)
            << parsed.error().message;
    }
}

TEST_F(Signatures, AcceptsBothFormsMadeByMinisign) {
    for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
        SCOPED_TRACE(form == SignatureForm::Prehashed ? "prehashed" : "legacy");
        const std::string signature = key->sign(package, form);
        EXPECT_TRUE(verify_signature(public_key(), bytes_of(package), signature));
        // Line endings of another system and a missing final newline are fine.
        auto lines = lines_of(signature);
        EXPECT_TRUE(verify_signature(public_key(), bytes_of(package), join(lines, "\r\n")));
        std::string unterminated = join(lines);
        unterminated.pop_back();
        EXPECT_TRUE(verify_signature(public_key(), bytes_of(package), unterminated));
    }
}

TEST_F(Signatures, EveryTamperedCaseIsRefusedWithItsReason) {
    const std::string good = key->sign(package);
    const std::string good_legacy = key->sign(package, SignatureForm::Legacy);
    std::string flipped = package;
    // Byte 7 is the o of "program"; flipping its lowest bit makes it n (0x6f to 0x6e), so the
    // length stays the same.
    flipped[7] = static_cast<char>(flipped[7] ^ 0x01);
    const std::string truncated = package.substr(0, package.size() - 1);

    auto lines = lines_of(good);
    // Works on a copy of the lines, so `lines` stays intact for the other cases. Index 0 is the
    // untrusted comment, 1 the signature, 2 the trusted comment, 3 the global signature.
    auto with_line = [&](std::size_t index, std::string text) {
        auto copy = lines;
        copy.at(index) = std::move(text);
        return join(copy);
    };
    const std::string other_id = base64_decode(lines_of(other->sign(package)).at(1)).substr(2, 8);
    const std::string own_id = base64_decode(lines[1]).substr(2, 8);

    struct Case {
        const char* name;
        std::string content;
        std::string signature;
        const char* error;  // the start of the expected text
    };
    // The key id is not covered by the signature, so swapping it tests two separate checks: a
    // foreign signature under our id passes the id comparison and fails on the package, while our
    // own valid signature under a foreign id is refused by the id alone. The global signature
    // covers the 64 signature bytes and the trusted comment, which is why the one from the legacy
    // file does not fit here although both files have the same comment. A full signature line is
    // 100 characters for 74 bytes; cut to 96 it still decodes, to 72.
    const std::vector<Case> cases = {
        {"one byte changed", flipped, good, "The update package does not match its signature"},
        {"one byte changed, legacy form", flipped, good_legacy,
         "The update package does not match its signature"},
        {"truncated package", truncated, good, "The update package does not match its signature"},
        {"empty package", "", good, "The update package does not match its signature"},
        {"signed with another key", package, other->sign(package),
         "The update was signed with another key (key id "},
        {"another key's signature under our key id", package,
         edit_signature_line(other->sign(package),
                             [&](std::string& raw) { raw.replace(2, 8, own_id); }),
         "The update package does not match its signature"},
        {"our signature under another key id", package,
         edit_signature_line(good, [&](std::string& raw) { raw.replace(2, 8, other_id); }),
         "The update was signed with another key"},
        {"forged trusted comment", package,
         with_line(2, "trusted comment: timestamp:1900000000\tfile:ferrovane"),
         "The update signature's trusted comment does not match its signature"},
        {"trusted comment emptied", package, with_line(2, "trusted comment: "),
         "The update signature's trusted comment does not match its signature"},
        {"zeroed global signature", package, with_line(3, base64_encode(std::string(64, '\0'))),
         "The update signature's trusted comment does not match its signature"},
        {"legacy comment signature from the prehashed one", package,
         with_line(3, lines_of(good_legacy).at(3)),
         "The update signature's trusted comment does not match its signature"},
        {"unknown algorithm", package,
         edit_signature_line(good, [](std::string& raw) { raw[1] = 'x'; }),
         "The update signature uses an unsupported algorithm"},
        {"prehashed marker on a legacy signature", package,
         edit_signature_line(good_legacy, [](std::string& raw) { raw[1] = 'D'; }),
         "The update package does not match its signature"},
        {"empty signature", package, "", "The update has no signature"},
        {"no trusted comment", package, join({lines[0], lines[1]}),
         "The update signature is malformed: expected four lines"},
        {"trusted comment without its prefix", package, with_line(2, "timestamp:1700000000"),
         "The update signature is malformed: the third line is not a trusted comment"},
        {"no untrusted comment", package, with_line(0, "comment: x"),
         "The update signature is malformed: the first line is not an untrusted comment"},
        {"signature line cut short", package, with_line(1, lines[1].substr(0, 96)),
         "The update signature is malformed: the signature line is not a minisign signature"},
        {"signature line not base64", package, with_line(1, std::string(100, '*')),
         "The update signature is malformed: the signature line is not a minisign signature"},
        {"global signature not base64", package, with_line(3, "@@"),
         "The update signature is malformed: the trusted comment's signature is not valid base64"},
        {"a fifth line", package, good + "more\n",
         "The update signature is malformed: expected four lines"},
        {"the public key in place of a signature", package, key->public_key_file(),
         "The update signature is malformed: expected four lines"},
        {"huge", package, std::string(20000, 'a'),
         "The update signature is malformed: it is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_signature(public_key(), bytes_of(c.content), c.signature);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message.rfind(c.error, 0), 0u) << verified.error().message;
    }
    // The untouched pair still verifies: the cases above changed copies only.
    EXPECT_TRUE(verify_signature(public_key(), bytes_of(package), good));
}

TEST_F(Signatures, NamesBothKeyIdsWhenTheKeyDiffers) {
    auto other_key = decode_public_key(other->public_key_base64());
    ASSERT_TRUE(other_key);
    auto verified = verify_signature(public_key(), bytes_of(package), other->sign(package));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "The update was signed with another key (key id " +
                                            key_id_text(other_key->key_id) + ", expected " +
                                            key_id_text(public_key().key_id) + ")");
}

TEST_F(Signatures, AZeroKeyVerifiesNothing) {
    MinisignPublicKey zero = public_key();
    // Only the key bytes change; the key id stays the one in the signature, so the id comparison
    // lets it through and the refusal has to come from another check.
    zero.key.fill(0);
    EXPECT_FALSE(verify_signature(zero, bytes_of(package), key->sign(package)));
}

}  // namespace
}  // namespace fv::platform::updater
