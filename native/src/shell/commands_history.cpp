/*
 * Serves the stored run records to the page and derives a health summary from them. Each handler
 * opens the history through the context's stores first and ends with that error if it cannot.
 * Listing has two paths, one for a single job and one for all records, which treat a missing limit
 * differently.
 */
#include "shell/commands_history.hpp"

#include "store/history.hpp"

namespace fv::shell {
namespace {

using nlohmann::ordered_json;

// Records of one job handed out when the page gives no limit.
constexpr std::uint64_t DEFAULT_HISTORY_LIMIT = 50;

}  // namespace

void register_history_commands(Dispatcher& dispatcher) {
    must_register(dispatcher,
                  {"get_backup_history",
                   {optional_text_arg("jobId"), optional_u64_arg("limit")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       auto history = TRY(ctx.stores.history());
                       std::optional<std::string> job_id = args.optional_text("jobId");
                       std::optional<std::uint64_t> limit = args.optional_u64("limit");
                       std::vector<store::BackupRecord> records;
                       if (job_id) {
                           // The history applies the limit itself here; without one, at most 50
                           // records of the job are asked for.
                           records = history.get_job_history(
                               *job_id,
                               static_cast<std::size_t>(limit.value_or(DEFAULT_HISTORY_LIMIT)));
                       } else {
                           // With no job named, a missing limit means every record.
                           records = history.get_all_records();
                           // The size test keeps resize from growing the list with empty records:
                           // with 25 records, a limit of 10 leaves the first 10, while a limit of
                           // 40 changes nothing.
                           if (limit && *limit < records.size())
                               records.resize(static_cast<std::size_t>(*limit));
                       }
                       // Started as an array so that no records answer [] and not null.
                       ordered_json list = ordered_json::array();
                       for (const auto& record : records) list.push_back(store::to_json(record));
                       return list;
                   }});

    must_register(dispatcher,
                  {"delete_history_record",
                   {text_arg("recordId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       auto history = TRY(ctx.stores.history());
                       return answer_null(history.delete_record(args.text("recordId")));
                   }});

    must_register(
        dispatcher,
        {"get_health_summary",
         {},
         [](const CommandContext& ctx, const CommandArgs&) -> Result<ordered_json> {
             store::AppConfig config = ctx.stores.load_config();
             auto history = TRY(ctx.stores.history());
             // The summary needs the configured jobs as well as the records, and takes the time
             // from the context's clock, not from the system directly.
             return store::to_json(history.get_health_summary(config.jobs, ctx.clock.now_utc()));
         }});
}

}  // namespace fv::shell
