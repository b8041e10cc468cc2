/*
 * Builds the texts for a backup run's start, completion, failure and cancellation, keeping no
 * state between calls. The four notice builders word their own title and message, then pass
 * through one helper that copies everything into owned strings. Completion and failure also fill
 * the desktop half of the result; start and cancellation leave it empty. JSON conversion and
 * markup escaping are separate steps that no builder calls, so desktop texts leave here unescaped.
 */
#include "engine/notifications.hpp"

namespace fv::engine {
namespace {

// Single code points, no variation selector.
constexpr std::string_view ICON_AUTO = "\xF0\x9F\x94\x84";   // U+1F504
constexpr std::string_view ICON_SCHEDULED = "\xE2\x8F\xB0";  // U+23F0
constexpr std::string_view ICON_MANUAL = "\xE2\x96\xB6";     // U+25B6
constexpr std::string_view ICON_COMPLETE = "\xE2\x9C\x93";   // U+2713
constexpr std::string_view ICON_WARNING = "\xE2\x9A\xA0";    // U+26A0
constexpr std::string_view ICON_CANCELLED = "\xE2\x8F\xB9";  // U+23F9

// The last four parameters share one type, so swapped arguments would still compile; keep type,
// id, name, icon in order.
NotificationPayload payload(std::string title, std::string message, std::string_view type,
                            std::string_view job_id, std::string_view job_name,
                            std::string_view icon) {
    return {std::move(title),    std::move(message),    std::string(type),
            std::string(job_id), std::string(job_name), std::string(icon)};
}

}  // namespace

RunNotice backup_started_notice(std::string_view job_id, std::string_view job_name,
                                std::string_view backup_type) {
    // An owned copy, because a string literal can't be joined to a string_view with +.
    const std::string name(job_name);
    std::string title = "Backup: " + name;
    // The manual icon and generic title stand unless a branch below replaces both.
    std::string_view icon = ICON_MANUAL;
    if (backup_type == "auto") {
        title = "Auto-Sync: " + name;
        icon = ICON_AUTO;
    } else if (backup_type == "scheduled") {
        title = "Scheduled Backup: " + name;
        icon = ICON_SCHEDULED;
    }
    return {payload(std::move(title), "Starting backup...", "info", job_id, job_name, icon), {}};
}

RunNotice backup_complete_notice(std::string_view job_id, std::string_view job_name,
                                 std::uint64_t files_copied, std::uint64_t files_skipped,
                                 std::uint64_t duration_secs) {
    // With 12 copied, 3 skipped and 45 seconds this reads "12 files backed up, 3 skipped (45s)".
    std::string message = std::to_string(files_copied) + " files backed up, " +
                          std::to_string(files_skipped) + " skipped (" +
                          std::to_string(duration_secs) + "s)";
    // Copies the message, so this must come before the move into the payload below.
    DesktopNotice desktop{"Backup Complete: " + std::string(job_name), message};
    return {payload(std::string(job_name), std::move(message), "success", job_id, job_name,
                    ICON_COMPLETE),
            std::move(desktop)};
}

RunNotice backup_failed_notice(std::string_view job_id, std::string_view job_name,
                               std::uint64_t errors) {
    std::string message = "Completed with " + std::to_string(errors) + " errors";
    // As on completion, the desktop body takes its copy before the message is moved away.
    DesktopNotice desktop{"Backup Warning: " + std::string(job_name), message};
    return {payload(std::string(job_name), std::move(message), "warning", job_id, job_name,
                    ICON_WARNING),
            std::move(desktop)};
}

RunNotice backup_cancelled_notice(std::string_view job_id, std::string_view job_name) {
    return {payload("Cancelled: " + std::string(job_name), "Backup was cancelled", "info", job_id,
                    job_name, ICON_CANCELLED),
            {}};
}

nlohmann::ordered_json to_json(const NotificationPayload& p) {
    // The ordered type keeps keys in insertion order, so the assignments below fix the order of
    // the output.
    nlohmann::ordered_json out;
    out["title"] = p.title;
    out["message"] = p.message;
    out["notificationType"] = p.notification_type;
    out["jobId"] = p.job_id;
    out["jobName"] = p.job_name;
    out["icon"] = p.icon;
    return out;
}

std::string escape_notification_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an added entity is not escaped again: "a<b" gives
    // "a&lt;b". A second call would turn that into "a&amp;lt;b", so escape a text once.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                // Bytes of multi-byte UTF-8 characters never equal the three ASCII marks, so they
                // pass through whole.
                out += c;
        }
    }
    return out;
}

}  // namespace fv::engine
