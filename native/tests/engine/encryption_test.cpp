/*
 * Checks the encrypted file form and the password hashes against a second implementation in
 * Python, each side reading what the other wrote. Files up to SINGLE_MESSAGE_LIMIT are one
 * authenticated message after the header; larger ones are records, each with a 4-byte length in
 * front. The damaged-input tests build or bend such files byte by byte, and expect an error, no
 * output and no temporary file. Subclasses of FileOps make writes fail, count reads or ask for a
 * stop in the middle of the work.
 */
#include "engine/encryption.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stop_token>

#include "support/faulty_ops.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::test::count_temp_files;
using fv::test::FaultyOps;
using fv::test::read_file;
using fv::test::run_command;
using fv::test::shell_quote;
using fv::test::TempDir;
using fv::test::write_file;

// Runs the independent Python implementation of the format.
fv::test::ProcessOutput oracle(const std::string& args) {
    // Without FV_SOURCE_DIR the script is looked for below the current folder. `args` goes to a
    // shell as it is, so callers quote what they put in.
    const char* root = std::getenv("FV_SOURCE_DIR");
    std::string script = std::string(root ? root : ".") + "/native/tests/engine/frvn_oracle.py";
    return run_command("/usr/bin/python3 " + shell_quote(script) + " " + args);
}

std::string q(const fs::path& p) {
    return shell_quote(p.string());
}

// A fixed pseudo-random sequence: the same size always gives the same bytes. Each byte comes from
// bits 23 to 30 of x, because the low bits of such a generator repeat after short cycles. Unsigned
// overflow wraps, as the sequence needs.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 7;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return s;
}

// The first byte is the lowest: 10 00 10 00 in hex is 0x00100010, or 1,048,592. The cast to
// unsigned char stops a byte of 0x80 or more from spreading its sign over the higher bits. Four
// bytes must be there from `at` on.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(
                 static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]))
             << (8 * i);
    return v;
}

TEST(EncryptedFormat, RoundTripsWithTheIndependentImplementation) {
    // 0 bytes, one message, and the two sides of the single-message limit.
    const std::size_t sizes[] = {0, 1000, SINGLE_MESSAGE_LIMIT, SINGLE_MESSAGE_LIMIT + 1};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string content = patterned(size);
        write_file(dir / "plain", content);

        // The password is not plain ASCII, so the keys match only if both sides feed the same
        // bytes to the derivation.
        ASSERT_TRUE(encrypt_file({}, dir / "plain", dir / "ours.enc", "pässwörd").has_value());
        ASSERT_EQ(
            oracle("decrypt 'pässwörd' " + q(dir / "ours.enc") + " " + q(dir / "back")).exit_code,
            0);
        EXPECT_TRUE(read_file(dir / "back") == content);

        ASSERT_EQ(oracle("encrypt 'pässwörd' " + q(dir / "plain") + " " + q(dir / "theirs.enc"))
                      .exit_code,
                  0);
        auto decrypted = decrypt_file({}, dir / "theirs.enc", dir / "out" / "plain", "pässwörd");
        ASSERT_TRUE(decrypted.has_value()) << decrypted.error().message;
        EXPECT_TRUE(read_file(dir / "out" / "plain") == content);

        const std::string ours = read_file(dir / "ours.enc");
        EXPECT_EQ(ours.substr(0, 5), std::string("FRVN\x01"));
        if (size <= SINGLE_MESSAGE_LIMIT) {
            // One 16-byte tag is all that encryption adds besides the header, so an empty source
            // gives a file of header and tag.
            EXPECT_EQ(ours.size(), ENCRYPTED_HEADER_SIZE + size + 16);
        } else {
            // Full reads: 50 records of 1 MiB and one of 1 byte.
            std::size_t at = ENCRYPTED_HEADER_SIZE, records = 0;
            // Walks from length to length. Each length counts the tag: 1,048,576 + 16 = 1,048,592
            // for a full record and 1 + 16 = 17 for the last. Ending exactly at the file's size
            // shows that nothing follows the last record.
            while (at < ours.size()) {
                std::uint32_t length = le32(ours, at);
                EXPECT_EQ(length, records < 50 ? 1'048'592u : 17u);
                at += 4 + length;
                ++records;
            }
            EXPECT_EQ(at, ours.size());
            EXPECT_EQ(records, 51u);
        }
    }
}

