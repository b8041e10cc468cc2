/*
 * Checks reaching folder paths below an open root and putting finished files under their final
 * names, using real directories on disk. Each test works in its own temporary folder, acts through
 * open descriptors, and then looks at names and contents by path, so that work done in the wrong
 * place shows up. Drives that lack a feature are imitated by passing a different FileOps object,
 * which has to outlive the files created with it.
 */
#include "util/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/faulty_ops.hpp"
#include "support/temp_dir.hpp"

namespace fv {
namespace {

namespace fs = std::filesystem;
using fv::test::names_in;
using fv::test::NoUnnamedFiles;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

TEST(FolderTree, MakesMissingFoldersAndReachesExistingOnes) {
    TempDir dir;
    auto tree = FolderTree::open(system_file_ops(), dir.path());
    ASSERT_TRUE(tree);
    // The count covers only what this call had to make: 3 for a, b and c, then 0 when the same
    // path is reached again, then 1 for a/b/d because a and b are already there.
    auto made = tree->reach("a/b/c", MissingFolders::Create);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->made, 3u);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    auto again = tree->reach("a/b/c", MissingFolders::Create);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->made, 0u);
    auto sibling = tree->reach("a/b/d", MissingFolders::Create);
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->made, 1u);
    // A folder handed out stays usable after the tree moved on.
    ASSERT_EQ(::mkdirat(made->folder->get(), "e", 0700), 0);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c/e"));
    // With Fail a missing part is reported and nothing is made, so even the first part, x, must
    // still be absent afterwards.
    EXPECT_EQ(tree->reach("x/y", MissingFolders::Fail).error().kind, ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(dir / "x"));
    // An empty path stands for the root itself, and the descriptor handed out has the same number
    // as the tree's own, not a duplicate's.
    auto root = tree->reach("", MissingFolders::Fail);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->folder->get(), tree->root_fd());
}

// The folder behind the links already holds b/c. A walk that followed the link at "a" would
// therefore find a complete a/b/c and report success, so only a refusal to follow links passes.
TEST(FolderTree, RefusesALinkOrAFileOnTheWay) {
    struct Case {
        const char* name;
        const char* in_the_way;  // below the root, on the way to "a/b/c"
        bool link;
    } cases[] = {
        {"link at the first level", "a", true},
        {"link at a middle level", "a/b", true},
        {"link at the last level", "a/b/c", true},
        {"file at a middle level", "a/b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, elsewhere;
        fs::create_directories(elsewhere / "b/c");
        // Makes just the folders above the obstacle: a/b for "a/b/c", and for "a" nothing, since
        // its parent is the root.
        fs::create_directories((dir / c.in_the_way).parent_path());
        if (c.link) {
            fs::create_directory_symlink(elsewhere.path(), dir / c.in_the_way);
        } else {
            write_file(dir / c.in_the_way, "a file");
        }
        auto tree = FolderTree::open(system_file_ops(), dir.path());
        ASSERT_TRUE(tree);
        // The same tree is asked twice. The refusal under Create must leave the obstacle in place,
        // or the second try would not meet it.
        for (MissingFolders missing : {MissingFolders::Create, MissingFolders::Fail}) {
            auto reached = tree->reach("a/b/c", missing);
            ASSERT_FALSE(reached);
            if (c.link) {
                EXPECT_EQ(reached.error().error_number, ELOOP);
                EXPECT_EQ(reached.error().message,
                          (dir / c.in_the_way).string() + " is a symbolic link");
            } else {
                EXPECT_EQ(reached.error().error_number, ENOTDIR);
            }
        }
        // Shows that nothing was made through the link. With the link at "a/b", a walk that
        // followed it under Create would make "c" directly in this folder, and the list would be b
        // and c.
        EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"b"});
        EXPECT_EQ(names_in(elsewhere / "b"), std::vector<std::string>{"c"});
        EXPECT_TRUE(names_in(elsewhere / "b/c").empty());
    }
}

TEST(TempFile, NamedInAnOpenFolderWhereTheDriveHasNoUnnamedFiles) {
    NoUnnamedFiles ops;
    TempDir dir;
    write_file(dir / "taken.txt", "taken");
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        // Without unnamed files the temporary file has a visible name from the start, hence two
        // entries. Index 0 relies on that name being listed ahead of taken.txt.
        auto dropped = TempFile::create_in(ops, folder.get());
        ASSERT_TRUE(dropped);
        ASSERT_EQ(names_in(dir.path()).size(), 2u);
        EXPECT_TRUE(is_temp_file_name(names_in(dir.path())[0]));
    }
    // Dropping an uncommitted file at the end of the block must also remove its name.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.txt"});
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "new names only");
        auto temp = TempFile::create_in(ops, folder.get());
        ASSERT_TRUE(temp);
        ASSERT_EQ(::write(temp->fd(), "new", 3), 3);
        if (replace) {
            ASSERT_TRUE(temp->commit_at(folder.get(), "taken.txt"));
            EXPECT_EQ(read_file(dir / "taken.txt"), "new");
        } else {
            // A taken name is not an error: the call succeeds with false and leaves the temporary
            // file usable, so the same contents can then be committed as free.txt.
            auto taken = temp->commit_new_at(folder.get(), "taken.txt");
            ASSERT_TRUE(taken);
            EXPECT_FALSE(*taken);
            auto free = temp->commit_new_at(folder.get(), "free.txt");
            ASSERT_TRUE(free);
            EXPECT_TRUE(*free);
            EXPECT_EQ(read_file(dir / "free.txt"), "new");
        }
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"free.txt", "taken.txt"}));
}

