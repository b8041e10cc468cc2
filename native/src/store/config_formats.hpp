// The configuration's two earlier formats (version 1: one source and one
// destination; version 2: named profiles of sources) and their conversion
// into the current model.
#pragma once

#include "store/config.hpp"
#include "util/result.hpp"

#include <string_view>

namespace fv::store {

// config.json text of an earlier format -> the current model. Converted jobs
// get ids derived from the text, so every load of the same file gives the
// same ids until it is saved in the current format. Fails with "legacy
// migration failed" when the text is neither format.
Result<AppConfig> convert_earlier_format(std::string_view text);

}  // namespace fv::store
