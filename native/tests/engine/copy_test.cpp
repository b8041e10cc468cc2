/*
 * Checks file copying against real files: which files need a copy, what each kind of copy
 * contains, how failures are reported and what is left on disk afterwards. Most tests fill a
 * TempDir, pass CopySettings and a CopyRegistry to copy_one_file, then compare the returned result
 * with the folder. The b3sum and zstd command line tools act as independent judges, so both must
 * be installed. Faults come in through a FileOps subclass: FaultyOps fails chosen calls,
 * ChangingSource alters the source in mid-copy. A registry stands for one run, so copies that
 * should know of each other must share it, and a fresh one starts a new run.
 */
#include "engine/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "engine/encryption.hpp"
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

// The first 64 characters are the 256-bit digest in hex; cutting there drops the newline that
// follows. A failing tool only records a test failure, and the comparison with the short text then
// fails too.
std::string b3sum(const fs::path& path) {
    auto r = run_command("b3sum --no-names " + shell_quote(path.string()));
    EXPECT_EQ(r.exit_code, 0);
    return r.out.substr(0, 64);
}

// Decodes with the zstd tool; also checks the file holds exactly one frame.
std::string zstd_decode(const fs::path& path) {
    // Merging stderr into the output lets the failure message show what zstd complained about. The
    // newline in the searched text matters: without it a count such as 12 would match as well.
    auto list = run_command("zstd -lv " + shell_quote(path.string()) + " 2>&1");
    EXPECT_NE(list.out.find("# Zstandard Frames: 1\n"), std::string::npos) << list.out;
    auto r = run_command("zstd -dc " + shell_quote(path.string()));
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
}

CopySettings compressed() {
    CopySettings s;
    s.compression = true;
    return s;
}

// A template because several tests declare their own local Case; each needs compression,
// encryption and password fields. A null password leaves the setting unset, which keeps
// "encryption on, no password" apart from an empty password.
template <typename Case>
CopySettings settings_of(const Case& c) {
    CopySettings s;
    s.compression = c.compression;
    s.encryption = c.encryption;
    if (c.password) s.password = c.password;
    return s;
}

// Returns the same bytes for the same size on every run, so failures repeat. Blocks of about 4096
// bytes alternate between numbered text lines and noise, and the noise uses the top byte of a
// wrapping 32-bit generator because its low bits repeat in short cycles. Size 0 skips the loop and
// gives an empty string.
std::string mixed_content(std::size_t size) {
    std::string s;
    s.reserve(size);
    std::uint32_t x = 12345;
    while (s.size() < size) {
        x = x * 1664525u + 1013904223u;
        // Half text, half noise: compressible but not trivially.
        if ((s.size() / 4096) % 2 == 0)
            s += "line " + std::to_string(s.size() % 1000) + "\n";
        else
            s += static_cast<char>(x >> 24);
    }
    s.resize(size);
    return s;
}