// A drive that cannot swap two names (FAT, exFAT, many FUSE drives).
class NoExchange : public FileOps {
public:
    // EINVAL is what Linux's renameat2 gives when the file system does not support the requested
    // flag.
    int exchange(int, const char*, int, const char*) override {
        errno = EINVAL;
        return -1;
    }
};

// Runs three drives against three kinds of holder, nine combinations, each in a fresh folder.
TEST(TempFile, ReplaceAtKeepsTheDisplacedFileOnlyUntilDestroyed) {
    // A swap leaves what held the name under the temporary name, so that a
    // caller's lock is let go before the drive frees its blocks; a drive that
    // cannot swap replaces it by a rename at once.
    struct Holder {
        const char* name;
        // Puts the holder at the first path. Only the link uses the second, as its target, which
        // must come through unchanged.
        void (*make)(const fs::path& at, const fs::path& outside);
        // Whether replace_at is expected to succeed; a folder must be refused on all three drives.
        bool replaced;
    };
    const Holder holders[] = {
        {"a file", [](const fs::path& at, const fs::path&) { write_file(at, "old"); }, true},
        {"a link",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
         true},
        {"a folder",
         [](const fs::path& at, const fs::path&) { write_file(at / "inner.txt", "kept"); }, false},
    };
    FileOps plain;
    NoExchange no_exchange;
    NoUnnamedFiles named;
    const std::pair<const char*, FileOps*> drives[] = {
        {"swaps names", &plain}, {"cannot swap", &no_exchange}, {"no unnamed files", &named}};
    for (const auto& [drive, ops] : drives) {
        for (const Holder& holder : holders) {
            SCOPED_TRACE(std::string(drive) + ", " + holder.name);
            TempDir dir;
            write_file(dir / "outside.txt", "outside");
            fs::create_directory(dir / "dst");
            holder.make(dir / "dst" / "f.txt", dir / "outside.txt");
            UniqueFd folder(::open((dir / "dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // Records what holds the name before the replacement. AT_SYMLINK_NOFOLLOW makes this
            // describe the link itself and not outside.txt behind it.
            struct stat taken_by {};
            ASSERT_EQ(::fstatat(folder.get(), "f.txt", &taken_by, AT_SYMLINK_NOFOLLOW), 0);
            {
                auto temp = TempFile::create_in(*ops, folder.get());
                ASSERT_TRUE(temp);
                ASSERT_EQ(::write(temp->fd(), "new", 3), 3);
                auto replaced = temp->replace_at(folder.get(), "f.txt", taken_by);
                ASSERT_EQ(replaced.has_value(), holder.replaced);
                if (holder.replaced) {
                    EXPECT_EQ(read_file(dir / "dst" / "f.txt"), "new");
                    // After a swap two names exist, f.txt and the temporary one now holding the
                    // old entry; after a plain rename only f.txt is left.
                    const bool swapped = ops == &plain || ops == &named;
                    EXPECT_EQ(names_in(dir / "dst").size(), swapped ? 2u : 1u);
                }
            }
            // The temporary file is gone by now, so all nine combinations end with the single name
            // f.txt, be it the new file or the refused folder.
            EXPECT_EQ(names_in(dir / "dst"), std::vector<std::string>{"f.txt"});
            if (!holder.replaced) {
                EXPECT_EQ(read_file(dir / "dst" / "f.txt" / "inner.txt"), "kept");
            }
            // A link has to be replaced as an entry; writing through it would have changed this
            // file.
            EXPECT_EQ(read_file(dir / "outside.txt"), "outside");
        }
    }
}

// Descriptors this process holds open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    // The iterator's own descriptor is counted too, but equally in each call, so comparisons
    // between two results still hold.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(FolderTree, ADeepTreeHoldsFewFoldersOpen) {
    TempDir dir;
    auto tree = FolderTree::open(system_file_ops(), dir.path());
    ASSERT_TRUE(tree);
    // The deep path becomes l0/l1/.../l39, 40 levels. The shallow one shares its first three parts
    // and then branches off, so going between them makes the tree back up and descend again.
    fs::path deep, shallow = "l0/l1/l2/side";
    for (int i = 0; i < 40; ++i) deep /= "l" + std::to_string(i);
    const std::size_t before = open_descriptors();
    for (const fs::path& path : {deep, shallow, deep, deep.parent_path(), shallow}) {
        SCOPED_TRACE(path.string());
        auto reached = tree->reach(path, MissingFolders::Create);
        ASSERT_TRUE(reached);
        // The folder handed out is the one at that path.
        write_file(dir.path() / path / "probe", "p");
        // The probe was written by path and is opened through the descriptor, so it is found only
        // if both mean the same folder.
        UniqueFd probe(::openat(reached->folder->get(), "probe", O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(probe.valid());
        probe.reset();
        fs::remove(dir.path() / path / "probe");
        // The probe and the folder handed out are let go first, so the count shows what the tree
        // itself keeps: at most 8 more than before, far below the 40 levels walked.
        reached->folder.reset();
        EXPECT_LE(open_descriptors(), before + 8);
    }
}

}  // namespace
}  // namespace fv
