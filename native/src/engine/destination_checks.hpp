// The checks a backup run makes of its local destination before it sends
// anything to the user, and the making of the destination folder.
#pragma once

#include <optional>
#include <string>

#include "engine/drive_presence.hpp"
#include "util/result.hpp"

namespace fv::engine {

// The checks of the local destination before a run, in order: its first
// component exists (a relative destination's), its drive is plugged in, it
// is neither the source nor a folder above it; then it is made with its
// missing parents. The error text of the first that fails, or nothing.
// `mounts`: the system's mount tables, or why they could not be read (the
// drive is then not checked).
std::optional<std::string> check_destination(const std::string& destination,
                                             const std::string& source,
                                             const Result<MountTables>& mounts);

}  // namespace fv::engine
