// Version keeping: the copy a run is about to overwrite is first saved under
// ".versions" in the destination root with a UTC time stamp, and each file
// keeps only its newest versions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_ops.hpp"
#include "util/result.hpp"

namespace fv::engine {

inline constexpr std::string_view VERSIONS_FOLDER_NAME = ".versions";

// The time stamp appended to a version's name: "%Y-%m-%d_%H%M%S" in UTC.
inline constexpr std::size_t VERSION_STAMP_LENGTH = 17;
std::string version_stamp(std::chrono::system_clock::time_point time);

// Whether `entry_name` is a version of `file_name`: the file's name, ".",
// and a time stamp in the form above.
bool is_version_of(std::string_view entry_name, std::string_view file_name);
// Whether `entry_name` is a version of some file: a non-empty name, ".", and
// a time stamp.
bool is_version_name(std::string_view entry_name);

// Saves a byte copy (same permission bits) of `destination_file`, which lies
// below `destination_root`, as
// ".versions/<parent folders>/<name>.<stamp of now>", then prunes that
// file's versions to the newest `max_versions`. A file that does not exist
// (or is not a regular file) needs no version (success). A version saved
// within the same second as an earlier one replaces it. Folders below the
// root are reached without following links (FolderTree). Errors: "Failed to
// create versions directory: {}", "Failed to save version: {}", or the
// listing error of the pruning step (the new version then stays).
Result<void> save_file_version(
    const std::filesystem::path& destination_file, const std::filesystem::path& destination_root,
    std::uint32_t max_versions,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same for the copy `name` in the open folder `file_folder`, with its
// version folder already reached and open as `version_folder`.
Result<void> save_file_version_at(FileOps& ops, int file_folder, const std::string& name,
                                  int version_folder, std::uint32_t max_versions,
                                  std::chrono::system_clock::time_point now);

// Removes the oldest versions of `file_name` in `version_folder` until at
// most `max_versions` remain; other entries are never touched, and a failure
// to remove one is ignored. Fails only when the folder cannot be listed.
Result<void> cleanup_file_versions(const std::filesystem::path& version_folder,
                                   std::string_view file_name, std::uint32_t max_versions);

// Every version below ".versions" of `destination_root` (an entry that is
// not a folder and whose name is_version_name), as "/"-separated text
// relative to ".versions" (lossy UTF-8), sorted by bytes. Anything else
// there is no version: a temporary a killed run left while it kept one, a
// file put there by hand. Symbolic links are listed as entries and never
// followed, so a link cannot lead the listing out of the versions folder or
// round in a loop. Never fails: what cannot be read contributes nothing.
std::vector<std::string> list_versions(const std::filesystem::path& destination_root);

// The walk behind list_versions: appends the versions below `folder`, made
// relative to `base`.
void collect_versions(const std::filesystem::path& folder, const std::filesystem::path& base,
                      std::vector<std::string>& out);

}  // namespace fv::engine