// Call this after the file is written, since writing sets the time to now. UTIME_OMIT leaves the
// access time alone. A failed ASSERT here returns from this helper only; the calling test goes on.
void set_mtime(const fs::path& path, time_t sec, long nsec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(GetFileMeta, ReadsSizeAndWholeSecondsWithoutHash) {
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    // 0.9 seconds past the whole second tells cutting off from rounding: rounding would give
    // 1'700'000'001.
    set_mtime(dir / "a.txt", 1'700'000'000, 900'000'000);
    auto meta = get_file_meta(dir / "a.txt");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->size, 5u);
    EXPECT_EQ(meta->mtime, 1'700'000'000u);
    EXPECT_FALSE(meta->blake3.has_value());
}

TEST(GetFileMeta, NothingForMissingOrPre1970File) {
    TempDir dir;
    EXPECT_FALSE(get_file_meta(dir / "missing").has_value());
    write_file(dir / "old", "x");
    // Ten seconds before 1970 is a negative time. The expected answer is no metadata at all,
    // rather than a wrapped or zero time.
    set_mtime(dir / "old", -10, 0);
    EXPECT_FALSE(get_file_meta(dir / "old").has_value());
}

TEST(GetFileMeta, FollowsSymbolicLinks) {
    TempDir dir;
    write_file(dir / "target", "123456");
    fs::create_symlink(dir / "target", dir / "link");
    auto meta = get_file_meta(dir / "link");
    ASSERT_TRUE(meta.has_value());
    // Six is the length of the target's contents. The link's own size would be the length of the
    // path it holds, which is longer.
    EXPECT_EQ(meta->size, 6u);
}

// A copy is due when the destination is missing, has another size, or is strictly older than the
// source down to the nanosecond. Contents are not compared: "abc" against a newer "xyz" asks for
// no copy.
TEST(NeedsCopy, DecidesFromSizeAndModificationTime) {
    struct Case {
        const char* name;
        const char* source;
        const char* destination;  // nullptr: no destination file
        time_t source_sec;
        long source_nsec;
        time_t destination_sec;
        long destination_nsec;
        bool expected;
    };
    const Case cases[] = {
        {"missing destination", "abc", nullptr, 100, 0, 0, 0, true},
        {"same size, destination newer", "abc", "xyz", 100, 0, 200, 0, false},
        {"same size, equal times", "abc", "abc", 100, 5, 100, 5, false},
        {"other size, destination newer", "abc", "abcd", 100, 0, 200, 0, true},
        {"touched source", "abc", "abc", 300, 0, 200, 0, true},
        {"source later by one nanosecond", "abc", "abc", 200, 1, 200, 0, true},
        {"source earlier by one nanosecond", "abc", "abc", 200, 0, 200, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "src", c.source);
        // Both times are set explicitly after writing, so the outcome rests on the table and not
        // on how fast the test runs.
        set_mtime(dir / "src", c.source_sec, c.source_nsec);
        if (c.destination) {
            write_file(dir / "dst", c.destination);
            set_mtime(dir / "dst", c.destination_sec, c.destination_nsec);
        }
        EXPECT_EQ(needs_copy(dir / "src", dir / "dst"), c.expected);
    }
}

// A source that cannot be examined must not pass for up to date. The copy that follows is what
// reports the error, as the vanished source test below expects.
TEST(NeedsCopy, AsksForCopyWhenSourceCannotBeRead) {
    TempDir dir;
    write_file(dir / "dst", "abc");
    EXPECT_TRUE(needs_copy(dir / "gone", dir / "dst"));
}

TEST(AlreadyCompressed, FollowsTheExtensionTable) {
    struct Case {
        const char* name;
        bool expected;
    };
    // Case is ignored (PHOTO.JPG, x.WebP) and only the last extension counts: archive.tar.gz goes
    // by .gz, notes.zip.txt by .txt. A name like .zip is a dot file without an extension. In the
    // last entry the hex escape ends at z, which is no hex digit, so the extension is a non-UTF-8
    // byte followed by "zip" and must simply not match.
    const Case cases[] = {
        {"a.txt", false},         {"Makefile", false},    {".bashrc", false}, {"PHOTO.JPG", true},
        {"archive.tar.gz", true}, {"song.flac", true},    {"x.WebP", true},   {".zip", false},
        {"notes.zip.txt", false}, {"bad.\xE9zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_already_compressed(fs::path("dir") / c.name), c.expected);
    }
}

// Suffixes follow the order of the steps, compression before encryption, so a.txt becomes
// a.txt.zst.enc. Two settings quietly fall back to a plain copy under the plain name: compression
// of an already compressed type, and encryption without a password.
TEST(CopyOneFile, WritesEachKindOfCopy) {
    struct Case {
        const char* name;
        const char* file;
        bool compression;
        bool encryption;
        const char* password;  // nullptr: none
        const char* written;   // name of the copy in the destination
        enum { Plain, Zstd, Encrypted, EncryptedZstd } kind;
    };
    const Case cases[] = {
        {"plain", "a.txt", false, false, nullptr, "a.txt", Case::Plain},
        {"compressed", "a.txt", true, false, nullptr, "a.txt.zst", Case::Zstd},
        {"compressed, no extension", "Makefile", true, false, nullptr, "Makefile.zst", Case::Zstd},
        {"compressed, dot file", ".bashrc", true, false, nullptr, ".bashrc.zst", Case::Zstd},
        {"already compressed", "PHOTO.JPG", true, false, nullptr, "PHOTO.JPG", Case::Plain},
        {"encryption without password", "a.txt", false, true, nullptr, "a.txt", Case::Plain},
        {"encrypted", "a.txt", false, true, "pw", "a.txt.enc", Case::Encrypted},
        {"compressed and encrypted", "a.txt", true, true, "pw", "a.txt.zst.enc",
         Case::EncryptedZstd},
    };
    // The extra 17 bytes leave an uneven tail, so a copy that handled only whole blocks would lose
    // them.
    const std::string content = mixed_content(3 * 1024 * 1024 + 17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "src" / c.file, content);
        fs::create_directories(dir / "dst");
        CopyRegistry registry;
        auto result =
            copy_one_file({}, dir / "src" / c.file, dir / "dst" / c.file, settings_of(c), registry);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // The byte count is the size of the source contents for every kind, not the size of the
        // compressed or encrypted file.
        EXPECT_EQ(result->bytes, content.size());
        EXPECT_EQ(result->written_path, dir / "dst" / c.written);
        // Counting every entry catches a leftover temporary file as well as a second copy under
        // another name.
        int files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "dst")) ++files;
        EXPECT_EQ(files, 1) << "only the copy itself stays";
        const fs::path out = dir / "dst" / c.written;
        switch (c.kind) {
            case Case::Plain:
                EXPECT_EQ(read_file(out), content);
                // Only plain copies carry a hash. It describes the file as written, so b3sum can
                // be run on the destination directly.
                ASSERT_TRUE(result->blake3.has_value());
                EXPECT_EQ(*result->blake3, b3sum(out));
                break;
            case Case::Zstd:
                EXPECT_EQ(zstd_decode(out), content);
                EXPECT_FALSE(result->blake3.has_value());
                break;
            case Case::Encrypted:
            case Case::EncryptedZstd: {
                EXPECT_FALSE(result->blake3.has_value());
                // Decryption undoes only the outer layer: for the combined kind the result is
                // still a zstd file and has to go through zstd_decode.
                ASSERT_TRUE(decrypt_file({}, out, dir / "plain", "pw").has_value());
                if (c.kind == Case::Encrypted)
                    EXPECT_EQ(read_file(dir / "plain"), content);
                else
                    EXPECT_EQ(zstd_decode(dir / "plain"), content);
                break;
            }
        }
    }
}

