/*
 * Runs backup jobs on behalf of the page and lets other commands reach a run while it is going on.
 * A run puts a stop source into BackupState under its job id, where the cancel commands find it,
 * and takes it out when it ends. If the run has to ask the user about a ransomware warning, it
 * leaves an answer channel in RansomwareWaitState, which ransomware_acknowledge picks up and sends
 * to. Both maps hold one entry per job, so a newer run replaces an older one's entry, and clean-up
 * compares identities before erasing. Times of finished backups are written to the stored
 * configuration afterwards.
 */
#include "shell/commands_backup.hpp"

#include "engine/backup.hpp"
#include "engine/estimate.hpp"
#include "engine/versioning.hpp"
#include "util/log.hpp"

namespace fv::shell {
namespace {

using engine::BackupResult;
using nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "ferrovane_lib";

// The run's side of the application: events and notifications through the
// application handle, the clock and stores of the context, and the job's
// entry in RansomwareWaitState while it waits for the user.
class CommandRunHost final : public engine::RunHost {
public:
    explicit CommandRunHost(const CommandContext& ctx) : m_ctx(ctx) {}

    void emit(std::string_view event, ordered_json payload) override {
        m_ctx.events.emit(event, std::move(payload));
    }
    void notify(std::string_view title, std::string_view body) override {
        m_ctx.app.notify(title, body);
    }
    SystemTime now_utc() const override { return m_ctx.clock.now_utc(); }
    store::AppConfig load_config() const override { return m_ctx.stores.load_config(); }
    // Without a cloud phase in the context, the base class supplies the one to use, so the engine
    // gets a valid reference either way.
    engine::CloudPhase& cloud_phase() override {
        return m_ctx.cloud_phase ? *m_ctx.cloud_phase : RunHost::cloud_phase();
    }
    std::chrono::milliseconds ransomware_answer_timeout() const override {
        return m_ctx.ransomware_answer_timeout;
    }

    // One run's wait for the user's answer. It shares the channel with the map entry, and the
    // channel's address later tells whether that entry is still this run's own.
    class Wait final : public engine::AnswerWait {
    public:
        Wait(Guarded<RansomwareWaitState>& state, std::string job_id,
             std::shared_ptr<AnswerChannel> channel)
            : m_state(state), m_job_id(std::move(job_id)), m_channel(std::move(channel)) {}
        // Closes the channel on every way out, including one that skips stop_listening; removing
        // the map entry is left to stop_listening.
        ~Wait() override { m_channel->close(); }

        std::optional<std::string> receive(std::stop_token stop,
                                           std::chrono::milliseconds timeout) override {
            return m_channel->receive(std::move(stop), timeout);
        }
        Result<void> stop_listening() override {
            // Closed before the lock is taken, so the channel stops listening even when the state
            // cannot be locked and an error is returned.
            m_channel->close();
            // Only this run's own entry: a later run of the job may have
            // replaced it and waits on its own.
            return m_state.with_locked([&](RansomwareWaitState& s) {
                auto it = s.pending_answers.find(m_job_id);
                if (it != s.pending_answers.end() && it->second == m_channel)
                    s.pending_answers.erase(it);
            });
        }

    private:
        Guarded<RansomwareWaitState>& m_state;
        std::string m_job_id;
        std::shared_ptr<AnswerChannel> m_channel;
    };

    Result<std::unique_ptr<engine::AnswerWait>> listen_for_answer(
        const std::string& job_id) override {
        auto channel = std::make_shared<AnswerChannel>();
        std::shared_ptr<AnswerChannel> replaced;
        // For a job with no entry, operator[] creates an empty pointer, so `replaced` stays null.
        // The old channel is only taken out under the lock and is closed after it is released.
        TRY(m_ctx.states.ransomware_wait.with_locked([&](RansomwareWaitState& s) {
            replaced = std::exchange(s.pending_answers[job_id], channel);
        }));
        // An earlier run of the job that still waited loses its answer channel:
        // its wait ends at once, as the user can no longer reach it.
        if (replaced) replaced->close();
        return std::unique_ptr<engine::AnswerWait>(
            std::make_unique<Wait>(m_ctx.states.ransomware_wait, job_id, std::move(channel)));
    }

private:
    // A reference, not a copy: the context must outlive the host, which lives only for the length
    // of one perform() call.
    const CommandContext& m_ctx;
};

// Single runs and start_all_backups both build their options here, so a setting added to a job
// needs to be mapped only once. The backup type comes from the caller because it belongs to the
// run, not to the job.
engine::BackupOptions options_from(const store::BackupJob& job, std::string backup_type) {
    engine::BackupOptions options;
    options.job_id = job.id;
    options.job_name = job.name;
    options.source_path = job.source_path;
    options.exclusion_patterns = job.exclusion_patterns;
    options.backup_type = std::move(backup_type);
    options.cloud_destinations = job.cloud_destinations;
    options.local_destination = job.destination_path;
    options.max_versions = job.versioning.max_versions;
    options.versioning = job.versioning.enabled;
    options.compression = job.compression;
    options.encryption = job.encryption_enabled;
    return options;
}

// The job's run, registered in BackupState for its length.
class RegisteredRun {
public:
    // The poisoned-lock text when BackupState cannot be used.
    static Result<RegisteredRun> start(const CommandContext& ctx, const std::string& job_id) {
        RegisteredRun run(ctx, job_id);
        // Copies of a std::stop_source share one stop state, so request_stop() on the map's copy
        // reaches the token that perform() hands to the engine. If the lock fails, the error is
        // returned before any backup work starts.
        TRY(ctx.states.backup.with_locked([&](BackupState& s) {
            // An entry already there is replaced without being triggered.
            s.cancel_tokens.insert_or_assign(job_id, run.m_source);
        }));
        return run;
    }

