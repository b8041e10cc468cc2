// Taking over the earlier product's configuration folder when FerroVane has
// none of its own yet.
#pragma once

#include <filesystem>

namespace fv::store {

// When `config_file` (FerroVane's config.json) is missing, the FerroVane
// folder does not exist and the earlier product's folder does, that folder
// becomes ours: renamed, or, when the rename fails, its top-level regular
// files copied. Never fails; a failure is logged.
void take_over_earlier_folder(const std::filesystem::path& config_file);

}  // namespace fv::store
