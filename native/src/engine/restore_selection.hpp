// Restore selection: which of the backup folder's files a restore brings
// back when several copies restore to one name.
#pragma once

#include <filesystem>
#include <vector>

namespace fv::engine {

// A file of the backup folder that a restore writes back.
struct BackupFile {
    std::filesystem::path full_path;      // where it lies
    std::filesystem::path relative_path;  // its place below the backup folder
    // Another copy that restores to the same name was written later: this
    // one is stale, and the restore skips it.
    bool superseded = false;
};

// Marks every copy that a newer copy of the same restored name supersedes,
// whichever order the folder listed them in. Runs with other settings leave
// such copies: a plain copy stays beside the compressed one written after
// compression was switched on, and the other way round. Newer means a later
// modification time, to the nanosecond (a copy carries the time it was
// written). One pass over the list; only copies that share a name are looked
// at on disk.
void mark_superseded_copies(std::vector<BackupFile>& files);

}  // namespace fv::engine
