/*
 * Reads and edits the job list in the configuration on behalf of the page. Reading handlers load
 * the configuration and answer from that copy, while changing ones do their lookup and edit inside
 * a modify_config callback. Creating and updating first pass both paths through validate_paths,
 * which compares them by path_key, so a refused pair never reaches modify_config.
 */
#include "shell/commands_jobs.hpp"

#include "store/config.hpp"
#include "util/utf8.hpp"

namespace fv::shell {
namespace {

using nlohmann::ordered_json;
using store::AppConfig;
using store::BackupJob;

constexpr std::string_view SAME_FOLDER = "Source and destination cannot be the same folder";

// Begins with an explicit array, so a configuration without jobs answers [] and not null.
ordered_json jobs_json(const std::vector<BackupJob>& jobs) {
    ordered_json list = ordered_json::array();
    for (const auto& job : jobs) list.push_back(store::to_json(job));
    return list;
}

}  // namespace

// For example, "D:\Photos\" and "d:/photos//" both give "d:/photos", and a path of slashes alone
// gives an empty key. The key serves comparison only; jobs keep the path as it was given.
std::string path_key(std::string_view path) {
    std::string slashed(path);
    // Must come before the trimming, which looks only for '/': a trailing backslash would
    // otherwise survive and make one folder look like two.
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
    return utf8_lower(slashed);
}

Result<void> validate_paths(std::string_view source,
                            const std::optional<std::string>& destination) {
    // The system would see a shorter path than the one compared here.
    if (source.find('\0') != std::string_view::npos)
        return make_error("Source path must not contain a NUL character", ErrorKind::InvalidInput);
    if (destination && destination->find('\0') != std::string::npos) {
        return make_error("Destination path must not contain a NUL character",
                          ErrorKind::InvalidInput);
    }
    // A job without a local destination is accepted, but only after its source has passed the NUL
    // check.
    if (!destination) return ok();
    if (path_key(source) == path_key(*destination)) {
        return make_error(std::string(SAME_FOLDER), ErrorKind::InvalidInput);
    }
    return ok();
}

void register_job_commands(Dispatcher& dispatcher) {
    must_register(dispatcher,
                  {"get_jobs", {}, [](const CommandContext& ctx, const CommandArgs&) {
                       return Result<ordered_json>(jobs_json(ctx.stores.load_config().jobs));
                   }});

    must_register(dispatcher,
                  {"get_job",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       // Kept in a named local because find_job returns a pointer into it.
                       AppConfig config = ctx.stores.load_config();
                       const BackupJob* job = config.find_job(args.text("jobId"));
                       // An unknown id is answered with null here, whereas update_job reports it
                       // as an error.
                       if (!job) return ordered_json(nullptr);
                       return store::to_json(*job);
                   }});

    must_register(
        dispatcher,
        {"create_job",
         {text_arg("name"), text_arg("sourcePath"), optional_text_arg("destinationPath")},
         [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
             const std::string& source = args.text("sourcePath");
             std::optional<std::string> destination = args.optional_text("destinationPath");
             // Checked before modify_config, so bad input is refused without entering the
             // configuration change.
             TRY(validate_paths(source, destination));
             return ctx.stores.modify_config<ordered_json>(
                 [&](AppConfig& config) -> Result<ordered_json> {
                     BackupJob job = BackupJob::create(args.text("name"), source, destination);
                     // The answer is built before the job is moved into the configuration;
                     // afterwards the local job could no longer be relied on.
                     ordered_json answer = store::to_json(job);
                     config.add_job(std::move(job));
                     return answer;
                 });
         }});

    must_register(
        dispatcher,
        {"update_job",
         {record_arg<BackupJob>("job", store::read_backup_job)},
         [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
             const auto& job = args.record<BackupJob>("job");
             TRY(validate_paths(job.source_path, job.destination_path));
             return answer_null(ctx.stores.modify_config([&](AppConfig& config) -> Result<void> {
                 // Looked up inside the callback, on the configuration being changed, so a job
                 // deleted in the meantime is reported as missing and not added back. The whole
                 // stored record is then overwritten, not merged field by field, so the page has
                 // to send a complete job.
                 BackupJob* stored = config.find_job(job.id);
                 if (!stored) return make_error("Job not found", ErrorKind::NotFound);
                 *stored = job;
                 return ok();
             }));
         }});

    must_register(dispatcher,
                  {"delete_job",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       // Saved also when nothing matched, as a delete always rewrites the file.
                       return ctx.stores.modify_config<ordered_json>(
                           [&](AppConfig& config) -> Result<ordered_json> {
                               std::size_t before = config.jobs.size();
                               config.remove_job(args.text("jobId"));
                               // Comparing sizes tells whether anything was removed: going from 3
                               // jobs to 2 answers true, staying at 3 answers false.
                               return ordered_json(config.jobs.size() < before);
                           });
                   }});
}

}  // namespace fv::shell
