/*
 * Checks how relative paths are joined below a root, where the configuration folders are looked
 * for, and how private folders are created. The join cases need no files on disk, while the folder
 * tests work on a temporary home or directory and on the process environment.
 */
#include "util/paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace fv {
namespace {

// Components of "." and doubled or trailing slashes drop out, so "./a/./b" becomes a/b. Only a
// component that is exactly ".." is special; "..a", "b.." and "..." are ordinary names.
TEST(JoinInside, JoinsRelativePathsBelowTheRoot) {
    const std::filesystem::path root = "/backup/dest";
    struct Case {
        std::string relative;
        std::string expected;
    };
    const Case cases[] = {
        {"a.txt", "/backup/dest/a.txt"},
        {"folder/sub/a.txt", "/backup/dest/folder/sub/a.txt"},
        {"./a/./b", "/backup/dest/a/b"},
        {"a//b/", "/backup/dest/a/b"},
        {"..a/b..", "/backup/dest/..a/b.."},
        {"...", "/backup/dest/..."},
        {"a\\..\\b", "/backup/dest/a\\..\\b"},  // a backslash is a name byte here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto joined = join_inside(root, c.relative);
        ASSERT_TRUE(joined.has_value()) << joined.error().message;
        // Compared as paths, component by component. A trailing slash would still count as an
        // empty last component, so "a//b/" passes only if the join has dropped it.
        EXPECT_EQ(joined.value(), std::filesystem::path(c.expected));
    }
}

// A ".." component is refused even where the result would stay below the root: "a/b/.." would only
// lead back to a. The first NUL case also contains "..", and the NUL is what gets reported.
TEST(JoinInside, RefusesPathsThatLeaveTheRootOrNameNothing) {
    struct Case {
        // A std::string with an explicit length, because a plain literal would end at the NUL and
        // hide the bytes the last two cases test.
        std::string relative;
        std::string error;
    };
    const Case cases[] = {
        {"", "Path is empty"},
        {"/etc/passwd", "Path must be relative: /etc/passwd"},
        {"//host/share", "Path must be relative: //host/share"},
        {"..", "Path leaves its folder: .."},
        {"../sibling", "Path leaves its folder: ../sibling"},
        {"a/../../etc", "Path leaves its folder: a/../../etc"},
        {"a/..", "Path leaves its folder: a/.."},
        {"a/b/..", "Path leaves its folder: a/b/.."},
        {".", "Path names no file: ."},
        {"./", "Path names no file: ./"},
        {std::string("a\0/../../x", 9), "Path contains a NUL byte"},
        {std::string("ok\0", 3), "Path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto joined = join_inside("/backup/dest", c.relative);
        ASSERT_FALSE(joined.has_value()) << joined.value();
        EXPECT_EQ(joined.error().message, c.error);
        EXPECT_EQ(joined.error().kind, ErrorKind::InvalidInput);
    }
}

TEST(Paths, PrefersAbsoluteXdgConfigHomeThenHome) {
    test::ScopedConfigHome home;
    EXPECT_EQ(user_config_dir(), home.path() / "config");
    EXPECT_EQ(app_dir(), home.path() / "config" / "FerroVane");
    EXPECT_EQ(logs_dir(), home.path() / "config" / "FerroVane" / "logs");

    // A relative XDG_CONFIG_HOME is not a configuration directory.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    // The fallback is ".config" under the home folder, not "config", so the result shows which
    // variable was used. The answer has to follow the environment as it changes within the
    // process.
    EXPECT_EQ(user_config_dir(), home.path() / ".config");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(user_config_dir(), home.path() / ".config");
}

TEST(Paths, CreatesPrivateFoldersAndReportsBlockers) {
    test::TempDir dir;
    auto nested = dir / "a/b/c";
    ASSERT_TRUE(create_private_dirs(nested).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    // The mask 0077 picks the group and other bits: a mode of 0700 leaves 0, while 0755 would
    // leave 0055.
    EXPECT_EQ(info.st_mode & 0077, 0u);
    EXPECT_TRUE(create_private_dirs(nested).has_value());  // existing is fine

    test::write_file(dir / "file", "x");
    // A file in the middle of the path and a file at its end fail differently: the first cannot be
    // entered, the second occupies the name.
    auto blocked = create_private_dirs(dir / "file/sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message, "Not a directory");
    auto is_file = create_private_dirs(dir / "file");
    ASSERT_FALSE(is_file.has_value());
    EXPECT_EQ(is_file.error().message, "File exists");
}

}  // namespace
}  // namespace fv
