#include "util/paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace fv {
namespace {

TEST(Paths, PrefersAbsoluteXdgConfigHomeThenHome) {
    test::ScopedConfigHome home;
    EXPECT_EQ(user_config_dir(), home.path() / "config");
    EXPECT_EQ(app_dir(), home.path() / "config" / "FerroVane");
    EXPECT_EQ(logs_dir(), home.path() / "config" / "FerroVane" / "logs");

    // A relative XDG_CONFIG_HOME is not a configuration directory.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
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
    EXPECT_EQ(info.st_mode & 0077, 0u);
    EXPECT_TRUE(create_private_dirs(nested).has_value());  // existing is fine

    test::write_file(dir / "file", "x");
    auto blocked = create_private_dirs(dir / "file/sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message, "Not a directory");
    auto is_file = create_private_dirs(dir / "file");
    ASSERT_FALSE(is_file.has_value());
    EXPECT_EQ(is_file.error().message, "File exists");
}

}  // namespace
}  // namespace fv