TEST(EncryptedFormat, EachFileGetsItsOwnSaltAndNonce) {
    TempDir dir;
    write_file(dir / "plain", "same text");
    ASSERT_TRUE(encrypt_file({}, dir / "plain", dir / "one.enc", "pw").has_value());
    ASSERT_TRUE(encrypt_file({}, dir / "plain", dir / "two.enc", "pw").has_value());
    // Text and password are equal, so only fresh salt and nonce bytes can make the files differ.
    EXPECT_NE(read_file(dir / "one.enc"), read_file(dir / "two.enc"));
    for (const char* name : {"one.enc", "two.enc"}) {
        ASSERT_TRUE(decrypt_file({}, dir / name, dir / "out", "pw").has_value());
        EXPECT_EQ(read_file(dir / "out"), "same text");
    }
}

TEST(EncryptedFormat, OutputNameGetsEncSuffixUnlessItHasOne) {
    EXPECT_EQ(encrypted_output_path("d/x.enc"), fs::path("d/x.enc"));
    EXPECT_EQ(encrypted_output_path("d/x.ENC"), fs::path("d/x.ENC.enc"));
    EXPECT_EQ(encrypted_output_path("d/x.txt.zst"), fs::path("d/x.txt.zst.enc"));
    EXPECT_EQ(encrypted_output_path("d/a.txt"), fs::path("d/a.txt.enc"));
}

TEST(EncryptedFormat, NonceIsA96BitLittleEndianCounter) {
    // Twelve bytes, lowest first, wrapping round to zero after the highest value. FF FF plus 1
    // carries into the third byte: 65,535 + 1 = 65,536. In the last case 2^56 is added to 255
    // times 2^56, which makes 2^64, so the carry has to pass from the lowest 8 bytes into the
    // ninth.
    Nonce ff{};
    ff.fill(0xFF);
    EXPECT_EQ(increment_nonce(ff, 1), Nonce{});
    EXPECT_EQ(increment_nonce(ff, 0), ff);
    Nonce base{0xFF, 0xFF};
    Nonce expected{0x00, 0x00, 0x01};
    EXPECT_EQ(increment_nonce(base, 1), expected);
    Nonce big{};
    big[7] = 0xFF;
    Nonce big_expected{};
    big_expected[8] = 0x01;
    EXPECT_EQ(increment_nonce(big, std::uint64_t{1} << 56), big_expected);
}

// Builds a file from a header and a body for the damaged-input cases.
std::string frvn(std::uint8_t version, const std::string& body) {
    // 28 bytes take the place of salt and nonce, which brings the header to 4 + 1 + 28 = 33 bytes.
    return std::string("FRVN") + static_cast<char>(version) + std::string(28, 'h') + body;
}

