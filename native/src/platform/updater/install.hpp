// The program file: where the running program lives, replacing it with a
// verified update, and starting it again.
#pragma once

#include "util/file_ops.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fv::platform::updater {

// The running program's file (resolved, as the kernel knows it). Read it at
// start-up: once the file has been replaced the kernel names the old one
// "... (deleted)".
Result<std::filesystem::path> current_executable();

// Mode of an installed program file.
inline constexpr mode_t PROGRAM_MODE = 0755;

// Replaces the program file `executable` with `program`: the bytes go to a
// new temporary file in the same folder (".<name>.XXXXXX"; one an earlier,
// interrupted install left is removed first), which is given PROGRAM_MODE,
// flushed to disk and renamed over the program; then the folder is flushed.
// The running process keeps its own (old) file open, so it goes on unharmed.
// On any failure the temporary file is removed and the program file is as it
// was; the error reads "Failed to install the update: " and the cause.
Result<void> install_program(const std::filesystem::path& executable,
                             std::span<const std::byte> program, FileOps& ops = system_file_ops());

// Replaces this process with a fresh start of `program` with `arguments`
// (argv, its first entry included). Returns only when that failed, with the
// system's reason.
Result<void> relaunch(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments);

}  // namespace fv::platform::updater