    Result<BackupResult> perform(const engine::BackupOptions& options) {
        CommandRunHost host(m_ctx);
        return engine::perform_backup(host, options, m_source.get_token());
    }

    // Removes the entry, when it is still this run's.
    Result<void> finish() {
        return m_ctx.states.backup.with_locked([&](BackupState& s) {
            auto it = s.cancel_tokens.find(m_job_id);
            // Stop sources compare equal only when they share a stop state. If run A was replaced
            // by run B of the same job, A finds B's source here and leaves it, so B can still be
            // cancelled.
            if (it != s.cancel_tokens.end() && it->second == m_source) s.cancel_tokens.erase(it);
        });
    }

private:
    // Private, so that start() is the only way to obtain a run and none can be performed without
    // being registered.
    RegisteredRun(const CommandContext& ctx, std::string job_id)
        : m_ctx(ctx), m_job_id(std::move(job_id)) {}

    const CommandContext& m_ctx;
    std::string m_job_id;
    std::stop_source m_source;
};

// A run can end without an error and still not have written a backup, so the kind is checked as
// well as success.
bool wrote_a_backup(const Result<BackupResult>& outcome) {
    return outcome && (outcome->kind == BackupResult::Kind::Completed ||
                       outcome->kind == BackupResult::Kind::CompletedWithErrors);
}

// Runs one job from a snapshot of the configuration: look-up, registration, the run, the update of
// the stored times, then removal of the registration. `job` points into `config`, which therefore
// has to stay alive until the run's options have been built.
Result<ordered_json> start_backup(const CommandContext& ctx, const CommandArgs& args) {
    const std::string& job_id = args.text("jobId");
    const store::AppConfig config = ctx.stores.load_config();
    const store::BackupJob* job = config.find_job(job_id);
    if (!job) return make_error("Job not found", ErrorKind::NotFound);
    if (!job->enabled) return make_error("Job is disabled", ErrorKind::InvalidInput);

    RegisteredRun run = TRY(RegisteredRun::start(ctx, job_id));
    const std::string backup_type = args.optional_text("backupType").value_or("manual");

    // For the log only: a missing history store or a job without records does not hold up the run.
    if (auto history = ctx.stores.history()) {
        auto newest = history->get_job_history(job_id, 1);
        if (!newest.empty()) {
            log(LogLevel::Info, LOG_TARGET, "Previous backup info",
                {{"job_id", job_id},
                 {"last_status", newest[0].status},
                 {"last_time", newest[0].started_at},
                 {"last_files_copied", std::to_string(newest[0].files_copied)}});
        }
    }

    // The outcome is kept rather than returned at once on failure, because finish() must still
    // remove the registration.
    const Result<BackupResult> outcome = run.perform(options_from(*job, backup_type));

    Result<void> saved = ok();
    if (wrote_a_backup(outcome)) {
        const std::string now = format_rfc3339(ctx.clock.now_utc());
        // Written into the configuration as stored now, under its lock, so a
        // change saved while the run went on is kept.
        saved = ctx.stores.modify_config([&](store::AppConfig& stored) -> Result<void> {
            store::BackupJob* current = stored.find_job(job_id);
            if (!current) return ok();  // deleted meanwhile: nothing to write
            current->last_backup = now;
            current->last_backup_type = backup_type;
            // A "scheduled" run, for example, sets last_backup, last_backup_type and
            // last_scheduled_run but leaves last_auto_sync alone; a "manual" one sets just the
            // first two.
            if (backup_type == "auto") current->last_auto_sync = now;
            if (backup_type == "scheduled") current->last_scheduled_run = now;
            return ok();
        });
    }
    // Comes before the error returns below, which would otherwise leave a stale entry in
    // BackupState.
    TRY(run.finish());
    if (!saved) return std::move(saved).error().prefixed("Failed to save config: ");
    if (!outcome) return outcome.error();
    return ordered_json(nullptr);
}

// Runs the enabled jobs one after another on the calling thread, from copies taken at the start,
// so a job edited meanwhile still runs with its earlier settings.
Result<ordered_json> start_all_backups(const CommandContext& ctx, const CommandArgs&) {
    std::vector<store::BackupJob> jobs;
    for (const auto& job : ctx.stores.load_config().jobs)
        if (job.enabled) jobs.push_back(job);
    if (jobs.empty()) return make_error("No enabled backup jobs", ErrorKind::InvalidInput);

    std::vector<std::string> finished;
    std::optional<Error> stopped;
    for (const auto& job : jobs) {
        RegisteredRun run = TRY(RegisteredRun::start(ctx, job.id));
        const Result<BackupResult> outcome = run.perform(options_from(job, "manual"));
        if (outcome) finished.push_back(job.id);
        TRY(run.finish());
        // The first error ends the batch. With jobs A, B and C where B fails, A is in `finished`,
        // B's error is kept for the answer and C never starts.
        if (!outcome) {
            stopped = outcome.error();
            break;
        }
    }
    const std::string now = format_rfc3339(ctx.clock.now_utc());
    // Saved before `stopped` is reported, so jobs that finished ahead of a failure still get their
    // time. Jobs deleted meanwhile are skipped.
    Result<void> saved = ctx.stores.modify_config([&](store::AppConfig& stored) -> Result<void> {
        for (const auto& id : finished)
            if (store::BackupJob* job = stored.find_job(id)) job->last_backup = now;
        return ok();
    });
    // When a run and the save both failed, the run's error is the one answered.
    if (stopped) return *stopped;
    if (!saved) return std::move(saved).error().prefixed("Failed to save config: ");
    return ordered_json(nullptr);
}

const store::BackupJob* find_job(const store::AppConfig& config, const std::string& id) {
    return config.find_job(id);
}

}  // namespace

void register_backup_commands(Dispatcher& dispatcher) {
    must_register(
        dispatcher,
        {"start_backup", {text_arg("jobId"), optional_text_arg("backupType")}, start_backup});
    must_register(dispatcher, {"start_all_backups", {}, start_all_backups});

    must_register(dispatcher,
                  {"cancel_backup",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       return answer_null(ctx.states.backup.with_locked([&](BackupState& s) {
                           auto it = s.cancel_tokens.find(args.text("jobId"));
                           // Only asks the run to stop; its entry stays until the run itself calls
                           // finish(). A job that is not running is no error and also answers
                           // null.
                           if (it != s.cancel_tokens.end()) it->second.request_stop();
                       }));
                   }});