TEST(DecryptFile, RefusesDamagedOrForeignInputWithoutWritingOutput) {
    TempDir dir;
    write_file(dir / "plain", patterned(3000));
    ASSERT_TRUE(encrypt_file({}, dir / "plain", dir / "good.enc", "pw").has_value());
    std::string good = read_file(dir / "good.enc");
    std::string tampered = good;
    tampered[100] = static_cast<char>(tampered[100] ^ 1);

    std::string two_records;  // two length-prefixed records of 20 bytes
    // The string needs its explicit length of 4, as the literal would otherwise end at the first
    // zero byte. Hex 14 is 20, enough for a tag and 4 bytes of content.
    for (int i = 0; i < 2; ++i) two_records += std::string("\x14\0\0\0", 4) + std::string(20, 'c');

    struct Case {
        const char* name;
        std::string content;
        std::string password;
        std::string expected;  // whole message, or a prefix ending in ": "
    };
    // From "too small" on, each case gets one check further than the one before: 5 + 27 = 32 bytes
    // is one short of a header, "ab" is shorter than a length field, and hex 40 announces 64 bytes
    // where "short" has 5.
    const Case cases[] = {
        {"wrong password", good, "wrong", ""},
        {"tampered ciphertext", tampered, "pw", ""},
        {"too small", std::string("FRVN\x01", 5) + std::string(27, 'x'), "pw",
         "Encrypted file is too small to contain a valid header"},
        {"bad magic", std::string(40, 'x'), "pw", "Invalid file: missing FRVN magic bytes"},
        {"version 2", frvn(2, "body"), "pw",
         "Unsupported encryption format version: 2 (expected 1)"},
        {"header only", frvn(1, ""), "pw", "Encrypted file has no data after its header"},
        {"bytes too few for a record length", frvn(1, "ab"), "pw",
         "Truncated chunk length in encrypted file"},
        {"record longer than the file", frvn(1, std::string("\x40\0\0\0", 4) + "short"), "pw",
         "Truncated chunk data at chunk 0 (expected 64 bytes, 5 available)"},
        {"record that does not authenticate", frvn(1, two_records), "pw",
         "Decryption failed on chunk 0 (wrong password or corrupted data): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.enc", c.content);
        fs::create_directories(dir / "out");
        auto result = decrypt_file({}, dir / "in.enc", dir / "out" / "plain", c.password);
        ASSERT_FALSE(result.has_value());
        if (c.expected.empty()) {
            // A single message that fails is then read as records: either
            // message names chunk 0.
            EXPECT_NE(result.error().message.find("at chunk 0"), std::string::npos)
                << result.error().message;
        } else if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
        } else {
            EXPECT_EQ(result.error().message, c.expected);
        }
        EXPECT_FALSE(fs::exists(dir / "out" / "plain"));
        EXPECT_EQ(count_temp_files(dir / "out"), 0);
    }
}

