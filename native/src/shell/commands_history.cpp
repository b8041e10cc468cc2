#include "shell/commands_history.hpp"

#include "store/history.hpp"

#include <algorithm>
#include <limits>

namespace fv::shell {
namespace {

using nlohmann::ordered_json;

// Records of one job handed out when the page gives no limit.
constexpr std::uint64_t DEFAULT_HISTORY_LIMIT = 50;

}  // namespace

void register_history_commands(Dispatcher& dispatcher) {
    // Written straight from the shared parse: a full history's listing is
    // over 100 MB of JSON, never built as a tree.
    must_register(
        dispatcher,
        text_command(
            "get_backup_history", {optional_text_arg("jobId"), optional_u64_arg("limit")},
            [](const CommandContext& ctx, const CommandArgs& args) -> Result<JsonText> {
                auto history = TRY(ctx.stores.history());
                std::optional<std::string> job_id = args.optional_text("jobId");
                std::optional<std::uint64_t> limit = args.optional_u64("limit");
                auto as_size = [](std::uint64_t n) {
                    return static_cast<std::size_t>(
                        std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
                };
                store::RecordList records =
                    job_id
                        ? history.list_job(*job_id, as_size(limit.value_or(DEFAULT_HISTORY_LIMIT)))
                        : history.list_all(limit ? std::optional(as_size(*limit)) : std::nullopt);
                JsonText answer;
                store::append_records_json(answer.text, records);
                return answer;
            }));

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
             return store::to_json(history.get_health_summary(config.jobs, ctx.clock.now_utc()));
         }});
}

}  // namespace fv::shell
