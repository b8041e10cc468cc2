/*
 * Turns the results of single copies into counters, a run status, a history record and the JSON
 * payloads of the run's events. account_for_copy updates counters that the caller owns, and
 * run_status reduces such totals to one word. A RunOutcome then feeds both build_record, whose
 * result record_run stores, and backup_complete_payload. No state is kept here between calls, and
 * nothing here carries counts from a CopyCounters into a RunOutcome.
 */
#include "engine/run_outcome.hpp"

#include <cmath>

#include "util/log.hpp"

namespace fv::engine {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";

}  // namespace

RunOutcome RunOutcome::empty_source() {
    RunOutcome outcome;
    outcome.status = "success";
    return outcome;
}

CopyBooking account_for_copy(CopyCounters& counters, const Result<CopiedFile>& result) {
    if (result) {
        ++counters.files_copied;
        counters.bytes_copied += result->bytes;
        return CopyBooking::Copied;
    }
    // Skips leave the error count alone, so a run with 3 files copied and 1 locked still has 0
    // errors and run_status calls it "success".
    switch (result.error().kind) {
        case ErrorKind::Locked:
            ++counters.files_skipped;
            return CopyBooking::SkippedLocked;
        case ErrorKind::NotFound:
            ++counters.files_skipped;
            return CopyBooking::SkippedVanished;
        default:
            break;
    }
    ++counters.errors;
    return CopyBooking::Failed;
}

std::string run_status(std::uint64_t errors, std::uint64_t files_copied,
                       std::uint64_t cloud_files_uploaded) {
    if (errors == 0) return "success";
    // Skipped files play no part: 2 errors with 0 copied and 5 uploaded give "partial_failure",
    // while 2 errors with only skips give "failed".
    return files_copied + cloud_files_uploaded > 0 ? "partial_failure" : "failed";
}

std::uint64_t whole_seconds_between(SystemTime start, SystemTime end) {
    // Without this guard an end before the start would give a negative count, which the unsigned
    // cast would wrap to a huge duration.
    if (end <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(end - start).count());
}

store::BackupRecord build_record(std::string_view run_id, const BackupOptions& options,
                                 SystemTime started, SystemTime completed,
                                 const RunOutcome& outcome) {
    store::BackupRecord record;
    record.id = std::string(run_id);
    record.job_id = options.job_id;
    record.job_name = options.job_name;
    record.started_at = format_rfc3339(started);
    record.completed_at = format_rfc3339(completed);
    record.duration_secs = whole_seconds_between(started, completed);
    record.backup_type = options.backup_type;
    record.status = outcome.status;
    // This is the full count, while copied_files is a capped list, so the two can differ in a
    // large run.
    record.files_copied = outcome.files_copied;
    record.files_skipped = outcome.files_skipped;
    record.errors_count = outcome.errors;
    record.error_messages = outcome.error_messages;
    record.copied_files = outcome.copied_files;
    record.source_path = options.source_path;
    record.destination_path = options.local_destination;
    record.cloud_files_uploaded = outcome.cloud_files_uploaded;
    record.bytes_copied = outcome.bytes_copied;
    return record;
}

void record_run(const store::BackupRecord& record) {
    auto history = store::HistoryManager::create();
    if (!history) {
        log(LogLevel::Warn, LOG_TARGET, "History unavailable; run not recorded.",
            {{"job_id", record.job_id}, {"error", history.error().message}});
        // There is no manager to add to after a failed create, so the call must end here.
        return;
    }
    if (auto added = history->add_record(record); !added) {
        log(LogLevel::Warn, LOG_TARGET, "Failed to write history record",
            {{"job_id", record.job_id}, {"error", added.error().message}});
    }
}

RunOutcome failed_before_copying(std::string message) {
    RunOutcome outcome;
    outcome.status = "failed";
    outcome.error_messages.push_back(std::move(message));
    // Matches the single message above, and agrees with run_status, which gives "failed" for 1
    // error and nothing copied.
    outcome.errors = 1;
    return outcome;
}

std::uint8_t progress_percentage(std::uint64_t current, std::uint64_t total) {
    // In this order and in double, as the page has always been told: 29 of
    // 100 gives 28 (0.29 × 100 is just below 29).
    const double percentage = static_cast<double>(current) / static_cast<double>(total) * 100.0;
    // Written as a negated test so that NaN, which 0 of 0 produces, also gives 0.
    if (!(percentage > 0)) return 0;
    // A total of 0 with a nonzero current gives infinity and ends here; converting a double beyond
    // the range of uint8_t would be undefined.
    if (percentage >= 255) return 255;
    return static_cast<std::uint8_t>(std::trunc(percentage));
}

nlohmann::ordered_json to_json(const ProgressPayload& p) {
    // An ordered_json keeps keys in the order they are inserted, so the assignments below fix the
    // order of the output.
    nlohmann::ordered_json out;
    out["jobId"] = p.job_id;
    out["current"] = p.current;
    out["total"] = p.total;
    out["fileName"] = p.file_name;
    out["percentage"] = progress_percentage(p.current, p.total);
    out["filesCopied"] = p.files_copied;
    out["filesSkipped"] = p.files_skipped;
    return out;
}

nlohmann::ordered_json backup_complete_payload(std::string_view job_id, const RunOutcome& outcome) {
    nlohmann::ordered_json out;
    out["jobId"] = job_id;
    out["status"] = outcome.status;
    out["filesCopied"] = outcome.files_copied;
    out["filesSkipped"] = outcome.files_skipped;
    out["errorsCount"] = outcome.errors;
    out["errorMessages"] = outcome.error_messages;
    out["cloudFilesUploaded"] = outcome.cloud_files_uploaded;
    return out;
}

nlohmann::ordered_json backup_warning_payload(std::string_view job_id, std::string_view message) {
    nlohmann::ordered_json out;
    out["jobId"] = job_id;
    out["message"] = message;
    return out;
}

}  // namespace fv::engine
