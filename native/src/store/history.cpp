#include "store/history.hpp"

#include "util/json.hpp"

#include "store/persist.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

namespace fv::store {
namespace {

constexpr std::string_view TARGET = "ferrovane_lib::history";

std::mutex& history_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Field order of a record as written; the bit of each field in `seen`.
enum RecordField : unsigned {
    F_ID,
    F_JOB_ID,
    F_JOB_NAME,
    F_STARTED_AT,
    F_COMPLETED_AT,
    F_DURATION_SECS,
    F_BACKUP_TYPE,
    F_STATUS,
    F_FILES_COPIED,
    F_FILES_SKIPPED,
    F_ERRORS_COUNT,
    F_ERROR_MESSAGES,
    F_COPIED_FILES,
    F_SOURCE_PATH,
    F_DESTINATION_PATH,
    F_CLOUD_FILES_UPLOADED,
    F_BYTES_COPIED,
    F_COUNT
};

constexpr std::array<std::string_view, F_COUNT> FIELD_NAMES = {
    "id",          "jobId",        "jobName",         "startedAt",
    "completedAt", "durationSecs", "backupType",      "status",
    "filesCopied", "filesSkipped", "errorsCount",     "errorMessages",
    "copiedFiles", "sourcePath",   "destinationPath", "cloudFilesUploaded",
    "bytesCopied"};

constexpr std::array<bool, F_COUNT> FIELD_REQUIRED = {true,  true, true,  true,  false, true,
                                                      true,  true, true,  true,  true,  true,
                                                      false, true, false, false, false};

int field_index(std::string_view key) {
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i)
        if (FIELD_NAMES[i] == key) return static_cast<int>(i);
    return -1;
}

Result<void> read_text_list(json::Reader& r, std::vector<std::string>& out) {
    out.clear();
    return r.read_array("a sequence", [&]() -> Result<void> {
        out.push_back(TRY(r.read_string()));
        return ok();
    });
}

// Decoded member by member from the pull reader: history.json can hold
// 10,000 records of 200 paths each, so no tree is built on the way.
Result<BackupRecord> read_backup_record(json::Reader& r) {
    BackupRecord record;
    std::uint32_t seen = 0;
    TRY(r.read_object("struct BackupRecord", [&](std::string_view key) -> Result<void> {
        int index = field_index(key);
        if (index < 0) return r.skip_value();
        std::uint32_t bit = 1u << static_cast<unsigned>(index);
        if (seen & bit) {
            TRY(r.peek());
            return r.error_at_value("duplicate field `" + std::string(key) + "`");
        }
        seen |= bit;
        switch (static_cast<RecordField>(index)) {
            case F_ID:
                record.id = TRY(r.read_string());
                break;
            case F_JOB_ID:
                record.job_id = TRY(r.read_string());
                break;
            case F_JOB_NAME:
                record.job_name = TRY(r.read_string());
                break;
            case F_STARTED_AT:
                record.started_at = TRY(r.read_string());
                break;
            case F_COMPLETED_AT:
                record.completed_at = TRY(r.read_optional_string());
                break;
            case F_DURATION_SECS:
                record.duration_secs = TRY(r.read_u64());
                break;
            case F_BACKUP_TYPE:
                record.backup_type = TRY(r.read_string());
                break;
            case F_STATUS:
                record.status = TRY(r.read_string());
                break;
            case F_FILES_COPIED:
                record.files_copied = TRY(r.read_u64());
                break;
            case F_FILES_SKIPPED:
                record.files_skipped = TRY(r.read_u64());
                break;
            case F_ERRORS_COUNT:
                record.errors_count = TRY(r.read_u64());
                break;
            case F_ERROR_MESSAGES:
                TRY(read_text_list(r, record.error_messages));
                break;
            case F_COPIED_FILES:
                TRY(read_text_list(r, record.copied_files));
                break;
            case F_SOURCE_PATH:
                record.source_path = TRY(r.read_string());
                break;
            case F_DESTINATION_PATH:
                record.destination_path = TRY(r.read_optional_string());
                break;
            case F_CLOUD_FILES_UPLOADED:
                record.cloud_files_uploaded = TRY(r.read_u64());
                break;
            case F_BYTES_COPIED:
                if (r.next_is_null()) {
                    TRY(r.read_null());
                    record.bytes_copied.reset();
                } else {
                    record.bytes_copied = TRY(r.read_u64());
                }
                break;
            case F_COUNT:
                break;
        }
        return ok();
    }));
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
        if (FIELD_REQUIRED[i] && !(seen & (1u << i)))
            return r.error_here("missing field `" + std::string(FIELD_NAMES[i]) + "`");
    }
    return record;
}