    must_register(dispatcher,
                  {"cancel_all_backups",
                   {},
                   [](const CommandContext& ctx, const CommandArgs&) -> Result<ordered_json> {
                       return answer_null(ctx.states.backup.with_locked([](BackupState& s) {
                           // The lock is held for the whole loop, so no run can add or erase an
                           // entry while the map is being walked.
                           for (auto& [key, token] : s.cancel_tokens) token.request_stop();
                       }));
                   }});

    must_register(dispatcher,
                  {"estimate_backup",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       const store::AppConfig config = ctx.stores.load_config();
                       // The pointer leads into `config`, so the local copy must live as long as
                       // `job` is used.
                       const store::BackupJob* job = find_job(config, args.text("jobId"));
                       if (!job) return make_error("Job not found", ErrorKind::NotFound);
                       auto estimate = TRY(engine::estimate_backup_size(
                           job->source_path, job->destination_path, job->exclusion_patterns));
                       return engine::to_json(estimate);
                   }});

    must_register(dispatcher,
                  {"list_backup_versions",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       const store::AppConfig config = ctx.stores.load_config();
                       const store::BackupJob* job = find_job(config, args.text("jobId"));
                       if (!job) return make_error("Job not found", ErrorKind::NotFound);
                       ordered_json list = ordered_json::array();
                       // A job without a local destination answers an empty list, not an error.
                       if (job->destination_path)
                           for (auto& version : engine::list_versions(*job->destination_path))
                               list.push_back(std::move(version));
                       return list;
                   }});

    must_register(dispatcher,
                  {"ransomware_acknowledge",
                   {text_arg("jobId"), text_arg("action")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       std::shared_ptr<AnswerChannel> channel;
                       TRY(ctx.states.ransomware_wait.with_locked([&](RansomwareWaitState& s) {
                           auto it = s.pending_answers.find(args.text("jobId"));
                           if (it == s.pending_answers.end()) return;
                           // Taking the entry out makes an answer one-shot: a second
                           // acknowledgement for the same wait finds nothing, sends nothing and
                           // still answers null.
                           channel = std::move(it->second);
                           s.pending_answers.erase(it);
                       }));
                       // Sent after unlocking; a run that stopped listening drops it.
                       if (channel) (void)channel->send(args.text("action"));
                       return ordered_json(nullptr);
                   }});
}

}  // namespace fv::shell
