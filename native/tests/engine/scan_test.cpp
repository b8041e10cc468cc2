/*
 * Checks which files a backup scan picks up, from the pattern language up to walks over real
 * folder trees. Patterns are compiled into a matcher, which either judges a single relative path
 * through should_exclude or is handed to collect_source_files to filter a walk. The walking tests
 * build their trees in a TempDir of their own and compare relative paths, mostly as sets because
 * the file system's listing order is not fixed. The last test ties both halves together by
 * requiring the walk and should_exclude to agree.
 */
#include "engine/scan.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using fv::engine::build_exclusion_matcher;
using fv::engine::collect_source_files;
using fv::engine::ExclusionMatcher;
using fv::engine::ScanOptions;
using fv::engine::should_exclude;
using fv::test::make_tree;
using fv::test::TempDir;
using fv::test::write_file;

namespace {

const std::vector<std::string> DEFAULT_PATTERNS = {"*.tmp",  "*.log", "node_modules", "**/.git",
                                                   "target", ".next", ".turbo",       "dist"};

// Builds a matcher from patterns the test expects to be valid. EXPECT is used because the fatal
// ASSERT macros work only in functions that return void.
ExclusionMatcher matcher_of(const std::vector<std::string>& patterns) {
    auto m = build_exclusion_matcher(patterns);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
    return std::move(m).value();
}

// Copies each path into a string of its own, so the set may outlive a temporary scan. A set hides
// order and duplicates; tests that care about those look at scan.files directly.
std::set<std::string> relative_paths(const fv::engine::SourceScan& scan) {
    std::set<std::string> out;
    for (const auto e : scan.files) out.insert(std::string(e.relative_path));
    return out;
}

}  // namespace

