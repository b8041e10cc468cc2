// Whether the drive a backup destination needs is plugged in: the drives the
// desktop mounts on /media/USER/NAME and /run/media/USER/NAME, and those
// /etc/fstab mounts. Without its drive such a folder is missing or a plain
// folder of the disk below, and a run would fill that disk instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace fv::engine {

// One look at the system's two mount tables.
struct MountTables {
    // Every folder something is mounted on now (autofs triggers included,
    // since reaching the folder mounts the drive).
    std::vector<std::string> mounted;
    // The folders the file-system table mounts drives on (no swap, no "none").
    std::vector<std::string> fstab;
};

// The folder of the drive `destination` must lie on, when that drive is not
// mounted; nothing when it is, or when the destination needs no particular
// drive (a relative destination never does). An fstab drive is there when
// the destination's folder is on a mount made on the drive's folder or
// below it; a desktop drive, when it is on a mount made anywhere in /media
// (or /run/media). Decided from the path's spelling and the tables alone:
// no link is followed and no folder is looked at.
std::optional<std::string> missing_drive(std::string_view destination, const MountTables& tables);

// The tables as the system has them now, read from `mounts` (the process's
// mount table) and `fstab`. Fails only when the mount table cannot be read;
// a file-system table that cannot be opened names no drive. Any thread.
Result<MountTables> read_mount_tables(const char* mounts = "/proc/self/mounts",
                                      const char* fstab = "/etc/fstab");

}  // namespace fv::engine
