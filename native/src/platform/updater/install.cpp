#include "platform/updater/install.hpp"

#include "util/random.hpp"
#include "util/sys_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace fv::platform::updater {
namespace {

constexpr std::string_view INSTALL_FAILED = "Failed to install the update: ";

Error install_error(std::string cause) {
    return make_error(std::string(INSTALL_FAILED) + cause, ErrorKind::Io);
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

int InstallOps::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t InstallOps::write(int fd, const void* buffer, std::size_t count) {
    return ::write(fd, buffer, count);
}
int InstallOps::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int InstallOps::fsync(int fd) {
    return ::fsync(fd);
}
int InstallOps::close(int fd) {
    return ::close(fd);
}
int InstallOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int InstallOps::unlink(const char* path) {
    return ::unlink(path);
}

InstallOps& system_install_ops() {
    static InstallOps ops;
    return ops;
}

Result<std::filesystem::path> current_executable() {
    std::array<char, PATH_MAX> buffer{};
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) {
        return make_error("Cannot locate the running program: " + errno_text(errno), ErrorKind::Io);
    }
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

Result<void> install_program(const std::filesystem::path& executable,
                             std::span<const std::byte> program, InstallOps& ops) {
    // Only a program file that is there is replaced: a path the kernel
    // reports as "(deleted)" or anything but a regular file is not ours to
    // overwrite.
    struct stat target {};
    if (::stat(executable.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
        return install_error("the program file " + executable.string() + " is not there");
    }

    const std::filesystem::path folder = executable.parent_path();
    const std::string base = "." + executable.filename().string() + ".update-";
    std::filesystem::path temp;
    int fd = -1;
    int open_error = EEXIST;
    for (int attempt = 0; attempt < 16 && fd < 0 && open_error == EEXIST; ++attempt) {
        temp = folder / (base + random_alphanumeric(8));
        fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
        if (fd < 0) open_error = errno;
    }
    if (fd < 0) {
        return install_error("cannot write to " + folder.string() + ": " + errno_text(open_error));
    }

    // From here every failure removes the temporary file.
    auto fail = [&](int error_number) -> Result<void> {
        if (fd >= 0) (void)ops.close(fd);
        (void)ops.unlink(temp.c_str());
        return install_error(errno_text(error_number));
    };

    std::size_t done = 0;
    while (done < program.size()) {
        ssize_t wrote = ops.write(fd, program.data() + done, program.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (wrote == 0) return fail(EIO);
        done += static_cast<std::size_t>(wrote);
    }
    // An explicit mode: the creation mode went through the umask.
    if (ops.fchmod(fd, PROGRAM_MODE) != 0) return fail(errno);
    if (ops.fsync(fd) != 0) return fail(errno);
    int closed = ops.close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (ops.rename(temp.c_str(), executable.c_str()) != 0) return fail(errno);
    sync_folder(folder);
    return ok();
}

Result<void> relaunch(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments) {
    std::vector<std::string> copies = arguments;
    if (copies.empty()) copies.push_back(program.string());
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return make_error("Failed to restart FerroVane: " + errno_text(errno), ErrorKind::Io);
}

}  // namespace fv::platform::updater
