/*
 * Wraps the engine's restore and verification in job lookup and cancellation bookkeeping, and
 * manages a job's encryption password. A run looks up its job, stores a stop source in the shared
 * BackupState under a key built from the job id, calls the engine with the matching token and
 * removes the entry when the engine returns. cancel_restore works from another call by finding
 * that entry and signalling it. The password commands bypass this state and work on the hash kept
 * in the job's configuration.
 */
#include "shell/commands_restore.hpp"

#include "engine/encryption.hpp"
#include "engine/restore.hpp"
#include "store/config.hpp"
#include "util/log.hpp"

#include <algorithm>

namespace fv::shell {
namespace {

using nlohmann::ordered_json;
using store::AppConfig;

constexpr std::string_view LOG_TARGET = "ferrovane_lib";

// Returns a copy of the job, since the configuration it was found in ends with this function. A
// run therefore keeps the settings it started with, even if the job is edited meanwhile.
std::optional<store::BackupJob> find_job(const CommandContext& ctx, std::string_view job_id) {
    AppConfig config = ctx.stores.load_config();
    if (const store::BackupJob* job = config.find_job(job_id)) return *job;
    return std::nullopt;
}

// Covers the space and the range from tab to carriage return, which includes line feed, vertical
// tab and form feed. Empty text counts as blank too, because all_of is true for an empty range.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Registers a fresh token under `key`, replacing (without triggering) any
// earlier one.
Result<std::stop_token> register_run(Guarded<BackupState>& backups, const std::string& key) {
    // Copies of a stop_source share one stop state, so a request made through the copy in the map
    // reaches the token returned below.
    std::stop_source source;
    TRY(backups.with_locked(
        [&](BackupState& state) { state.cancel_tokens.insert_or_assign(key, source); }));
    return source.get_token();
}

// Erasing an absent key does nothing, and erasing a present one does not request a stop.
Result<void> unregister_run(Guarded<BackupState>& backups, const std::string& key) {
    return backups.with_locked([&](BackupState& state) { state.cancel_tokens.erase(key); });
}

}  // namespace

// Job "a1" gives "restore_a1" here and "verify_a1" below, so a backup, a restore and a
// verification of one job each have their own map entry.
std::string restore_run_key(std::string_view job_id) {
    return "restore_" + std::string(job_id);
}

std::string verify_run_key(std::string_view job_id) {
    return "verify_" + std::string(job_id);
}

Result<void> start_restore(const CommandContext& ctx, const RestoreRequest& request) {
    Guarded<BackupState>& backups = ctx.states.backup;
    auto job = find_job(ctx, request.job_id);
    if (!job) return make_error("Job not found", ErrorKind::NotFound);
    const std::string key = restore_run_key(request.job_id);
    // Registered before the engine is called, so that a cancel arriving early in the run already
    // finds the token.
    const std::stop_token stop = TRY(register_run(backups, key));
    const engine::ConflictResolution resolution =
        engine::parse_conflict_resolution(request.conflict_resolution);
    // This check comes after registration, so it has to remove the entry before returning. Any
    // further early exit added between here and the engine call must do the same.
    if (!job->destination_path) {
        (void)unregister_run(backups, key);
        return make_error("Cannot restore: no local backup destination configured for this job.",
                          ErrorKind::InvalidInput);
    }

    engine::RestoreOptions options;
    options.job_id = request.job_id;
    options.job_name = job->name;
    // A restore runs the backup backwards: the job's destination is read from, and its source is
    // the default folder to write to.
    options.source = *job->destination_path;
    // An empty or blank folder is no choice of folder at all.
    const bool chosen = request.restore_to && !is_blank(*request.restore_to);
    options.restore_to = chosen ? *request.restore_to : job->source_path;
    options.exclusion_patterns = job->exclusion_patterns;
    options.encryption_password = request.encryption_password;
    options.resolution = resolution;
    // The outcome is held and not unwrapped with TRY, because a failure returned at this point
    // would leave the token registered.
    auto outcome = engine::perform_restore(stop, options, ctx.events, ctx.clock);

    // Cleanup goes first, then the engine's own error is passed on. If the cleanup itself fails,
    // that error is returned instead.
    TRY(unregister_run(backups, key));
    if (!outcome) return std::move(outcome).error();
    const std::string job_id = request.job_id;
    // Cancellation is tested before the error count, so a cancelled run is logged as cancelled
    // even when some files had failed.
    if (outcome->status == engine::RestoreOutcome::Status::Cancelled) {
        log(LogLevel::Info, LOG_TARGET, "Restore cancelled by user", {{"job_id", job_id}});
    } else if (outcome->errors == 0) {
        log(LogLevel::Info, LOG_TARGET, "Restore completed successfully",
            {{"job_id", job_id},
             {"files_restored", std::to_string(outcome->files_restored)},
             {"files_skipped", std::to_string(outcome->files_skipped)}});
    } else {
        // File errors lower the log level but not the result: with 10 files restored and 2 errors,
        // this logs a warning and the caller still gets success. The counts appear only in the
        // log.
        log(LogLevel::Warn, LOG_TARGET, "Restore completed with errors",
            {{"job_id", job_id},
             {"files_restored", std::to_string(outcome->files_restored)},
             {"files_skipped", std::to_string(outcome->files_skipped)},
             {"errors", std::to_string(outcome->errors)}});
    }
    return ok();
}

Result<engine::VerificationResult> run_verification(const CommandContext& ctx,
                                                    const std::string& job_id) {
    Guarded<BackupState>& backups = ctx.states.backup;
    auto job = find_job(ctx, job_id);
    if (!job) return make_error("Job not found", ErrorKind::NotFound);
    // Both refusals happen before registration, so unlike start_restore they have no entry to
    // remove.
    if (!job->destination_path)
        return make_error("No local backup destination", ErrorKind::InvalidInput);
    const std::string key = verify_run_key(job_id);
    const std::stop_token stop = TRY(register_run(backups, key));
    auto result =
        engine::verify_backup(stop, ctx.events, ctx.clock, job_id, *job->destination_path);
    // The result is returned only after the entry is gone, and a failed verification passes
    // through unchanged.
    TRY(unregister_run(backups, key));
    return result;
}

void register_restore_commands(Dispatcher& dispatcher) {
    must_register(
        dispatcher,
        {"start_restore",
         {text_arg("jobId"), optional_text_arg("restoreTo"),
          optional_text_arg("conflictResolution"), optional_text_arg("encryptionPassword")},
         [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
             RestoreRequest request;
             request.job_id = args.text("jobId");
             request.restore_to = args.optional_text("restoreTo");
             request.conflict_resolution = args.optional_text("conflictResolution");
             // The password moves into a SecretText, and the plain local copy is wiped as soon as
             // that exists. Without the argument, the request carries no password.
             if (auto password = args.optional_text("encryptionPassword")) {
                 request.encryption_password = SecretText(*password);
                 wipe_text(*password);
             }
             return answer_null(start_restore(ctx, request));
         }});

    must_register(dispatcher,
                  {"cancel_restore",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       // Has to use the same key function as start_restore, or the lookup would
                       // miss the running restore.
                       const std::string key = restore_run_key(args.text("jobId"));
                       // Only signals the stop and does not wait for the restore to end; the entry
                       // stays until start_restore removes it. With no restore registered for the
                       // job, this still succeeds.
                       return answer_null(ctx.states.backup.with_locked([&](BackupState& state) {
                           auto it = state.cancel_tokens.find(key);
                           if (it != state.cancel_tokens.end()) it->second.request_stop();
                       }));
                   }});

