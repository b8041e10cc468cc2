// Removable-drive monitor: on Linux it watches nothing, so connecting a drive
// never starts a backup and "drive-connected" is never sent.
#pragma once

#include "triggers/seams.hpp"

namespace fv::triggers {

// Logs at DEBUG that the platform has no drive monitor and returns; starts no
// task and keeps no state. Never fails.
void start_drive_monitor(EventSink& events);

}  // namespace fv::triggers
