// Where FerroVane keeps its files: the user's configuration directory, the
// application folder inside it and its log folder. Read from the environment
// on every call, so tests and the running program see the same rules.
#pragma once

#include "util/result.hpp"
#include "util/sys_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fv {

inline constexpr std::string_view APP_FOLDER_NAME = "FerroVane";
inline constexpr std::string_view LEGACY_FOLDER_NAME = "Quarrymint";
inline constexpr std::string_view LOGS_FOLDER_NAME = "logs";

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (HOME from
// the environment, else the password database); none when neither is known.
std::optional<std::filesystem::path> user_config_dir();

// user_config_dir() / "FerroVane".
std::optional<std::filesystem::path> app_dir();

// user_config_dir() / "FerroVane" / "logs".
std::optional<std::filesystem::path> logs_dir();

// `root` joined with `relative`, a path that came from outside (a manifest
// key, a page argument, a file listing) and must stay below `root`. Refused,
// with an InvalidInput error naming the reason: an empty path, an absolute
// one, one with a ".." component, one with a NUL byte, and one that names
// `root` itself (only "." and empty components). "." and empty components
// are dropped. Nothing on disk is consulted: a symbolic link below `root`
// is the caller's to refuse when it opens the result.
Result<std::filesystem::path> join_inside(const std::filesystem::path& root,
                                          const std::filesystem::path& relative);

// Creates `dir` and its missing parents; folders created here get mode 0700
// (before the umask), since they hold the user's job list and history.
// An existing folder is fine; the error carries the system's text.
Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace fv
