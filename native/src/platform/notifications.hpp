// Desktop notifications over the freedesktop notification service. A notice
// that cannot be shown (no notification server) is logged at debug level and
// otherwise ignored. Main thread only.
#pragma once

#include <string_view>

namespace fv::platform {

void init_notifications();
void show_notification(std::string_view title, std::string_view body);

}  // namespace fv::platform
