/*
 * Logs one debug line when asked to start and leaves the event sink unused.
 */
#include "triggers/drive_monitor.hpp"

#include "util/log.hpp"

namespace fv::triggers {

void start_drive_monitor(EventSink&) {
    log(LogLevel::Debug, "ferrovane_lib::drive_monitor",
        "Drive monitor: not supported on this platform, skipping");
}

}  // namespace fv::triggers
