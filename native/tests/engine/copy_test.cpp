#include "engine/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::test::TempDir;
using fv::test::write_file;

void set_mtime(const fs::path& path, time_t sec, long nsec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(GetFileMeta, ReadsSizeAndWholeSecondsWithoutHash) {
    TempDir dir;
    write_file(dir / "a.txt", "hello");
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
    set_mtime(dir / "old", -10, 0);
    EXPECT_FALSE(get_file_meta(dir / "old").has_value());
}

TEST(GetFileMeta, FollowsSymbolicLinks) {
    TempDir dir;
    write_file(dir / "target", "123456");
    fs::create_symlink(dir / "target", dir / "link");
    auto meta = get_file_meta(dir / "link");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->size, 6u);
}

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
        set_mtime(dir / "src", c.source_sec, c.source_nsec);
        if (c.destination) {
            write_file(dir / "dst", c.destination);
            set_mtime(dir / "dst", c.destination_sec, c.destination_nsec);
        }
        EXPECT_EQ(needs_copy(dir / "src", dir / "dst"), c.expected);
    }
}

TEST(NeedsCopy, AsksForCopyWhenSourceCannotBeRead) {
    TempDir dir;
    write_file(dir / "dst", "abc");
    EXPECT_TRUE(needs_copy(dir / "gone", dir / "dst"));
}

}  // namespace
}  // namespace fv::engine
