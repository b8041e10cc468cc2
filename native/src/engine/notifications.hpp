// Run notifications: the "notification" notices a backup run sends to the page
// when it starts and ends, and the desktop notifications of its two endings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fv::engine {

// The payload of the "notification" event.
struct NotificationPayload {
    std::string title;
    std::string message;
    std::string notification_type;  // "info", "success" or "warning"
    std::string job_id;
    std::string job_name;
    std::string icon;  // one symbol character

    bool operator==(const NotificationPayload&) const = default;
};

// A desktop notification's title and body, as plain text.
struct DesktopNotice {
    std::string title;
    std::string body;

    bool operator==(const DesktopNotice&) const = default;
};

// One notice of a run: the page's payload and, for the two endings of a
// finished run, the desktop notification shown while the user allows them.
struct RunNotice {
    NotificationPayload payload;
    std::optional<DesktopNotice> desktop;
};

// "auto" and "scheduled" (exact text) get their own titles; any other backup
// type the generic one.
RunNotice backup_started_notice(std::string_view job_id, std::string_view job_name,
                                std::string_view backup_type);
RunNotice backup_complete_notice(std::string_view job_id, std::string_view job_name,
                                 std::uint64_t files_copied, std::uint64_t files_skipped,
                                 std::uint64_t duration_secs);
RunNotice backup_failed_notice(std::string_view job_id, std::string_view job_name,
                               std::uint64_t errors);
RunNotice backup_cancelled_notice(std::string_view job_id, std::string_view job_name);

// {title, message, notificationType, jobId, jobName, icon}.
nlohmann::ordered_json to_json(const NotificationPayload& payload);

// Notification servers read bodies as markup; job names are the user's text,
// so "&", "<" and ">" are escaped before a body is shown.
std::string escape_notification_markup(std::string_view text);

}  // namespace fv::engine