// Empty input must still give a valid frame, not an empty file; zstd_decode checks the frame
// count. 5000 bytes reach past the first 4096 bytes of mixed_content, so text and noise both
// occur.
TEST(CopyOneFile, CompressesSmallAndEmptyFilesToOneFrame) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string content = mixed_content(size);
        write_file(dir / "f.txt", content);
        CopyRegistry registry;
        auto result = copy_one_file({}, dir / "f.txt", dir / "out.txt", compressed(), registry);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->bytes, size);
        EXPECT_EQ(zstd_decode(dir / "out.txt.zst"), content);
    }
}

// The copy gets the source's mode but not its modification time. The source is dated to January
// 1970, so a preserved time would fail the check below, and a copy stamped with the present is
// newer than its source and is not asked for again.
TEST(CopyOneFile, PlainCopyKeepsModeAndTakesTimeOfCopying) {
    TempDir dir;
    write_file(dir / "run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir / "run.sh").c_str(), 0750), 0);
    set_mtime(dir / "run.sh", 1'000'000, 0);
    CopyRegistry registry;
    ASSERT_TRUE(copy_one_file({}, dir / "run.sh", dir / "copy.sh", {}, registry).has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "copy.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_GT(st.st_mtim.tv_sec, 1'000'000);
    EXPECT_FALSE(needs_copy(dir / "run.sh", dir / "copy.sh"));
}

TEST(CopyOneFile, EveryKindOfCopyKeepsTheSourcePermissionBits) {
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression ? "compressed" : "plain");
        TempDir dir;
        write_file(dir / "secret.txt", "private");
        fs::permissions(dir / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
        CopyRegistry registry;
        CopySettings settings;
        settings.compression = compression;
        auto r = copy_one_file({}, dir / "secret.txt", dir / "copy.txt", settings, registry);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // The path comes from the result because the name depends on the setting: copy.txt when
        // plain, copy.txt.zst when compressed.
        EXPECT_EQ(fs::status(r->written_path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Appends to the source after it is opened (on its reads or kernel copies),
// as another program writing the file during the copy would.
class ChangingSource final : public FileOps {
public:
    fs::path source;
    int changes = 0;  // how many copies see the file change

    int open(const char* path, int flags, mode_t mode) override {
        int fd = FileOps::open(path, flags, mode);
        // Opening the source again rearms the change, so a second attempt at the same copy can see
        // the file change once more. Without this reset a retry would always find a quiet file.
        if (fd >= 0 && source == path) {
            m_source_fd = fd;
            m_changed = false;
        }
        return fd;
    }
    ssize_t read(int fd, void* buffer, std::size_t count) override {
        // The append comes before the transfer, when the source is already open but this call has
        // not yet taken its bytes. The kernel copy path does the same, so the test holds whichever
        // way the engine moves the data.
        change(fd);
        return FileOps::read(fd, buffer, count);
    }
    ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count) override {
        change(in_fd);
        return FileOps::copy_file_range(in_fd, out_fd, count);
    }

private:
    // Acts at most once per opening of the source and uses up one of the changes. The temporary
    // stream is closed at the end of its statement, so the added text is in the file before the
    // read goes on. It writes past this class's open, so it does not rearm itself.
    void change(int fd) {
        if (fd != m_source_fd || m_changed || changes == 0) return;
        m_changed = true;
        --changes;
        std::ofstream(source, std::ios::app) << "more";
    }
    int m_source_fd = -1;
    bool m_changed = false;
};

// One further attempt is allowed. With one change the first attempt sees the file grow, and the
// second copies a steady "startmore", 9 bytes. With two changes both attempts are spoilt and the
// copy is refused.
TEST(CopyOneFile, SourceWrittenDuringTheCopyIsCopiedAgainOrRefused) {
    struct Case {
        const char* name;
        bool compression;
        int changes;
        bool copied;
    } cases[] = {
        {"plain, changed once", false, 1, true},
        {"plain, changed twice", false, 2, false},
        {"compressed, changed once", true, 1, true},
        {"compressed, changed twice", true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "log.txt", "start");
        write_file(dir / "copy.txt", "earlier copy");
        ChangingSource ops;
        ops.source = dir / "log.txt";
        ops.changes = c.changes;
        CopyRegistry registry;
        CopySettings settings;
        settings.compression = c.compression;
        auto r = copy_one_file({}, dir / "log.txt", dir / "copy.txt", settings, registry, ops);
        EXPECT_EQ(count_temp_files(dir.path()), 0u);
        if (!c.copied) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, "file changed during copy");
            EXPECT_EQ(r.error().kind, ErrorKind::Other);
            // A refused copy must leave the earlier one as it was and must not leave a compressed
            // file beside it.
            EXPECT_EQ(read_file(dir / "copy.txt"), "earlier copy");
            EXPECT_FALSE(fs::exists(dir / "copy.txt.zst"));
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        if (!c.compression) {
            EXPECT_EQ(read_file(dir / "copy.txt"), "startmore");
            EXPECT_EQ(r->bytes, 9u);
        }
    }
}

TEST(CopyOneFile, ReplacesAnEarlierCopy) {
    TempDir dir;
    write_file(dir / "a", "new contents");
    write_file(dir / "b", "old");
    CopyRegistry registry;
    ASSERT_TRUE(copy_one_file({}, dir / "a", dir / "b", {}, registry).has_value());
    EXPECT_EQ(read_file(dir / "b"), "new contents");
}

TEST(CopyOneFile, VanishedSourceTextDependsOnTheKindOfCopy) {
    struct Case {
        const char* name;
        const char* file;
        bool compression;
        bool encryption;
        const char* password;  // nullptr: none
        std::string prefix;
    };
    // The message prefix follows the requested settings, not the kind of file that would have been
    // written: the second and third cases would end as plain copies, yet carry a prefix that the
    // first lacks. The kind is NotFound throughout.
    const Case cases[] = {
        {"plain", "a.txt", false, false, nullptr, ""},
        {"encryption without password", "a.txt", false, true, nullptr, "Failed to copy file: "},
        {"already compressed", "a.zip", true, false, nullptr, "Failed to copy file: "},
        {"compressed", "a.txt", true, false, nullptr, "Failed to read source file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CopyRegistry registry;
        auto result = copy_one_file({}, dir / c.file, dir / "out", settings_of(c), registry);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.prefix + "No such file or directory");
        EXPECT_EQ(result.error().kind, ErrorKind::NotFound);
    }
}

TEST(CopyOneFile, ClassifiesSourceReadFailuresByErrno) {
    struct Case {
        const char* name;
        int error_number;
        ErrorKind expected;
    };
    // Access, permission and busy errors count as Locked. EIO counts as Io here because the source
    // still exists when the error is classified.
    const Case cases[] = {
        {"access denied", EACCES, ErrorKind::Locked},
        {"not permitted", EPERM, ErrorKind::Locked},
        {"busy", EBUSY, ErrorKind::Locked},
        {"I/O error on a source that is still there", EIO, ErrorKind::Io},
    };
    for (const auto& c : cases) {
        for (bool compression : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compression ? ", compressed" : ", plain"));
            TempDir dir;
            write_file(dir / "src.txt", "data");
            FaultyOps ops;
            // Setting a read fault also makes FaultyOps refuse copy_file_range, so the plain copy
            // has to use read and meets the chosen errno.
            ops.fail_read_of = "src.txt";
            ops.read_errno = c.error_number;
            CopyRegistry registry;
            auto result = copy_one_file({}, dir / "src.txt", dir / "out.txt",
                                        {compression, false, std::nullopt}, registry, ops);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, c.expected);
            EXPECT_EQ(count_temp_files(dir.path()), 0);
        }
    }
}