Result<HistoryFile> read_history_file(json::Reader& r) {
    HistoryFile history;
    TRY(json::read_struct(r, "struct HistoryFile",
                          {
                              {"version", true,
                               [&](json::Reader& reader) -> Result<void> {
                                   history.version = TRY(reader.read_u32());
                                   return ok();
                               }},
                              {"records", true,
                               [&](json::Reader& reader) -> Result<void> {
                                   history.records.clear();
                                   return reader.read_array("a sequence", [&]() -> Result<void> {
                                       history.records.push_back(TRY(read_backup_record(reader)));
                                       return ok();
                                   });
                               }},
                          }));
    return history;
}

void sort_newest_first(std::vector<BackupRecord>& records) {
    std::stable_sort(
        records.begin(), records.end(),
        [](const BackupRecord& a, const BackupRecord& b) { return a.started_at > b.started_at; });
}

// ---- pretty writer -------------------------------------------------------

void append_key(std::string& out, std::string_view indent, std::string_view key) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value)
        json::append_quoted(out, *value);
    else
        out += "null";
}

void append_list(std::string& out, const std::vector<std::string>& items) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "        ";
        json::append_quoted(out, items[i]);
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "      ]";
}

void append_record(std::string& out, const BackupRecord& record) {
    constexpr std::string_view IN = "      ";
    out += "    {\n";
    auto text = [&](RecordField f, const std::string& value) {
        append_key(out, IN, FIELD_NAMES[f]);
        json::append_quoted(out, value);
        out += ",\n";
    };
    auto number = [&](RecordField f, std::uint64_t value) {
        append_key(out, IN, FIELD_NAMES[f]);
        out += std::to_string(value);
        out += ",\n";
    };
    text(F_ID, record.id);
    text(F_JOB_ID, record.job_id);
    text(F_JOB_NAME, record.job_name);
    text(F_STARTED_AT, record.started_at);
    append_key(out, IN, FIELD_NAMES[F_COMPLETED_AT]);
    append_optional(out, record.completed_at);
    out += ",\n";
    number(F_DURATION_SECS, record.duration_secs);
    text(F_BACKUP_TYPE, record.backup_type);
    text(F_STATUS, record.status);
    number(F_FILES_COPIED, record.files_copied);
    number(F_FILES_SKIPPED, record.files_skipped);
    number(F_ERRORS_COUNT, record.errors_count);
    append_key(out, IN, FIELD_NAMES[F_ERROR_MESSAGES]);
    append_list(out, record.error_messages);
    out += ",\n";
    append_key(out, IN, FIELD_NAMES[F_COPIED_FILES]);
    append_list(out, record.copied_files);
    out += ",\n";
    text(F_SOURCE_PATH, record.source_path);
    append_key(out, IN, FIELD_NAMES[F_DESTINATION_PATH]);
    append_optional(out, record.destination_path);
    out += ",\n";
    number(F_CLOUD_FILES_UPLOADED, record.cloud_files_uploaded);
    append_key(out, IN, FIELD_NAMES[F_BYTES_COPIED]);
    out += record.bytes_copied ? std::to_string(*record.bytes_copied) : std::string("null");
    out += "\n    }";
}

}  // namespace

