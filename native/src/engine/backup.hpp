// One backup run of one job, from its first check to its last event: checks,
// start notice, source scan, ransomware screen, local phase (copies, kept
// versions, manifest), cloud phase, and the record, events and notices of its
// end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/backup_options.hpp"
#include "engine/cloud_phase.hpp"
#include "engine/drive_presence.hpp"
#include "engine/scan.hpp"
#include "store/config.hpp"
#include "store/history.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace fv::engine {

// A waiting run's end of the one-answer channel for the user's reply to a
// ransomware warning.
class AnswerWait {
public:
    virtual ~AnswerWait() = default;
    // Waits up to `timeout` for the answer; nothing on time-out, on a stop
    // request (which wakes the wait at once) or when the sender is gone.
    virtual std::optional<std::string> receive(std::stop_token stop,
                                               std::chrono::milliseconds timeout) = 0;
    // Removes the run's entry if it is still registered; the poisoned-lock
    // text when the registry cannot be used.
    virtual Result<void> stop_listening() = 0;
};

// What a run needs of the application around it. Called from the run's
// thread only; implementations hold no lock while a run waits.
class RunHost {
public:
    virtual ~RunHost() = default;

    // Broadcasts an event to the page; never fails toward the run.
    virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
    // Shows a desktop notification (plain title, markup body); never fails.
    virtual void notify(std::string_view title, std::string_view body) = 0;
    virtual SystemTime now_utc() const { return std::chrono::system_clock::now(); }
    // The configuration as stored now (never fails).
    virtual store::AppConfig load_config() const { return store::AppConfig::load(); }
    // Adds a run's record to the history; never fails toward the run.
    virtual void add_record(const store::BackupRecord& record);

    // Registers the job's answer channel (replacing and closing an earlier
    // one of the same job) before the run tells the user it waits, so an
    // answer can never arrive before the run listens.
    virtual Result<std::unique_ptr<AnswerWait>> listen_for_answer(const std::string& job_id) = 0;
    virtual std::chrono::milliseconds ransomware_answer_timeout() const {
        return std::chrono::seconds(300);
    }

    // How the source is walked; tests inject folder faults here (the run
    // sets the folder to skip itself).
    virtual ScanOptions scan_options() const { return {}; }
    // The file operations of the local phase (destination folders, copies,
    // kept versions, manifest, the drive's flush); tests inject faults here.
    // Used from the run's thread and its copy threads at once.
    virtual FileOps& file_ops() { return system_file_ops(); }
    // The system's mount tables, read once per run for the destination's
    // drive; tests give their own.
    virtual Result<MountTables> mount_tables() const { return read_mount_tables(); }

    // The cloud upload phase; the default uploads nothing and tells why.
    virtual CloudPhase& cloud_phase();
};

// The run's error text when it failed before copying, else its outcome.
// `stop` is read before each file of the local phase, around the cloud phase
// and during the ransomware wait. Blocking; runs on the caller's thread.
Result<BackupResult> perform_backup(RunHost& host, const BackupOptions& options,
                                    std::stop_token stop);

}  // namespace fv::engine