TEST(CopyOneFile, DestinationFailureKeepsPreviousCopyAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        bool compression;
        bool encryption;
        const char* password;  // nullptr: none
        const char* target;
        bool fail_rename;
        std::string expected;
    };
    const std::string enospc = "No space left on device";
    const std::string exdev = "Invalid cross-device link";
    // Each kind of copy has its own prefix for destination errors. Encryption decides when both
    // are on: the last case reports "Write error", not the text for compressed files.
    const Case cases[] = {
        {"plain, disk full", false, false, nullptr, "f.txt", false, enospc},
        {"plain, rename fails", false, false, nullptr, "f.txt", true, exdev},
        {"compressed, disk full", true, false, nullptr, "f.txt.zst", false,
         "Failed to write compressed file: " + enospc},
        {"compressed, rename fails", true, false, nullptr, "f.txt.zst", true,
         "Failed to write compressed file: " + exdev},
        {"encrypted, disk full", false, true, "pw", "f.txt.enc", false, "Write error: " + enospc},
        {"compressed and encrypted, rename fails", true, true, "pw", "f.txt.zst.enc", true,
         "Write error: " + exdev},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "src" / "f.txt", mixed_content(2'500'000));
        // The earlier copy sits under the final name, suffix included, since that is the file a
        // failed copy could damage.
        write_file(dir / "dst" / c.target, "previous copy");
        FaultyOps ops;
        // Each case meets exactly one fault, either in writing or in the rename. For write faults
        // the first write succeeds and the second fails, so the temporary file already holds data
        // that has to be cleaned up.
        ops.fail_writes = !c.fail_rename;
        ops.writes_before_failure = 1;
        ops.fail_rename = c.fail_rename;
        CopyRegistry registry;
        auto result = copy_one_file({}, dir / "src" / "f.txt", dir / "dst" / "f.txt",
                                    settings_of(c), registry, ops);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.expected);
        EXPECT_EQ(result.error().kind, ErrorKind::Io);
        EXPECT_EQ(read_file(dir / "dst" / c.target), "previous copy");
        EXPECT_EQ(count_temp_files(dir / "dst"), 0);
    }
}

