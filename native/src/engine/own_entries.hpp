// The backup folder's own entries: the few names in a backup folder that are
// the backup's and not the user's.
#pragma once

#include <string_view>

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

}  // namespace fv::engine
