#include "platform/updater/install.hpp"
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
using fv::test::read_file;
using fv::test::TempDir;
using fv::test::write_file;

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// Fails one chosen call with an errno; short writes on request.
class FaultyOps final : public InstallOps {
public:
    enum class Call { Open, Write, Fchmod, Fsync, Close, Rename };
    std::optional<Call> fail;
    int error_number = EIO;
    bool one_byte_writes = false;

    int open(const char* path, int flags, mode_t mode) override {
        if (fail == Call::Open) return fault();
        return InstallOps::open(path, flags, mode);
    }
    ssize_t write(int fd, const void* buffer, std::size_t count) override {
        if (fail == Call::Write) return fault();
        return InstallOps::write(fd, buffer,
                                 one_byte_writes ? std::min<std::size_t>(count, 1) : count);
    }
    int fchmod(int fd, mode_t mode) override {
        if (fail == Call::Fchmod) return fault();
        return InstallOps::fchmod(fd, mode);
    }
    int fsync(int fd) override {
        if (fail == Call::Fsync) return fault();
        return InstallOps::fsync(fd);
    }
    int close(int fd) override {
        if (fail == Call::Close) {
            InstallOps::close(fd);  // the descriptor is gone either way
            return fault();
        }
        return InstallOps::close(fd);
    }
    int rename(const char* from, const char* to) override {
        if (fail == Call::Rename) return fault();
        return InstallOps::rename(from, to);
    }

private:
    int fault() {
        errno = error_number;
        return -1;
    }
};

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(program, "old program");
        fs::permissions(program, fs::perms(0700));
    }
    TempDir dir;
    const fs::path program = dir / "ferrovane";
};

TEST_F(Install, ReplacesTheProgramWithAnExecutableFileAndLeavesNothingElse) {
    const mode_t old_umask = ::umask(077);  // the mode must not depend on it
    auto installed = install_program(program, bytes_of("new program"));
    ::umask(old_umask);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(program), "new program");
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
}

TEST_F(Install, WritesEveryByteThroughShortWrites) {
    FaultyOps ops;
    ops.one_byte_writes = true;
    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(install_program(program, bytes_of(big), ops));
    EXPECT_EQ(read_file(program), big);
}

TEST_F(Install, AFailureAnywhereLeavesTheProgramAsItWasAndNoTemporaryFile) {
    using Call = FaultyOps::Call;
    struct Case {
        const char* name;
        Call call;
        int error_number;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"folder not writable", Call::Open, EACCES,
         "Failed to install the update: cannot write to " + dir.path().string() +
             ": Permission denied"},
        {"read-only file system", Call::Open, EROFS,
         "Failed to install the update: cannot write to " + dir.path().string() +
             ": Read-only file system"},
        {"disk full", Call::Write, ENOSPC, "Failed to install the update: No space left on device"},
        {"mode refused", Call::Fchmod, EPERM,
         "Failed to install the update: Operation not permitted"},
        {"flush fails", Call::Fsync, EIO, "Failed to install the update: Input/output error"},
        {"close reports a late error", Call::Close, EDQUOT,
         "Failed to install the update: Disk quota exceeded"},
        {"rename refused", Call::Rename, EBUSY,
         "Failed to install the update: Device or resource busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyOps ops;
        ops.fail = c.call;
        ops.error_number = c.error_number;
        auto installed = install_program(program, bytes_of("new program"), ops);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, c.error);
        EXPECT_EQ(read_file(program), "old program");
        EXPECT_EQ(mode_of(program), 0700u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
    }
}

TEST_F(Install, RefusesAProgramFileThatIsNotThere) {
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

    auto after =
        fv::test::run_command(fv::test::shell_quote(program.string()) + " --replace-with " +
                              fv::test::shell_quote(FV_UPDATE_PROBE_NEW) + " --minimized");
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(after.out, "version 1.2.0 --replace-with " + std::string(FV_UPDATE_PROBE_NEW) +
                             " --minimized\n");
    EXPECT_EQ(read_file(program), read_file(FV_UPDATE_PROBE_NEW));
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ferrovane"});
}

TEST(Relaunch, ReportsAProgramThatCannotStart) {
    TempDir dir;
    auto started = relaunch(dir / "missing", {"missing", "--minimized"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Failed to restart FerroVane: No such file or directory");
}

}  // namespace
}  // namespace fv::platform::updater