TEST(ExclusionPattern, MatchesWholePathsAndComponents) {
    struct Case {
        std::string pattern;
        std::string path;
        bool excluded;
    };
    const std::vector<Case> cases = {
        // The defaults.
        {"*.tmp", "a.tmp", true},
        {"*.tmp", "deep/er/a.tmp", true},
        {"*.tmp", "cache.tmp/inner.txt", true},  // folder name matches as a component
        {"*.tmp", "a.tmpx", false},
        {"*.TMP", "a.tmp", false},  // case-sensitive
        {"node_modules", "node_modules/x/index.js", true},
        {"node_modules", "a/b/node_modules/x.js", true},
        {"node_modules", "my_node_modules/x.js", false},
        {"node_modules", "node_modules2/x.js", false},
        {"**/.git", ".git/config", true},
        {"**/.git", "sub/repo/.git/HEAD", true},
        {"**/.git", "sub/.gitignore", false},
        {"dist", "dist/app.js", true},
        {"dist", "src/distance.c", false},
        // Patterns with a separator apply to the path below the root.
        {"docs/*.md", "docs/a.md", true},
        {"docs/*.md", "docs/sub/a.md", true},  // "*" crosses "/"
        {"docs/*.md", "x/docs/a.md", false},
        {"*/docs/*.md", "x/docs/a.md", true},
        {"*/docs/*.md", "x/y/docs/a.md", true},
        {"**/docs/*.md", "docs/a.md", true},
        {"build/**", "build/a/b.o", true},
        {"build/**", "build", false},
        {"build/**", "builder/a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},
        {"**", "anything/at/all", true},
        {"*", "x", true},
        // Single characters, classes, alternatives, escapes.
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"?.txt", "\xC3\xA9.txt", true},  // one character, two bytes
        {"a?b", "a/b", true},             // "?" matches the separator as well
        {"[abc].c", "b.c", true},
        {"[abc].c", "d.c", false},
        {"[!abc].c", "d.c", true},
        {"[^abc].c", "a.c", false},
        {"[a-z]1", "q1", true},
        {"[a-z]1", "Q1", false},
        {"[]x]", "]", true},
        {"[!]]", "]", false},
        {"[a-]", "-", true},
        {"*.{jpg,png}", "photo.png", true},
        {"*.{jpg,png}", "photo.gif", false},
        {"{a,}b", "b", true},
        {"x{a,b}y{c,d}", "xbyc", true},
        {"\\*.txt", "*.txt", true},
        {"\\*.txt", "a.txt", false},
        {"a,b", "a,b", true},
        {"*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},  // no exponential backtracking
        {"*.lo?", "x/run.log", true},
        {"pre*", "prefix/x", true},
        {"*mid*", "has_mid_part", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " vs " + c.path);
        // One matcher for each row, so a result can only come from the pattern in that row.
        auto m = matcher_of({c.pattern});
        EXPECT_EQ(should_exclude(std::string_view(c.path), m), c.excluded);
    }
}

// "?" takes one whole character where the bytes are valid UTF-8 and one single byte where they are
// not. File names on Linux are plain bytes, so such names do occur and must still be matched.
TEST(ExclusionPattern, NamesThatAreNotUtf8AreMatchedOnBytes) {
    // A hex escape swallows all hex digits that follow it. The characters after \xFF here are not
    // hex digits, which keeps it one byte; a letter from a to f would need a split literal.
    auto m = matcher_of({"*.tmp", "[\xFF]x"});
    EXPECT_TRUE(should_exclude(std::string_view("dir\xFF.tmp/f.txt"), m));
    EXPECT_TRUE(should_exclude(std::string_view("\xFFx"), m));
    EXPECT_FALSE(should_exclude(std::string_view("\xFEx"), m));
    auto any = matcher_of({"?x"});
    EXPECT_TRUE(should_exclude(std::string_view("\xFFx"), any));
    // Overlong forms and surrogates are no characters: each byte counts alone.
    EXPECT_FALSE(should_exclude(std::string_view("\xC0\x80x"), any));
    // C0 80 counts as two units and the surrogate ED A0 80 as three, hence two and three question
    // marks.
    EXPECT_TRUE(should_exclude(std::string_view("\xC0\x80x"), matcher_of({"??x"})));
    EXPECT_TRUE(should_exclude(std::string_view("\xED\xA0\x80x"), matcher_of({"???x"})));
}

TEST(ExclusionPattern, EmptyListExcludesNothing) {
    auto m = matcher_of({});
    EXPECT_FALSE(should_exclude(std::string_view("a/b.tmp"), m));
}

// The rows cover an unclosed class, an unclosed brace, a stray closing brace, nested braces, a
// trailing backslash and a range that runs backwards.
TEST(ExclusionPattern, InvalidPatternNamesItselfAndStopsTheBuild) {
    const std::vector<std::string> invalid = {"[abc", "{a,b", "a}", "{a,{b}}", "x\\", "[z-a]"};
    for (const auto& pattern : invalid) {
        SCOPED_TRACE(pattern);
        // The bad pattern stands between a valid one and a second bad one. The error must name the
        // middle one, which shows that the build ends at the first failure.
        auto m = build_exclusion_matcher({"*.tmp", pattern, "["});
        ASSERT_FALSE(m.has_value());
        const std::string prefix = "Invalid exclusion pattern '" + pattern + "': ";
        // rfind with position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(m.error().message.rfind(prefix, 0), 0u) << m.error().message;
        // Some reason has to follow the prefix.
        EXPECT_GT(m.error().message.size(), prefix.size());
    }
}

TEST(ExclusionPattern, MatcherIsMovableAndReusable) {
    auto m = matcher_of(DEFAULT_PATTERNS);
    // Only the new object is used from here on. A matcher that kept references into its old place
    // would fail below.
    ExclusionMatcher moved = std::move(m);
    EXPECT_TRUE(should_exclude(std::string_view("x/node_modules/y"), moved));
    EXPECT_FALSE(should_exclude(std::string_view("src/main.rs"), moved));
}

// The stem ends at the last dot: "nul.tar.gz" has the stem "nul.tar" and is allowed, "nul.c" has
// "nul" and is not. A leading dot belongs to the stem, so ".aux" passes. COM and LPT need a single
// digit other than 0.
TEST(ReservedName, JudgedByStemCaseInsensitively) {
    for (std::string name : {"con.txt", "Con.TXT", "aux", "nul.c", "COM1.log", "lpt9", "PRN"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fv::engine::is_reserved_name(name));
    }
    for (std::string name :
         {"COM0.txt", "LPT10", "console.txt", ".aux", "nul.tar.gz", "com", "a.con"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fv::engine::is_reserved_name(name));
    }
}

// Each entry that must be missing has its own reason: a link, a special file, a pattern or a
// reserved name. ".hidden" is kept, so a leading dot alone excludes nothing. "Con.TXT.bak" is kept
// because only its last extension is cut off.
TEST(CollectSourceFiles, SkipsLinksSpecialFilesExcludedAndReservedNames) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    make_tree(src, {
                       {"a.txt", "a"},
                       {"sub/b.txt", "b"},
                       {"sub/deeper/c.txt", "c"},
                       {".hidden/d.txt", "d"},
                       {"x.tmp", "t"},
                       {"cache.tmp/inner.txt", "t"},
                       {"node_modules/pkg/index.js", "n"},
                       {"sub/node_modules/x.js", "n"},
                       {".git/config", "g"},
                       {"sub/.git/HEAD", "g"},
                       {"con.txt", "r"},
                       {"Con.TXT.bak", "kept: stem Con.TXT"},
                       {"COM0.txt", "kept"},
                   });
    fs::create_symlink(src / "a.txt", src / "link_to_file");
    fs::create_symlink(src / "sub", src / "link_to_folder");
    // Opening a pipe for reading normally blocks until a writer appears, so a walk that opened it
    // could hang here instead of failing.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
    {
        int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock_path = (src / "sock").native();
        // sun_path is a short fixed array. Under a long temporary path the socket is simply not
        // created, and the expectations below still hold because they never list it. The strict
        // comparison keeps room for the terminating zero that addr{} supplies.
        if (sock_path.size() < sizeof(addr.sun_path)) {
            std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
            // bind creates the entry in the file system, and it stays there after the descriptor
            // is closed.
            ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        }
        ::close(sock);
    }

    auto scan = collect_source_files({}, src, matcher_of(DEFAULT_PATTERNS));
    EXPECT_TRUE(scan.unreadable_folders.empty());
    EXPECT_EQ(relative_paths(scan),
              (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt", ".hidden/d.txt",
                                     "Con.TXT.bak", "COM0.txt"}));
    // The full path is the source as it was passed in, joined with the relative path.
    for (const auto e : scan.files)
        EXPECT_EQ(fs::path(e.full_path), src / fs::path(e.relative_path));
}

