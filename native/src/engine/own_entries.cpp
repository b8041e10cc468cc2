#include "engine/own_entries.hpp"

#include "engine/manifest.hpp"
#include "engine/versioning.hpp"
#include "util/file_ops.hpp"

namespace fv::engine {

OwnEntry own_entry_named(std::string_view relative) {
    const std::size_t slash = relative.find('/');
    if (relative.substr(0, slash) == VERSIONS_FOLDER_NAME) return OwnEntry::Versions;
    if (slash != std::string_view::npos) return OwnEntry::None;
    if (relative == MANIFEST_FILE_NAME) return OwnEntry::Manifest;
    if (is_temp_file_name_of(relative, MANIFEST_FILE_NAME)) return OwnEntry::ManifestSave;
    return OwnEntry::None;
}

}  // namespace fv::engine
