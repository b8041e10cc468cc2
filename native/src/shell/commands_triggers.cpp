/*
 * Starts and stops the background tasks that watch a job's folder or follow its schedule. A start
 * reads the job from the configuration, checks that the trigger is switched on, asks
 * StartupServices for a task and stores the returned stop handle under the job id in the watcher
 * or scheduler state. A stop takes that handle out again and uses it. The presence of a handle is
 * what marks a job as running, both for later starts and for the list of watched jobs.
 */
#include "shell/commands_triggers.hpp"

#include "store/config.hpp"

namespace fv::shell {
namespace {

using nlohmann::ordered_json;
using store::BackupJob;

// The pointer leads into `config`, so the caller must keep that configuration in a named variable
// for as long as it uses the job.
Result<const BackupJob*> find_job(const store::AppConfig& config, const std::string& job_id) {
    const BackupJob* job = config.find_job(job_id);
    if (!job) return make_error("Job not found", ErrorKind::NotFound);
    return job;
}

// A running task keeps the settings it was started with: a job already
// registered is left alone. Locks are held for one map operation each, never
// while a task starts or stops.
Result<ordered_json> start_watching_job(const CommandContext& ctx, StartupServices& triggers,
                                        const std::string& job_id) {
    store::AppConfig config = ctx.stores.load_config();
    const BackupJob* job = TRY(find_job(config, job_id));
    // Only auto-sync is required here. The job's general enabled switch is not consulted, unlike
    // in start_all_watchers.
    if (!job->auto_sync)
        return make_error("Auto-sync is not enabled for this job", ErrorKind::InvalidInput);
    // An existing watcher gives the same null answer as a new one, so repeating the command is
    // harmless.
    if (TRY(has_stop_handle(ctx.states.watcher, job_id))) return ordered_json(nullptr);
    StopHandle handle = TRY(triggers.start_watching(ctx.app, job_id, job->source_path,
                                                    job->exclusion_patterns, job->sync_delay_secs));
    // Another start registered one meanwhile: the newest watcher wins.
    return answer_null(register_stop_handle(ctx.states.watcher, job_id, std::move(handle),
                                            WhenRegistered::ReplaceIt));
}

Result<ordered_json> start_all_watchers(const CommandContext& ctx, StartupServices& triggers) {
    // The loop binds to a member of the temporary configuration, which keeps the whole temporary
    // alive until the loop ends. Calling a function on the jobs in this expression could lose that
    // protection.
    for (const auto& job : ctx.stores.load_config().jobs) {
        if (!job.enabled || !job.auto_sync) continue;
        // A failure to read the shared state ends the whole command, whereas a single watcher
        // failing to start is skipped. Watchers started by then keep running.
        if (TRY(has_stop_handle(ctx.states.watcher, job.id))) continue;
        auto handle = triggers.start_watching(ctx.app, job.id, job.source_path,
                                              job.exclusion_patterns, job.sync_delay_secs);
        if (!handle) continue;  // this job's failure does not hold up the others
        // Another start registered one meanwhile: the registered watcher wins.
        TRY(register_stop_handle(ctx.states.watcher, job.id, std::move(handle).value(),
                                 WhenRegistered::KeepIt));
    }
    return ordered_json(nullptr);
}

Result<ordered_json> start_scheduler(const CommandContext& ctx, StartupServices& triggers,
                                     const std::string& job_id) {
    store::AppConfig config = ctx.stores.load_config();
    const BackupJob* job = TRY(find_job(config, job_id));
    // The schedule's own switch decides; the job's enabled flag is not checked here.
    if (!job->schedule.enabled) return make_error("Schedule not enabled", ErrorKind::InvalidInput);
    if (TRY(has_stop_handle(ctx.states.scheduler, job_id))) return ordered_json(nullptr);
    // The last scheduled run goes along with the schedule, so the task is given the time the job
    // last ran and not only the rule. These values are read once, so a schedule edited later needs
    // a stop and a new start to take effect.
    StopHandle handle = TRY(triggers.start_job_schedule(ctx.app, job_id, job->name, job->schedule,
                                                        job->last_scheduled_run));
    return answer_null(register_stop_handle(ctx.states.scheduler, job_id, std::move(handle),
                                            WhenRegistered::ReplaceIt));
}

// Removes the job's entry and stops its task once the lock is released. A job
// without a task, or no job at all, is no error; the configuration is not read.
template <typename State>
Result<ordered_json> stop_task(Guarded<State>& state, const std::string& job_id) {
    // The entry is gone before the task is told to stop, so a start arriving in between sees no
    // running task and may register its own without this stop touching it.
    StopHandle handle = TRY(take_stop_handle(state, job_id));
    handle.stop();
    return ordered_json(nullptr);
}

}  // namespace

// The start handlers hold `triggers` by reference, so it must outlive the dispatcher. The stop
// handlers do not need it, because the stored handle is enough to end a task.
void register_trigger_commands(Dispatcher& dispatcher, StartupServices& triggers) {
    must_register(dispatcher, {"start_watching_job",
                               {text_arg("jobId")},
                               [&triggers](const CommandContext& ctx, const CommandArgs& args) {
                                   return start_watching_job(ctx, triggers, args.text("jobId"));
                               }});

    must_register(dispatcher, {"stop_watching_job",
                               {text_arg("jobId")},
                               [](const CommandContext& ctx, const CommandArgs& args) {
                                   return stop_task(ctx.states.watcher, args.text("jobId"));
                               }});

    must_register(dispatcher,
                  {"get_watching_jobs",
                   {},
                   [](const CommandContext& ctx, const CommandArgs&) -> Result<ordered_json> {
                       // The ids are copied into the JSON list while the lock is held, so the
                       // answer is a snapshot that later starts and stops do not alter. It
                       // reflects registered handles, not the auto-sync setting of the jobs.
                       return ctx.states.watcher.with_locked([](WatcherState& state) {
                           ordered_json ids = ordered_json::array();
                           for (const auto& [job_id, handle] : state.stop_handles)
                               ids.push_back(job_id);
                           return ids;
                       });
                   }});

    must_register(
        dispatcher,
        {"start_all_watchers", {}, [&triggers](const CommandContext& ctx, const CommandArgs&) {
             // Answers null even if some watchers could not be started; get_watching_jobs shows
             // which ones are registered.
             return start_all_watchers(ctx, triggers);
         }});

    must_register(dispatcher, {"start_scheduler",
                               {text_arg("jobId")},
                               [&triggers](const CommandContext& ctx, const CommandArgs& args) {
                                   return start_scheduler(ctx, triggers, args.text("jobId"));
                               }});

    must_register(dispatcher, {"stop_scheduler",
                               {text_arg("jobId")},
                               [](const CommandContext& ctx, const CommandArgs& args) {
                                   // Shares stop_task with the watcher command; the state passed
                                   // in decides which kind of task ends, so a job's watcher keeps
                                   // running when its schedule is stopped.
                                   return stop_task(ctx.states.scheduler, args.text("jobId"));
                               }});
}

}  // namespace fv::shell
