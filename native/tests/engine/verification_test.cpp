#include "engine/verification.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fv::engine {
namespace {

using fv::test::run_command;
using fv::test::shell_quote;
using fv::test::TempDir;
using fv::test::write_file;

TEST(ComputeBlake3, MatchesB3sum) {
    // Empty, one piece, and sizes around the 64 KiB piece and 1 KiB chunk edges.
    const std::size_t sizes[] = {0, 1, 1024, 1025, 65'536, 65'537, 3 * 65'536 + 77, 5'000'000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        TempDir dir;
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
        write_file(dir / "f", content);
        auto ours = compute_blake3({}, dir / "f");
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        auto theirs = run_command("b3sum --no-names " + shell_quote((dir / "f").string()));
        ASSERT_EQ(theirs.exit_code, 0);
        EXPECT_EQ(*ours, theirs.out.substr(0, 64));
    }
}

TEST(ComputeBlake3, EmptyInputHasTheStandardHash) {
    TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_EQ(compute_blake3({}, dir / "empty").value(),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(ComputeBlake3, NamesTheFileOnFailure) {
    TempDir dir;
    auto missing = compute_blake3({}, dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message,
              "Failed to open file " + (dir / "missing").string() + ": No such file or directory");
    auto folder = compute_blake3({}, dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message,
              "Failed to read file " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace fv::engine