Result<HistoryFile> parse_history_text(std::string_view text) {
    return json::parse_text<HistoryFile>(text, read_history_file);
}

std::string history_to_pretty_text(const HistoryFile& history) {
    std::string out;
    out += "{\n  \"version\": ";
    out += std::to_string(history.version);
    out += ",\n  \"records\": ";
    if (history.records.empty()) {
        out += "[]\n}";
        return out;
    }
    out += "[\n";
    for (std::size_t i = 0; i < history.records.size(); ++i) {
        append_record(out, history.records[i]);
        out += i + 1 < history.records.size() ? ",\n" : "\n";
    }
    out += "  ]\n}";
    return out;
}

nlohmann::ordered_json to_json(const BackupRecord& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = record.id;
    out["jobId"] = record.job_id;
    out["jobName"] = record.job_name;
    out["startedAt"] = record.started_at;
    out["completedAt"] = json::or_null(record.completed_at);
    out["durationSecs"] = record.duration_secs;
    out["backupType"] = record.backup_type;
    out["status"] = record.status;
    out["filesCopied"] = record.files_copied;
    out["filesSkipped"] = record.files_skipped;
    out["errorsCount"] = record.errors_count;
    out["errorMessages"] = record.error_messages;
    out["copiedFiles"] = record.copied_files;
    out["sourcePath"] = record.source_path;
    out["destinationPath"] = json::or_null(record.destination_path);
    out["cloudFilesUploaded"] = record.cloud_files_uploaded;
    out["bytesCopied"] = json::or_null(record.bytes_copied);
    return out;
}

nlohmann::ordered_json to_json(const HistoryFile& history) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = history.version;
    out["records"] = nlohmann::ordered_json::array();
    for (const auto& record : history.records) out["records"].push_back(to_json(record));
    return out;
}

nlohmann::ordered_json to_json(const HealthSummary& summary) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["totalJobs"] = summary.total_jobs;
    out["healthy"] = summary.healthy;
    out["warning"] = summary.warning;
    out["critical"] = summary.critical;
    out["totalFilesBacked"] = summary.total_files_backed;
    out["nextScheduled"] = json::or_null(summary.next_scheduled);
    return out;
}

void trim_records(std::vector<BackupRecord>& records) {
    std::unordered_map<std::string_view, std::size_t> per_job;
    std::vector<bool> drop(records.size(), false);
    bool any = false;
    for (std::size_t i = records.size(); i-- > 0;) {
        if (++per_job[records[i].job_id] > MAX_RECORDS_PER_JOB) {
            drop[i] = true;
            any = true;
        }
    }
    if (any) {
        std::size_t index = 0;
        std::erase_if(records, [&](const BackupRecord&) { return drop[index++]; });
    }
    if (records.size() > MAX_HISTORY_RECORDS) {
        auto excess = static_cast<std::ptrdiff_t>(records.size() - MAX_HISTORY_RECORDS);
        records.erase(records.begin(), records.begin() + excess);
    }
}

Result<HistoryManager> HistoryManager::create() {
    auto folder = app_dir();
    if (!folder) return make_error("Failed to get config directory", ErrorKind::Io);
    if (auto created = create_private_dirs(*folder); !created)
        return created.error().prefixed("Failed to create history directory: ");
    return HistoryManager(*folder / "history.json");
}

HistoryFile HistoryManager::load() const {
    const TextParser<HistoryFile> parser = [](std::string_view text) {
        return parse_history_text(text);
    };
    RecoveryOutcome<HistoryFile> outcome = read_recover(m_path, parser);
    if (outcome.value) return std::move(*outcome.value);
    return HistoryFile{};
}

Result<void> HistoryManager::save(const HistoryFile& history) const {
    std::string text = history_to_pretty_text(history);
    if (auto created = create_private_dirs(m_path.parent_path()); !created)
        return created.error().prefixed("Failed to create history directory: ");
    if (auto written = write_durable(m_path, text); !written)
        return written.error().prefixed("Failed to persist history: ");
    return ok();
}

