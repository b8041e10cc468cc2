// Source scan: walks a job's source into the ordered list of files that a
// run or an estimate works on, leaving out excluded and reserved names and
// the temporary files a killed run of ours left.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exclusion.hpp"

namespace fv::engine {

// One file of the source.
struct SourceEntry {
    // The source path as configured joined with the file's place below it.
    std::filesystem::path full_path;
    // The file's place below the source; its key in the manifest and its place
    // below the destination root. Raw bytes, not necessarily UTF-8.
    std::filesystem::path relative_path;
};

// A folder the walk could not list; the run reports it, since its files are
// missing from the backup.
struct UnreadableFolder {
    std::filesystem::path path;
    std::string error;
};

struct SourceScan {
    std::vector<SourceEntry> files;  // in the order the walk met them
    std::vector<UnreadableFolder> unreadable_folders;
    // The walk stopped on request; both lists hold only what came before.
    bool cancelled = false;
    // A pattern, the reserved-name rule or the skipped folder left out a file
    // or folder; without any, `files` is every regular file of the walk.
    bool left_out_any = false;
};

struct ScanOptions {
    // A folder that is never entered wherever it lies below the source: the
    // job's own destination, so a run does not copy earlier backups into the
    // next one. Compared by identity (device and inode), so links and
    // spellings of the path do not matter.
    std::optional<std::filesystem::path> skip_folder;

    // Leave out names that removable drives formatted for other systems
    // cannot hold (is_reserved_name). The ransomware screen looks at every
    // file, and a restore writes back every file of the backup folder: both
    // turn this off.
    bool skip_reserved_names = true;

    // Opens a folder met during the walk the way openat(2) with
    // O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC does; -1 with errno set
    // on failure. Tests inject faults here; empty means openat itself.
    std::function<int(int parent_fd, const char* name)> open_folder;
};

// Walks `source` depth first, entries in the order the file system lists
// them, and returns its regular files that no pattern excludes (applied to
// the path below the source and its components, never to the source path
// itself), whose names are not reserved and that are not leftover
// temporaries (is_leftover_temp_name). Symbolic links below the source
// are neither followed nor listed; a source that is itself a link is
// followed. A folder excluded by its name is not entered at all. A source
// that is a regular file gives that one file, named by its file name, with
// neither exclusions nor the reserved-name rule applied.
//
// Never fails: a missing source gives an empty scan; folders that cannot be
// listed are returned in `unreadable_folders`; entries that vanish meanwhile
// are left out. A stop request is seen between entries and ends the walk
// with `cancelled` set. Blocking; runs on the caller's thread.
SourceScan collect_source_files(std::stop_token stop, const std::filesystem::path& source,
                                const ExclusionMatcher& matcher, const ScanOptions& options = {});

// The names of the temporary files that a killed process of ours leaves: a
// copy or restored file being written where the drive has no unnamed files
// (".fv-<12 hex digits>.tmp"), and a manifest being saved
// ("..backup-manifest.json.XXXXXX"). Never a backup's or a user's file.
bool is_leftover_temp_name(std::string_view file_name);

// Names that removable drives formatted for other systems cannot hold
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, judged by the stem, case-insensitive).
bool is_reserved_name(std::string_view file_name);

}  // namespace fv::engine