// The same tree is scanned twice with an empty matcher, so only skip_backup_entries can cause a
// difference. In a source these names belong to the user and must be backed up like other files.
TEST(CollectSourceFiles, TheBackupsOwnEntriesAreLeftOutOnlyFromABackupFolder) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    make_tree(src, {
                       {".backup-manifest.json", "{}"},
                       {"sub/.backup-manifest.json", "{}"},
                       {"..backup-manifest.json.Xy34Zw", "m"},
                       {"sub/..backup-manifest.json.Ab12Cd", "m"},
                       {".versions/a.txt.2026-01-01_000000", "v"},
                       {"sub/.versions/a.txt", "v"},
                       {".fv-0123456789ab.tmp", "t"},
                       {"sub/.fv-ba9876543210.tmp", "t"},
                   });
    struct Case {
        const char* name;
        bool backup_folder;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"a source: the user's files",
         false,
         {".backup-manifest.json", "sub/.backup-manifest.json", "..backup-manifest.json.Xy34Zw",
          "sub/..backup-manifest.json.Ab12Cd", ".versions/a.txt.2026-01-01_000000",
          "sub/.versions/a.txt", ".fv-0123456789ab.tmp", "sub/.fv-ba9876543210.tmp"}},
        // The manifest, its saves and the versions are the backup's at the
        // top only: below, such names are copies of the user's files.
        {"a backup folder: copies being written anywhere, the manifest, its saves and the "
         "versions at the top",
         true,
         {"sub/.backup-manifest.json", "sub/..backup-manifest.json.Ab12Cd", "sub/.versions/a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanOptions options;
        options.skip_backup_entries = c.backup_folder;
        auto scan = collect_source_files({}, src, matcher_of({}), options);
        EXPECT_EQ(relative_paths(scan), c.expected);
        // The flag tells the caller that entries were left out, which the file list alone cannot
        // show.
        EXPECT_EQ(scan.left_out_any, c.backup_folder);
    }
}