TEST(CopyOneFile, HashOfLargeCopyMatchesB3sum) {
    // Large copies are hashed on a second thread as they are written.
    TempDir dir;
    const std::string content = mixed_content(9 * 1024 * 1024 + 4321);
    write_file(dir / "big.bin", content);
    CopyRegistry registry;
    auto result = copy_one_file({}, dir / "big.bin", dir / "copy.bin", {}, registry);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->bytes, content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of contents;
    // EXPECT_EQ would.
    EXPECT_TRUE(read_file(dir / "copy.bin") == content);
    EXPECT_EQ(*result->blake3, b3sum(dir / "copy.bin"));
}

TEST(CopyOneFile, KernelCopyFailureKeepsPreviousCopy) {
    TempDir dir;
    write_file(dir / "src.txt", mixed_content(300'000));
    write_file(dir / "dst.txt", "previous copy");
    FaultyOps ops;
    // Running out of space is a final error: the copy must fail and not start again with read and
    // write, as it does for EXDEV in the fallback test below.
    ops.kernel_copy_errno = ENOSPC;
    CopyRegistry registry;
    auto result = copy_one_file({}, dir / "src.txt", dir / "dst.txt", {}, registry, ops);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "No space left on device");
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    EXPECT_EQ(read_file(dir / "dst.txt"), "previous copy");
    EXPECT_EQ(count_temp_files(dir.path()), 0);
}

TEST(CopyOneFile, HashesEachOfManyCopiesOnOneThread) {
    // The hasher that trails large copies is kept between files, including
    // after a copy that failed half-way.
    TempDir dir;
    {
        write_file(dir / "partly.bin", mixed_content(2 * 1024 * 1024));
        FaultyOps ops;
        ops.kernel_copy_errno = ENOSPC;
        // Two kernel copies go through and the third fails, so the 2 MiB source is abandoned when
        // part of it has already been written. The copies below then run on the same thread and
        // would show anything left over in the hasher.
        ops.kernel_copies_before_failure = 2;
        CopyRegistry registry;
        auto result = copy_one_file({}, dir / "partly.bin", dir / "partly.copy", {}, registry, ops);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "No space left on device");
        EXPECT_FALSE(fs::exists(dir / "partly.copy"));
    }
    // The sizes sit on and beside 64 KiB, just above 256 KiB and at 1 MiB, where block handling is
    // easiest to get wrong. They also go from large back to small, so that data left from a 3 MB
    // file would spoil the hash of the 5-byte one.
    const std::size_t sizes[] = {0,       1,         65'535,    65'536, 65'537,
                                 262'145, 1'048'576, 3'000'001, 70'000, 5};
    CopyRegistry registry;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::string content = mixed_content(sizes[i]);
        const fs::path source = dir / ("s" + std::to_string(i));
        const fs::path copy = dir / ("c" + std::to_string(i));
        write_file(source, content);
        auto result = copy_one_file({}, source, copy, {}, registry);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->bytes, content.size());
        EXPECT_TRUE(read_file(copy) == content);
        EXPECT_EQ(*result->blake3, b3sum(copy));
    }
}

