#include "platform/updater/install.hpp"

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

}  // namespace

Result<std::filesystem::path> current_executable() {
    std::array<char, PATH_MAX> buffer{};
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) {
        return make_error("Cannot locate the running program: " + errno_text(errno), ErrorKind::Io);
    }
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

Result<void> install_program(const std::filesystem::path& executable,
                             std::span<const std::byte> program, FileOps& ops) {
    // Only a program file that is there is replaced: a path the kernel
    // reports as "(deleted)" or anything but a regular file is not ours to
    // overwrite.
    struct stat target {};
    if (::stat(executable.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
        return install_error("the program file " + executable.string() + " is not there");
    }

    const std::filesystem::path folder = executable.parent_path();
    remove_stale_temp_files(executable);
    // 0700 until the bytes are complete; the temporary file goes away with
    // `temp` unless commit() renamed it.
    auto temp = TempFile::create_beside(ops, executable, 0700);
    if (!temp) {
        return install_error("cannot write to " + folder.string() + ": " + temp.error().message);
    }
    if (auto written = write_all(ops, temp->fd(), program); !written) {
        return install_error(written.error().message);
    }
    // An explicit mode: the creation mode went through the umask.
    if (::fchmod(temp->fd(), PROGRAM_MODE) != 0) return install_error(errno_text(errno));
    if (auto committed = temp->commit(executable, Durability::Durable); !committed) {
        return install_error(committed.error().message);
    }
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