    must_register(dispatcher,
                  {"verify_backup",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       // Runs to the end before answering. Its token lies under the verification
                       // key, so cancel_restore does not stop it.
                       auto result = run_verification(ctx, args.text("jobId"));
                       if (!result) return std::move(result).error();
                       return engine::to_json(*result);
                   }});

    must_register(
        dispatcher,
        {"set_encryption_password",
         {text_arg("jobId"), text_arg("password")},
         [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
             const std::string& job_id = args.text("jobId");
             const SecretText password(args.text("password"));
             // Hashing takes a moment and 64 MiB: done before the
             // config lock is taken.
             auto hash = engine::hash_password(password.view());
             return answer_null(ctx.stores.modify_config([&](AppConfig& config) -> Result<void> {
                 store::BackupJob* job = config.find_job(job_id);
                 // A missing job is reported ahead of a failed hash, as the hash result is
                 // examined only after the lookup.
                 if (!job) return make_error("Job not found", ErrorKind::NotFound);
                 if (!hash) return hash.error();
                 job->encryption_password_hash = *hash;
                 return ok();
             }));
         }});

    must_register(dispatcher,
                  {"verify_encryption_password",
                   {text_arg("jobId"), text_arg("password")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       auto job = find_job(ctx, args.text("jobId"));
                       if (!job) return make_error("Job not found", ErrorKind::NotFound);
                       // Having no password set is an error, while a wrong password is an ordinary
                       // answer of false, so the page can tell the two apart.
                       if (!job->encryption_password_hash)
                           return make_error("No encryption password set", ErrorKind::InvalidInput);
                       const SecretText password(args.text("password"));
                       return ordered_json(engine::verify_password(password.view(),
                                                                   *job->encryption_password_hash));
                   }});
}

}  // namespace fv::shell
