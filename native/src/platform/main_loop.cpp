#include "platform/main_loop.hpp"

#include "util/log.hpp"

#include <glib.h>

#include <exception>

namespace fv::platform {

void post_to_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    // Default priority, so answers and events are not starved by redraws;
    // same-priority sources run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& e) {
                fv::log(LogLevel::Error, "ferrovane_lib::platform", "main-loop task failed",
                        {{"error", e.what()}});
            }
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace fv::platform
