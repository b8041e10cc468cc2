/*
 * Shows desktop notices through libnotify. Whether set-up worked is asked of libnotify itself at
 * each notice, so no flag is kept here, and a failed set-up costs the program nothing but its
 * notices.
 */
#include "platform/notifications.hpp"

#include "platform/app_config.hpp"
#include "platform/gobject_ptr.hpp"
#include "util/log.hpp"

#include <libnotify/notify.h>

#include <string>

namespace fv::platform {

namespace {
constexpr std::string_view TARGET = "ferrovane_lib::notifications";
}

void init_notifications() {
    // The first test makes a repeated call do nothing.
    if (!notify_is_initted() && !notify_init(std::string(PRODUCT_NAME).c_str()))
        fv::log(LogLevel::Warn, TARGET, "Desktop notifications are unavailable");
}

void show_notification(std::string_view title, std::string_view body) {
    // Debug level only: a desktop without a notification server fails every
    // notice, and the page shows its own.
    auto failed = [](std::string error) {
        fv::log(LogLevel::Debug, TARGET, "Failed to show OS notification",
                {{"error", std::move(error)}});
    };
    if (!notify_is_initted()) {
        failed("the notification service is not set up");
        return;
    }
    // The views need not end in a null byte, hence the string copies; libnotify keeps its own copy
    // of both texts.
    GObjectPtr<NotifyNotification> notification(
        notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr));
    notify_notification_set_app_name(notification.get(), std::string(PRODUCT_NAME).c_str());
    GError* raw_error = nullptr;
    if (!notify_notification_show(notification.get(), &raw_error)) {
        // Takes over the GError so that it is freed here; the fallback text covers a failure that
        // came without a message.
        GErrorPtr error(raw_error);
        failed(error && error->message ? error->message : "unknown error");
    }
}

}  // namespace fv::platform
