// The run history: one BackupRecord per finished run in history.json, with
// its caps, sorted listings and the health summary of the jobs.
#pragma once

#include "store/config.hpp"
#include "store/text_list.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fv::store {

inline constexpr std::size_t MAX_RECORDS_PER_JOB = 500;
inline constexpr std::size_t MAX_HISTORY_RECORDS = 10'000;

struct BackupRecord {
    std::string id;
    std::string job_id;
    std::string job_name;
    std::string started_at;  // RFC 3339
    std::optional<std::string> completed_at;
    std::uint64_t duration_secs = 0;
    std::string backup_type;
    std::string status;
    std::uint64_t files_copied = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t errors_count = 0;
    TextList error_messages;
    TextList copied_files;
    std::string source_path;
    // Null for runs without a local destination (cloud only).
    std::optional<std::string> destination_path;
    std::uint64_t cloud_files_uploaded = 0;
    std::optional<std::uint64_t> bytes_copied;

    bool operator==(const BackupRecord&) const = default;
};

struct HistoryFile {
    std::uint32_t version = 1;
    std::vector<BackupRecord> records;  // oldest first, in the order added

    bool operator==(const HistoryFile&) const = default;
};

struct HealthSummary {
    std::uint32_t total_jobs = 0;
    std::uint32_t healthy = 0;
    std::uint32_t warning = 0;
    std::uint32_t critical = 0;
    std::uint64_t total_files_backed = 0;
    std::optional<std::string> next_scheduled;

    bool operator==(const HealthSummary&) const = default;
};

class HistoryCache;
struct HistorySnapshot;

// Records of one parse of the history, newest first, for writing an answer
// straight from them. The records stay valid as long as the list lives.
class RecordList {
public:
    RecordList() = default;
    RecordList(std::shared_ptr<const HistorySnapshot> snapshot,
               std::vector<const BackupRecord*> records)
        : m_snapshot(std::move(snapshot)), m_records(std::move(records)) {}

    std::size_t size() const { return m_records.size(); }
    bool empty() const { return m_records.empty(); }
    const BackupRecord& operator[](std::size_t index) const { return *m_records[index]; }
    auto begin() const { return m_records.begin(); }
    auto end() const { return m_records.end(); }

private:
    std::shared_ptr<const HistorySnapshot> m_snapshot;  // keeps the records alive
    std::vector<const BackupRecord*> m_records;
};

// A handle on history.json, cheap to make for each use. Every handle of one
// path in this process shares one parse of the file (HistoryCache): it is
// parsed again only when the file changed, and this process's own writes
// replace it. add_record and delete_record hold the path's write lock and a
// lock shared with other FerroVane processes from their read to their write,
// so two runs ending together both keep their records.
class HistoryManager {
public:
    // <config dir>/FerroVane/history.json; creates the folder, not the file.
    // "Failed to get config directory" without a configuration directory.
    static Result<HistoryManager> create();
    explicit HistoryManager(std::filesystem::path path);

    const std::filesystem::path& path() const { return m_path; }

    // Refreshes the `.bak` copy with the file as it stood (when it read
    // well), then writes the history with the record added and trimmed.
    Result<void> add_record(BackupRecord record) const;
    // Removes every record with this id; writes the file even when none matched.
    Result<void> delete_record(std::string_view record_id) const;

    // Newest first by startedAt text; equal times keep their file order.
    std::vector<BackupRecord> get_all_records() const;
    std::vector<BackupRecord> get_job_history(std::string_view job_id, std::size_t limit) const;
    // The same without copying the records; `limit` none: every record.
    RecordList list_all(std::optional<std::size_t> limit) const;
    RecordList list_job(std::string_view job_id, std::size_t limit) const;

    HealthSummary get_health_summary(const std::vector<BackupJob>& jobs) const;
    HealthSummary get_health_summary(const std::vector<BackupJob>& jobs, SystemTime now) const;

    // A missing or unrecoverable file reads as an empty history (version 1).
    HistoryFile load() const;
    Result<void> save(const HistoryFile& history) const;

    // How many times this path's file (or its `.bak`) was parsed in this
    // process: a test hook for the shared parse.
    std::uint64_t parse_count() const;

private:
    Result<void> change(
        const std::function<void(std::vector<std::shared_ptr<const BackupRecord>>&)>& edit) const;
    Result<void> write(std::shared_ptr<const HistorySnapshot> snapshot) const;

    std::filesystem::path m_path;
    std::shared_ptr<HistoryCache> m_cache;
};

// Drops the oldest records (by position) beyond 500 per job, then beyond
// 10,000 in all.
void trim_records(std::vector<BackupRecord>& records);

// Parses history.json text straight into records (no intermediate tree).
Result<HistoryFile> parse_history_text(std::string_view text);
// history.json's pretty text, written without an intermediate tree.
std::string history_to_pretty_text(const HistoryFile& history);
// Appends the records as the page receives them: a compact JSON list of
// records with their 17 keys, written straight from the records.
void append_records_json(std::string& out, const RecordList& records);

nlohmann::ordered_json to_json(const BackupRecord& record);
nlohmann::ordered_json to_json(const HistoryFile& history);
nlohmann::ordered_json to_json(const HealthSummary& summary);

}  // namespace fv::store
