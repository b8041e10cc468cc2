// Removable-drive monitor: on Linux it watches nothing, so connecting a drive
// never starts a backup and "drive-connected" is never sent.
#pragma once

#include "util/event_sink.hpp"

namespace fv::triggers {

// Logs at DEBUG that the platform has no drive monitor and returns; starts no
// task and keeps no state. Never fails.
void start_drive_monitor(EventSink& events);

}  // namespace fv::triggers