TEST(CopyOneFile, FallsBackToReadAndWriteAcrossFileSystems) {
    TempDir dir;
    const std::string content = mixed_content(1'500'000);
    write_file(dir / "src.txt", content);
    FaultyOps ops;
    // EXDEV from the first kernel copy means this way is not available, so the engine has to
    // switch to read and write and still deliver the full contents and the right hash.
    ops.kernel_copy_errno = EXDEV;
    CopyRegistry registry;
    auto result = copy_one_file({}, dir / "src.txt", dir / "dst.txt", {}, registry, ops);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(read_file(dir / "dst.txt"), content);
    EXPECT_EQ(*result->blake3, b3sum(dir / "dst.txt"));
}

TEST(CopyOneFile, RefusesToOverwriteAnotherCopyOfTheSameRun) {
    TempDir dir;
    write_file(dir / "src" / "a.txt", "text a");
    write_file(dir / "src" / "a.txt.zst", "a file that happens to end in .zst");
    fs::create_directories(dir / "dst");
    CopyRegistry registry;
    const CopySettings compress = compressed();
    ASSERT_TRUE(copy_one_file({}, dir / "src" / "a.txt", dir / "dst" / "a.txt", compress, registry)
                    .has_value());
    // The first copy turned a.txt into a.txt.zst. This source already has that name and is not
    // compressed again, so it aims at the same destination and has to be refused, leaving the
    // first copy in place.
    auto second =
        copy_one_file({}, dir / "src" / "a.txt.zst", dir / "dst" / "a.txt.zst", compress, registry);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, ErrorKind::Io);
    EXPECT_NE(second.error().message.find("another file of this backup"), std::string::npos);
    EXPECT_EQ(zstd_decode(dir / "dst" / "a.txt.zst"), "text a");

    // A drive that folds case makes "Report.txt" and "report.txt" one file;
    // a hard link stands in for that here.
    write_file(dir / "src" / "Report.txt", "upper");
    write_file(dir / "src" / "report.txt", "lower");
    ASSERT_TRUE(
        copy_one_file({}, dir / "src" / "Report.txt", dir / "dst" / "Report.txt", {}, registry)
            .has_value());
    // Both names now lead to one file although the paths differ, so comparing path text alone
    // would miss the clash.
    fs::create_hard_link(dir / "dst" / "Report.txt", dir / "dst" / "report.txt");
    auto folded =
        copy_one_file({}, dir / "src" / "report.txt", dir / "dst" / "report.txt", {}, registry);
    ASSERT_FALSE(folded.has_value());
    EXPECT_EQ(read_file(dir / "dst" / "Report.txt"), "upper");

    // A copy left by an earlier run is replaced as usual.
    CopyRegistry next_run;
    EXPECT_TRUE(
        copy_one_file({}, dir / "src" / "report.txt", dir / "dst" / "report.txt", {}, next_run)
            .has_value());
}