// The chunked form as the writer makes it for a large source, here from a
// small one: records of 1 MiB and a shorter last one.
std::string chunked_file(const fs::path& folder, const std::string& content,
                         const std::string& password) {
    write_file(folder / "chunk-source", content);
    UniqueFd in(::open((folder / "chunk-source").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(
        ::open((folder / "chunked.enc").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The size passed is what selects the records, so a source of a few MiB is declared as one
    // byte above the limit. The records themselves follow what is read: 3 MiB and 5000 bytes give
    // three full ones and one of 5000 bytes.
    auto written = detail::write_encrypted({}, system_file_ops(), in.get(),
                                           SINGLE_MESSAGE_LIMIT + 1, out.get(), password);
    EXPECT_TRUE(written.has_value()) << written.error().message;
    return read_file(folder / "chunked.enc");
}

// Counts the reads of the files it opened and asks for a stop at a chosen one.
class CountingOps : public FileOps {
public:
    std::size_t reads = 0;
    std::size_t stop_at = 0;  // 0: never
    std::stop_source stop;

    ssize_t read(int fd, void* buffer, std::size_t count) override {
        // Counted from 1, so a stop_at of 0 never matches. The read itself still goes through; it
        // is for the decryption to notice the stop before going on.
        if (++reads == stop_at) stop.request_stop();
        return FileOps::read(fd, buffer, count);
    }
};

TEST(DecryptFile, HostileInputEndsInBoundedWorkAndStopsWhenAsked) {
    TempDir dir;
    const std::size_t record = 4 + ENCRYPTION_CHUNK_SIZE + 16;
    const std::string chunked =
        chunked_file(dir.path(), patterned(3 * ENCRYPTION_CHUNK_SIZE + 5000), "pw");
    ASSERT_EQ(chunked.size(), ENCRYPTED_HEADER_SIZE + 3 * record + 4 + 5000 + 16);

    std::string tampered = chunked;
    // Records count from 0, so this is where the third begins. 100 bytes on is inside its
    // ciphertext; the file cut there has 100 - 4 = 96 bytes left after the length, as the message
    // below says.
    const std::size_t record_2 = ENCRYPTED_HEADER_SIZE + 2 * record;
    tampered[record_2 + 100] = static_cast<char>(tampered[record_2 + 100] ^ 1);
    std::string zero_length = chunked;  // record 1 says it holds nothing
    std::memset(zero_length.data() + ENCRYPTED_HEADER_SIZE + record, 0, 4);

    struct Case {
        const char* name;
        std::string content;
        std::string expected;  // whole message, or a prefix ending in ": "
    };
    const Case cases[] = {
        // Read as records, zeros are empty records without end.
        {"zero body", frvn(1, std::string(4 * ENCRYPTION_CHUNK_SIZE, '\0')),
         "Decryption failed on chunk 0 (wrong password or corrupted data): "},
        {"truncated inside a record", chunked.substr(0, record_2 + 100),
         "Truncated chunk data at chunk 2 (expected 1048592 bytes, 96 available)"},
        {"tampered record", tampered,
         "Decryption failed on chunk 2 (wrong password or corrupted data): "},
        {"record length zeroed", zero_length,
         "Decryption failed on chunk 1 (wrong password or corrupted data): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.enc", c.content);
        CountingOps whole;
        auto result = decrypt_file({}, dir / "in.enc", dir / "out", "pw", whole);
        ASSERT_FALSE(result.has_value());
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
        } else {
            EXPECT_EQ(result.error().message, c.expected);
        }
        EXPECT_FALSE(fs::exists(dir / "out"));
        // A few passes over a few MiB: reads of whole records and pieces.
        EXPECT_LT(whole.reads, 64u);

        // A stop in the middle of the work ends it at the next record or piece.
        CountingOps stopped;
        // The + 1 keeps it from being 0, which would mean no stop. With 10 reads in the first pass
        // the stop comes at the 6th, and at most 8 are allowed in all.
        stopped.stop_at = whole.reads / 2 + 1;
        result = decrypt_file(stopped.stop.get_token(), dir / "in.enc", dir / "out", "pw", stopped);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ErrorKind::Cancelled) << result.error().message;
        EXPECT_LE(stopped.reads, stopped.stop_at + 2);
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(count_temp_files(dir.path()), 0);
    }
}

// The chunked form has no end marker, but the writer chunks only sources
// above the single-message limit: records that hold no more than that are
// what is left of a file cut between two records. (The whole file, one byte
// above the limit, decrypts: see the round trip.)
TEST(DecryptFile, RefusesChunkedRecordsTooFewToBeAWholeFile) {
    TempDir dir;
    write_file(dir / "plain", patterned(SINGLE_MESSAGE_LIMIT + 1));
    ASSERT_TRUE(encrypt_file({}, dir / "plain", dir / "whole.enc", "pw").has_value());
    const std::string whole = read_file(dir / "whole.enc");
    const std::size_t record = 4 + ENCRYPTION_CHUNK_SIZE + 16;
    ASSERT_EQ(whole.size(), ENCRYPTED_HEADER_SIZE + 50 * record + 4 + 1 + 16);  // 51 records

    struct Case {
        const char* name;
        std::size_t size;
        std::string expected;  // a prefix ending in ": "
    };
    // Both cuts fall between records, so each record left is intact and only their total gives the
    // loss away: 50 MiB is still within the limit, and the writer would have stored it as one
    // message. The error names the chunk that should have followed, 50 after chunks 0 to 49.
    const Case cases[] = {
        {"cut after 50 records, holding exactly the limit", ENCRYPTED_HEADER_SIZE + 50 * record,
         "Decryption failed on chunk 50 (wrong password or corrupted data): "},
        {"cut after 30 records", ENCRYPTED_HEADER_SIZE + 30 * record,
         "Decryption failed on chunk 30 (wrong password or corrupted data): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.enc", whole.substr(0, c.size));
        auto result = decrypt_file({}, dir / "in.enc", dir / "out", "pw");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(count_temp_files(dir.path()), 0);
    }
}

TEST(DecryptFile, FailedWriteKeepsExistingOutput) {
    TempDir dir;
    write_file(dir / "plain", patterned(5000));
    ASSERT_TRUE(encrypt_file({}, dir / "plain", dir / "in.enc", "pw").has_value());
    // The output may be replaced only by a complete file, so after a failed write the older one is
    // still there, with no temporary file beside it.
    write_file(dir / "out", "existing");
    FaultyOps ops;
    ops.fail_writes = true;
    auto result = decrypt_file({}, dir / "in.enc", dir / "out", "pw", ops);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to write decrypted file: No space left on device");
    EXPECT_EQ(read_file(dir / "out"), "existing");
    EXPECT_EQ(count_temp_files(dir.path()), 0);
}

TEST(EncryptFile, ReportsMissingSourceAndFailedWrites) {
    TempDir dir;
    auto missing = encrypt_file({}, dir / "nope", dir / "x.enc", "pw");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "Failed to read source file metadata: No such file or directory");

    write_file(dir / "plain", "abc");
    write_file(dir / "x.enc", "previous");
    FaultyOps ops;
    ops.fail_writes = true;
    auto failed = encrypt_file({}, dir / "plain", dir / "x.enc", "pw", ops);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Write error: No space left on device");
    EXPECT_EQ(read_file(dir / "x.enc"), "previous");
    EXPECT_EQ(count_temp_files(dir.path()), 0);
}

TEST(PasswordHash, MatchesTheIndependentImplementation) {
    const std::string ours = hash_password("correct horse").value();
    EXPECT_TRUE(ours.starts_with("$argon2id$v=19$m=65536,t=3,p=1$")) << ours;
    // 22 characters of salt, 43 of hash, unpadded base64.
    EXPECT_EQ(ours.size(), std::string("$argon2id$v=19$m=65536,t=3,p=1$").size() + 22 + 1 + 43);
    // A fresh salt in each call makes two hashes of one password differ, so a check must go
    // through verify_password and not compare texts.
    EXPECT_NE(ours, hash_password("correct horse").value());
    EXPECT_TRUE(verify_password("correct horse", ours));
    EXPECT_FALSE(verify_password("wrong horse", ours));
    // The script exits with 0 for a match and 1 for a mismatch. The hash is full of "$", which the
    // shell would expand if it were not quoted.
    EXPECT_EQ(oracle("verify 'correct horse' " + shell_quote(ours)).exit_code, 0);
    EXPECT_EQ(oracle("verify 'wrong horse' " + shell_quote(ours)).exit_code, 1);

    auto theirs = oracle("hash 'correct horse'");
    ASSERT_EQ(theirs.exit_code, 0);
    std::string phc = theirs.out.substr(0, theirs.out.find('\n'));
    EXPECT_TRUE(verify_password("correct horse", phc)) << phc;
    EXPECT_FALSE(verify_password("correct horsE", phc));
}

TEST(PasswordHash, RefusesUnparsableAndOversizedHashes) {
    const std::string salt_and_hash =
        "$c29tZXNhbHRzb21lc2FsdA$ZGVhZGJlZWZkZWFkYmVlZmRlYWRiZWVmZGVhZGJlZWY";
    const std::string cases[] = {
        "",
        "not a hash",
        "$argon2id$v=19$m=65536,t=3$" + salt_and_hash.substr(1),
        "$scrypt$ln=16,r=8,p=1" + salt_and_hash,
        "$argon2id$v=19$m=4194304,t=3,p=1" + salt_and_hash,  // 4 GiB of memory
        "$argon2id$v=19$m=65536,t=1000000,p=1" + salt_and_hash,
        "$argon2id$v=19$m=65536,t=3,p=255" + salt_and_hash,
    };
    // Each of these yields false and not an error. The costs are read from the hash itself, and
    // memory is counted in KiB, so 4,194,304 asks for 4 GiB; such values are refused like text
    // that does not parse.
    for (const auto& hash : cases) {
        SCOPED_TRACE(hash);
        EXPECT_FALSE(verify_password("pw", hash));
    }
}

}  // namespace
}  // namespace fv::engine
