// The backup folder's own entries: the few names in a backup folder that are
// the backup's and not the user's, and which copies of a run would land on
// one of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/file_ops.hpp"

namespace fv::engine {

// Which of the backup's own entries a name is. Only the root holds them
// (the temporaries of copies being written, in any folder, are told apart
// by is_temp_file_name): the manifest, the saves of it that killed runs
// left, and the versions folder. Every other name, at any depth, is the
// user's.
enum class OwnEntry { None, Manifest, ManifestSave, Versions };

// What `relative` (a path below the backup folder, "/" between names) is,
// by its exact name: the versions folder covers everything below it.
OwnEntry own_entry_named(std::string_view relative);

// Which copies of one run would land on an own entry of its destination
// root, whether by name or because the drive takes the copy's name for an
// own entry's (a drive that folds case takes ".BACKUP-MANIFEST.JSON" for the
// manifest). Run thread only.
class OwnEntries {
public:
    // `root`: the destination root, open; it stays open while this is used.
    OwnEntries(FileOps& ops, int root);

    // The own entry that a copy with the target `target` (its path below the
    // root, with ".zst" and ".enc" as its kind asks) would land on. A name
    // that only a drive may take for an own entry's (loose_name_hash) is
    // asked of the drive, once per name; so that the drive can answer, a
    // missing own entry is made first: an empty versions folder, or a
    // manifest without entries ("{}", which every reader takes like a
    // missing one, but verification, which reports it as empty rather than
    // as not found).
    OwnEntry lands_on(std::string_view target);

private:
    bool drive_meets(std::string_view name, OwnEntry own);

    FileOps& m_ops;
    int m_root;
    std::uint64_t m_manifest_hash, m_versions_hash;
    std::unordered_map<std::string, bool> m_asked;  // by name in the root
};

// Removes from the destination root the temporaries of manifest saves that a
// killed run left (they would stay for ever), sparing the saves of runs still
// going (only those left before `run_began` go). No copy bears such a name:
// a run refuses to write one there.
void remove_leftover_manifest_saves(int root, WallTime run_began);

// The text of a file whose copy would bear the name of the temporaries that
// a run removes from the destination's folders as a killed run's leftovers:
// the copy would be gone after the next run.
std::string temporary_name_refused_message(const std::filesystem::path& target);

// The text of a file whose copy would land on the backup's own entry `own`
// (by name, or because the drive takes its name for the entry's).
std::string own_entry_refused_message(const std::filesystem::path& target, OwnEntry own);

}  // namespace fv::engine
