/*
 * Tests the last steps of an update: writing the new program beside the old one, renaming it into
 * place and starting it again. The Install tests run install_program on a small file in a
 * temporary folder, partly with FaultyOps making single file operations fail, and check content,
 * mode and leftover names. The Relaunch tests use real probe programs, because a successful
 * relaunch replaces the calling process.
 */
#include "platform/updater/install.hpp"
#include "support/faulty_ops.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace fv::platform::updater {
namespace {

namespace fs = std::filesystem;
using fv::test::FaultyOps;
using fv::test::names_in;
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

// The result is a view, so the text has to outlive it.
std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
// results compare directly with values such as 0755.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(program, "old program");
        // The old mode differs from the 0755 of an installed program, so the tests can tell a
        // replaced file from an untouched one.
        fs::permissions(program, fs::perms(0700));
    }
    // Must stay declared before program, whose initialiser uses it: members are initialised in
    // order of declaration.
    TempDir dir;
    const fs::path program = dir / "ferrovane";
};

TEST_F(Install, ReplacesTheProgramWithAnExecutableFileAndLeavesNothingElse) {
    // Under a mask of 077 a file created with mode 0755 ends up as 0700, so the installer has to
    // set the mode explicitly. The mask belongs to the whole process and is put back before any
    // assertion can leave the test.
    const mode_t old_umask = ::umask(077);  // the mode must not depend on it
    auto installed = install_program(program, bytes_of("new program"));
    ::umask(old_umask);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(program), "new program");
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
}

TEST_F(Install, WritesEveryByteThroughShortWritesAndClearsAnEarlierAttempt) {
    // A leftover has the program's name between dots and a random ending. The check of the
    // folder's names below proves that the next install removes it.
    write_file(dir / ".ferrovane.Ab12Cd", "left by an install that was killed");
    FaultyOps ops;
    // With one byte taken per write, the 70000 bytes need a loop that goes on from where the last
    // write stopped.
    ops.max_write = 1;
    std::string big(70000, '\0');
    // Neighbouring bytes differ by 31 modulo 256, so a lost or repeated byte shifts the rest and
    // shows in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(install_program(program, bytes_of(big), ops));
    EXPECT_EQ(read_file(program), big);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
}

TEST_F(Install, AFailureAnywhereLeavesTheProgramAsItWasAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(FaultyOps&)> fault;
        std::string error;
    };
    // The rows follow the order of the install: open, write, flush, rename. Only a failure to open
    // names the folder, and the later ones give just the system's text.
    const std::vector<Case> cases = {
        {"folder not writable", [](FaultyOps& ops) { ops.open_errno = EACCES; },
         "Failed to install the update: cannot write to " + dir.path().string() +
             ": Permission denied"},
        {"read-only file system", [](FaultyOps& ops) { ops.open_errno = EROFS; },
         "Failed to install the update: cannot write to " + dir.path().string() +
             ": Read-only file system"},
        {"disk full", [](FaultyOps& ops) { ops.fail_writes = true; },
         "Failed to install the update: No space left on device"},
        {"disk full half-way",
         [](FaultyOps& ops) {
             ops.fail_writes = true;
             ops.max_write = 4;
             // One write of up to four of the eleven bytes succeeds first, so a partly written
             // temporary file has to be cleaned up.
             ops.writes_before_failure = 1;
         },
         "Failed to install the update: No space left on device"},
        {"flush fails", [](FaultyOps& ops) { ops.fsync_errno = EIO; },
         "Failed to install the update: Input/output error"},
        {"rename refused",
         [](FaultyOps& ops) {
             ops.fail_rename = true;
             ops.rename_errno = EBUSY;
         },
         "Failed to install the update: Device or resource busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh operations so faults do not add up. The program file is not
        // rewritten between cases, so damage done by one would show in the next as well.
        FaultyOps ops;
        c.fault(ops);
        auto installed = install_program(program, bytes_of("new program"), ops);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, c.error);
        EXPECT_EQ(read_file(program), "old program");
        EXPECT_EQ(mode_of(program), 0700u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
    }
}

TEST_F(Install, RefusesAProgramFileThatIsNotThere) {
    // Linux adds " (deleted)" to the path of a running program whose file was removed. The folder
    // does exist, but it is not a program file and gets the same answer.
    for (const fs::path& target : {dir / "ferrovane (deleted)", dir.path()}) {
        SCOPED_TRACE(target.string());
        auto installed = install_program(target, bytes_of("new program"));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, "Failed to install the update: the program file " +
                                                 target.string() + " is not there");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
}

TEST(CurrentExecutable, IsThisTestProgram) {
    auto path = current_executable();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_TRUE(path->is_absolute());
    // This is the name of the test binary, so renaming the build target means changing it here.
    EXPECT_EQ(path->filename(), "fv_updater_tests");
}

// The real sequence at the end of an update, in a program of its own: it
// replaces its own (running) file and starts again with its arguments.
TEST(Relaunch, RunsTheReplacedProgramWithTheOriginalArguments) {
    TempDir dir;
    const fs::path program = dir / "ferrovane";
    fs::copy_file(FV_UPDATE_PROBE_OLD, program);
    auto before = fv::test::run_command(fv::test::shell_quote(program.string()) + " --minimized");
    EXPECT_EQ(before.out, "version 1.1.0 --minimized\n");

    // The old probe installs the new one over itself and relaunches. The new one prints its
    // arguments, --replace-with included, instead of replacing again.
    auto after =
        fv::test::run_command(fv::test::shell_quote(program.string()) + " --replace-with " +
                              fv::test::shell_quote(FV_UPDATE_PROBE_NEW) + " --minimized");
    // The old probe returns 3, 4 or 5 when a step fails, so 0 shows that the new program ended the
    // run.
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(after.out, "version 1.2.0 --replace-with " + std::string(FV_UPDATE_PROBE_NEW) +
                             " --minimized\n");
    EXPECT_EQ(read_file(program), read_file(FV_UPDATE_PROBE_NEW));
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
}

TEST(Relaunch, ReportsAProgramThatCannotStart) {
    TempDir dir;
    // relaunch returns only on failure. With a path that could start, it would replace the test
    // program itself.
    auto started = relaunch(dir / "missing", {"missing", "--minimized"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Failed to restart FerroVane: No such file or directory");
}

}  // namespace
}  // namespace fv::platform::updater