// Two names of one file, as a drive that folds case makes "Report.txt" and
// "report.txt": here a destination folder "alias" that links to "real".
struct FoldedTargets {
    TempDir dir;
    FoldedTargets() {
        fs::create_directories(dir / "dst" / "real");
        // The link target is relative and resolves inside dst, so both folders lead to the same
        // f.txt.
        fs::create_directory_symlink("real", dir / "dst" / "alias");
    }
    // Even turns go through "real" and odd ones through "alias": turns 0 and 1 have different
    // paths but meet in one file.
    fs::path target(int turn) const {
        return dir / "dst" / (turn % 2 ? "alias" : "real") / "f.txt";
    }
    fs::path source(int turn) const { return dir / "src" / ("f" + std::to_string(turn) + ".txt"); }
    // The turn is passed on as the file's place in the run. A lower number is the earlier file and
    // has the stronger claim to the target.
    Result<CopiedFile> copy(int turn, CopyRegistry& registry) const {
        return copy_one_file({}, source(turn), target(turn), {}, registry, system_file_ops(),
                             static_cast<std::uint64_t>(turn));
    }
    // The same as a run copies a file whose target it saw a moment ago: it
    // goes straight to replacing, whether the target is still there or not.
    Result<CopiedFile> copy_replacing(int turn, CopyRegistry& registry) const {
        // The path is a named local so that it outlives the call that uses it. UniqueFd likewise
        // holds the folder open until the copy has returned. The folder must already exist.
        const fs::path to = target(turn);
        UniqueFd folder(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return copy_one_file({}, source(turn).c_str(), CopyDestination{folder.get(), to, true}, {},
                             registry, system_file_ops(), static_cast<std::uint64_t>(turn));
    }
};

// In order 0, 1 the second copy finds the target held by an earlier file and is refused. In order
// 1, 0 turn 1 succeeds first, then turn 0 replaces it and the registry marks turn 1 as overruled.
// A successful result is therefore not final: callers must ask overruled once the other copies are
// done.
TEST(CopyRegistry, KeepsTheEarlierFileOnATargetWhicheverCopyEndsFirst) {
    struct Case {
        const char* name;
        std::vector<int> finishing_order;  // turns, in the order their copies run
    };
    const Case cases[] = {
        {"earlier file copied first: the later one is refused", {0, 1}},
        {"later file copied first: it is overruled and replaced", {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FoldedTargets t;
        for (int turn : {0, 1})
            write_file(t.source(turn), "content of turn " + std::to_string(turn));
        CopyRegistry registry;
        std::map<int, bool> copied;
        for (int turn : c.finishing_order) copied[turn] = t.copy(turn, registry).has_value();
        EXPECT_EQ(read_file(t.target(0)), "content of turn 0");
        EXPECT_TRUE(copied[0]);
        EXPECT_FALSE(registry.overruled(0));
        // Turn 1 is either refused outright or overruled once turn 0 lands.
        EXPECT_TRUE(!copied[1] || registry.overruled(1));
        EXPECT_EQ(count_temp_files(t.dir / "dst" / "real"), 0);
    }
}

TEST(CopyRegistry, CopiesRacingForOneTargetKeepTheEarliest) {
    // Copy threads of one run share the registry: whatever their timing, only
    // the earliest file's copy stays and every other one is refused.
    constexpr int THREADS = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        FoldedTargets t;
        // Each source has its own length, 100 plus its turn, so the size of the target alone tells
        // whose copy stayed: 100 bytes means turn 0.
        for (int turn = 0; turn < THREADS; ++turn)
            write_file(t.source(turn), std::string(static_cast<std::size_t>(100 + turn), 'x'));
        // Odd rounds start with a file at the target, which must not count as a copy of this run;
        // even rounds start with none.
        if (round % 2) write_file(t.target(0), "left by an earlier run");
        CopyRegistry registry;
        // Uses char and not bool: vector<bool> packs several elements into one byte, so threads
        // writing neighbouring results would race.
        std::vector<char> copied(THREADS);
        std::atomic<int> ready = 0;
        std::vector<std::thread> threads;
        for (int turn = 0; turn < THREADS; ++turn) {
            // The turn is captured by value because the loop variable moves on while the thread
            // runs. The rest is captured by reference, which holds because all threads are joined
            // before these locals go away.
            threads.emplace_back([&, turn] {
                // Each thread reports in and then waits for the others, so that the copies start
                // close together and really compete.
                ++ready;
                while (ready.load() < THREADS) std::this_thread::yield();
                // Some threads saw a copy at the target, some did not.
                copied[static_cast<std::size_t>(turn)] =
                    (turn % 4 < 2 ? t.copy(turn, registry) : t.copy_replacing(turn, registry))
                        .has_value();
            });
        }
        // Results are read only after every thread has ended, since a copy that succeeded can
        // still be overruled by an earlier file that finishes later.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(fs::file_size(t.target(0)), 100u);
        EXPECT_TRUE(copied[0] && !registry.overruled(0));
        for (int turn = 1; turn < THREADS; ++turn)
            EXPECT_TRUE(!copied[static_cast<std::size_t>(turn)] ||
                        registry.overruled(static_cast<std::uint64_t>(turn)))
                << "turn " << turn << " kept its copy";
        EXPECT_EQ(count_temp_files(t.dir / "dst" / "real"), 0);
    }
}

// Unlike get_file_meta, copying refuses a link instead of following it. The pipe has no writer, so
// an ordinary blocking open for reading would hang the test here.
TEST(CopyOneFile, DoesNotFollowSymbolicLinksOrOpenSpecialFiles) {
    TempDir dir;
    write_file(dir / "secret", "not part of the source");
    fs::create_symlink(dir / "secret", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    CopyRegistry registry;
    for (const char* name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        auto result =
            copy_one_file({}, dir / name, dir / (std::string(name) + ".copy"), {}, registry);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ErrorKind::Io);
        EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".copy")));
    }
}

TEST(CopyOneFile, HandlesLongAndNonUtf8Names) {
    TempDir dir;
    // 251 bytes plus the 4 of ".zst" just reach the usual limit of 255 for one name. A temporary
    // name made by adding to the final name would be too long, so this also guards how those names
    // are formed.
    const std::string long_name(251, 'n');  // 255 bytes with ".zst"
    const std::string latin1 = "caf\xE9.txt";
    for (const std::string& name : {long_name, latin1}) {
        write_file(dir / "src" / name, "content");
        fs::create_directories(dir / "dst");
        CopyRegistry registry;
        auto plain = copy_one_file({}, dir / "src" / name, dir / "dst" / name, {}, registry);
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        // Shares the registry with the plain copy, which is no clash because the written names
        // differ. The last check confirms that the plain copy is still intact beside the
        // compressed one.
        auto zst =
            copy_one_file({}, dir / "src" / name, dir / "dst" / name, compressed(), registry);
        ASSERT_TRUE(zst.has_value()) << zst.error().message;
        EXPECT_EQ(read_file(dir / "dst" / name), "content");
    }
}

}  // namespace
}  // namespace fv::engine