TEST(CollectSourceFiles, WalksDepthFirst) {
    TempDir tmp;
    make_tree(tmp.path(), {{"a/1", ""}, {"a/b/2", ""}, {"a/b/c/3", ""}, {"a/4", ""}, {"z/5", ""}});
    auto scan = collect_source_files({}, tmp.path(), matcher_of({}));
    // Fatal, because the positions checked below make sense only with exactly five files.
    ASSERT_EQ(scan.files.size(), 5u);
    // Whatever order the file system lists siblings in, a folder's files come
    // before those of any folder met after it, and those below a folder come
    // together.
    std::vector<std::string> order;
    for (const auto e : scan.files) order.emplace_back(e.relative_path);
    // A path that is not found yields order.size(), here 5, which the check on "z/5" does not
    // accept.
    auto index = [&](const std::string& p) {
        return std::find(order.begin(), order.end(), p) - order.begin();
    };
    // Folder a/b holds just these two files, so they must be neighbours whichever of them is
    // listed first.
    EXPECT_EQ(std::abs(index("a/b/2") - index("a/b/c/3")), 1);
    const auto z = index("z/5");
    // The four files below "a" form one block, so "z/5" can only come before it or after it.
    EXPECT_TRUE(z == 0 || z == 4);
}

// The source itself lies below "dist" and "target", both in the default patterns. Matching on
// absolute paths would leave the backup empty; only "dist/bundle.js" below the root may go.
TEST(CollectSourceFiles, SourcePathComponentsTakeNoPart) {
    TempDir tmp;
    const fs::path src = tmp / "dist" / "target" / "site";
    make_tree(src, {{"index.html", "x"}, {"dist/bundle.js", "x"}});
    auto scan = collect_source_files({}, src, matcher_of(DEFAULT_PATTERNS));
    EXPECT_EQ(relative_paths(scan), (std::set<std::string>{"index.html"}));

    // Even a pattern that would match the whole absolute path does not apply.
    auto wide = collect_source_files({}, src, matcher_of({"*dist*"}));
    EXPECT_EQ(relative_paths(wide), (std::set<std::string>{"index.html"}));
}

// "con.tmp" would fall to both "*.tmp" and the reserved name rule inside a folder. Naming a file
// as the source overrides both, and its relative path is then just the file name.
TEST(CollectSourceFiles, SingleFileSourceIgnoresPatternsAndReservedNames) {
    TempDir tmp;
    write_file(tmp / "con.tmp", "x");
    auto scan = collect_source_files({}, tmp / "con.tmp", matcher_of(DEFAULT_PATTERNS));
    ASSERT_EQ(scan.files.size(), 1u);
    EXPECT_EQ(fs::path(scan.files[0].full_path), tmp / "con.tmp");
    EXPECT_EQ(scan.files[0].relative_path, "con.tmp");
}

// Links met during the walk are skipped, but the source itself is followed. The full path keeps
// the link's spelling and is not resolved to "real".
TEST(CollectSourceFiles, FollowsASourceThatIsALinkToAFolder) {
    TempDir tmp;
    make_tree(tmp / "real", {{"a.txt", "a"}});
    fs::create_symlink(tmp / "real", tmp / "link");
    auto scan = collect_source_files({}, tmp / "link", matcher_of({}));
    ASSERT_EQ(scan.files.size(), 1u);
    EXPECT_EQ(fs::path(scan.files[0].full_path), tmp / "link" / "a.txt");
}

// A missing source gives no files and no unreadable folder, the same as an empty folder would. A
// caller that must tell them apart has to check for existence itself.
TEST(CollectSourceFiles, MissingSourceIsEmptyWithoutFailures) {
    TempDir tmp;
    auto scan = collect_source_files({}, tmp / "nope", matcher_of({}));
    EXPECT_TRUE(scan.files.empty());
    EXPECT_TRUE(scan.unreadable_folders.empty());
}

// Without skip_folder a backup placed inside its own source would be copied into itself on the
// next run.
TEST(CollectSourceFiles, SkipsTheDestinationInsideTheSource) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    make_tree(
        src,
        {{"a.txt", "a"}, {"backup/a.txt", "old copy"}, {"backup/.backup-manifest.json", "{}"}});
    ScanOptions options;
    // Another spelling of the same folder still names it.
    options.skip_folder = src / "." / "backup";
    auto scan = collect_source_files({}, src, matcher_of({}), options);
    EXPECT_EQ(relative_paths(scan), (std::set<std::string>{"a.txt"}));
}