Result<void> HistoryManager::add_record(BackupRecord record) const {
    log(LogLevel::Info, TARGET, "Adding backup record to history",
        {{"record_id", record.id}, {"job_id", record.job_id}, {"status", record.status}});
    std::lock_guard guard(history_mutex());
    const FileLock shared = FileLock::acquire(sibling(m_path, ".lock"));
    HistoryFile history = load();
    history.records.push_back(std::move(record));
    trim_records(history.records);
    return save(history);
}

Result<void> HistoryManager::delete_record(std::string_view record_id) const {
    std::lock_guard guard(history_mutex());
    const FileLock shared = FileLock::acquire(sibling(m_path, ".lock"));
    HistoryFile history = load();
    std::erase_if(history.records,
                  [&](const BackupRecord& record) { return record.id == record_id; });
    return save(history);
}

std::vector<BackupRecord> HistoryManager::get_all_records() const {
    std::vector<BackupRecord> records = load().records;
    sort_newest_first(records);
    return records;
}

std::vector<BackupRecord> HistoryManager::get_job_history(std::string_view job_id,
                                                          std::size_t limit) const {
    std::vector<BackupRecord> records = load().records;
    std::erase_if(records, [&](const BackupRecord& record) { return record.job_id != job_id; });
    sort_newest_first(records);
    if (limit < records.size()) records.resize(limit);
    return records;
}

HealthSummary HistoryManager::get_health_summary(const std::vector<BackupJob>& jobs) const {
    return get_health_summary(jobs, std::chrono::system_clock::now());
}

HealthSummary HistoryManager::get_health_summary(const std::vector<BackupJob>& jobs,
                                                 SystemTime now) const {
    constexpr std::int64_t HEALTHY_BELOW_SECS = 90'000;   // 25 hours
    constexpr std::int64_t WARNING_BELOW_SECS = 262'800;  // 73 hours

    // One read serves every job: each job's latest record is the first of
    // its records once they are sorted newest first.
    std::vector<BackupRecord> records = load().records;
    sort_newest_first(records);
    std::unordered_map<std::string_view, const BackupRecord*> latest;
    for (const auto& record : records) latest.try_emplace(record.job_id, &record);

    HealthSummary summary;
    summary.total_jobs = static_cast<std::uint32_t>(jobs.size());
    for (const auto& job : jobs) {
        auto found = latest.find(job.id);
        if (found == latest.end()) {
            ++summary.critical;
        } else {
            const BackupRecord& record = *found->second;
            summary.total_files_backed += record.files_copied + record.cloud_files_uploaded;
            auto started = parse_rfc3339(record.started_at);
            if (!started) {
                ++summary.critical;
            } else {
                // Whole seconds apart, rounded down, in a range that holds
                // any four-digit year.
                const auto now_whole = std::chrono::floor<std::chrono::seconds>(now);
                const auto now_fraction = (now - now_whole).count();
                const std::int64_t age = (now_whole - started->whole).count() -
                                         (now_fraction < started->fraction_ns ? 1 : 0);
                if (age < HEALTHY_BELOW_SECS && record.status == "success")
                    ++summary.healthy;
                else if (age < WARNING_BELOW_SECS || record.status == "partial_failure")
                    ++summary.warning;
                else
                    ++summary.critical;
            }
        }
        if (job.schedule.enabled && !summary.next_scheduled) {
            std::string_view cadence = "Monthly";
            if (job.schedule.schedule_type == triggers::ScheduleType::Daily) cadence = "Daily";
            if (job.schedule.schedule_type == triggers::ScheduleType::Weekly) cadence = "Weekly";
            summary.next_scheduled = std::string(cadence) + " at " + job.schedule.time;
        }
    }
    return summary;
}

}  // namespace fv::store