TEST(CollectSourceFiles, ReportsFoldersItCannotList) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    make_tree(src, {{"a.txt", "a"}, {"locked/b.txt", "b"}, {"open/c.txt", "c"}});
    ScanOptions options;
    options.open_folder = [](int parent, const char* name) {
        // Compares the end of the name, so it works for a bare name as well as for a full path.
        if (std::string_view(name).ends_with("locked")) {
            errno = EACCES;
            return -1;
        }
        // With an absolute name openat ignores the parent descriptor, so both ways of opening a
        // folder work. O_NOFOLLOW refuses a link in the last component.
        return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    auto scan = collect_source_files({}, src, matcher_of({}), options);
    // One folder that cannot be opened does not end the walk: its siblings are still collected and
    // the folder is reported with an error text.
    EXPECT_EQ(relative_paths(scan), (std::set<std::string>{"a.txt", "open/c.txt"}));
    ASSERT_EQ(scan.unreadable_folders.size(), 1u);
    EXPECT_EQ(scan.unreadable_folders[0].path, src / "locked");
    EXPECT_FALSE(scan.unreadable_folders[0].error.empty());
}

TEST(CollectSourceFiles, HandlesOddNamesAndDeepTrees) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    fs::create_directories(src);
    // 255 bytes is the usual limit for one name on Linux file systems.
    const std::string long_name(255, 'n');
    write_file(src / long_name, "long");
    write_file(src / "bad\xFFname.txt", "bytes");

    // Deeper than the folders the walk keeps open, so the lower levels are
    // opened by full path.
    constexpr int DEPTH = 300;
    {
        int fd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        // Goes down one level at a time relative to the current folder and closes the parent at
        // once, so building the tree holds at most two descriptors.
        for (int i = 0; i < DEPTH; ++i) {
            ASSERT_EQ(::mkdirat(fd, "dd", 0755), 0);
            int next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ::close(fd);
    }

    auto scan = collect_source_files({}, src, matcher_of(DEFAULT_PATTERNS));
    auto paths = relative_paths(scan);
    EXPECT_TRUE(paths.count(long_name));
    EXPECT_TRUE(paths.count("bad\xFFname.txt"));
    std::string deep;
    for (int i = 0; i < DEPTH; ++i) deep += "dd/";
    deep += "leaf.txt";
    EXPECT_TRUE(paths.count(deep));
    // A level that could not be opened would be listed here.
    EXPECT_TRUE(scan.unreadable_folders.empty());
}

// A walk can skip a whole folder without looking at its files, which is right only if
// should_exclude would reject each file below it. The expected set therefore comes from asking
// should_exclude about single files.
TEST(CollectSourceFiles, PruningAgreesWithShouldExclude) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    const std::vector<std::string> files = {
        "a.txt",        "b.log",         "x/node_modules/m.js", "x/y/.git/HEAD", "x/y/z.tmp",
        "docs/r.md",    "docs/s/t.md",   "w/docs/u.md",         "build/o/p.o",   "builder/q",
        "k.tmp/inside", "abc/def/ghi.c", "abc/dEf/j.c",
    };
    std::vector<std::pair<std::string, std::string>> tree;
    for (const auto& f : files) tree.emplace_back(f, "x");
    make_tree(src, tree);
    const std::vector<std::vector<std::string>> pattern_sets = {
        DEFAULT_PATTERNS, {"docs/*.md"}, {"*/docs/*.md", "build/**"},
        {"abc/d?f"},      {"*e*"},       {"[a-c]*", "{x,w}"},
    };
    for (const auto& patterns : pattern_sets) {
        SCOPED_TRACE(::testing::PrintToString(patterns));
        auto m = matcher_of(patterns);
        std::set<std::string> expected;
        for (const auto& f : files)
            if (!should_exclude(std::string_view(f), m)) expected.insert(f);
        EXPECT_EQ(relative_paths(collect_source_files({}, src, m)), expected);
    }
}
