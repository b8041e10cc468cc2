#include "shell/commands_settings.hpp"

#include "store/config.hpp"
#include "store/history.hpp"

namespace fv::shell {
namespace {

using nlohmann::ordered_json;
using store::AppConfig;

// Records of one job handed out when the page gives no limit.
constexpr std::uint64_t DEFAULT_HISTORY_LIMIT = 50;

Result<ordered_json> to_answer(Result<void> result) {
    if (!result) return std::move(result).error();
    return ordered_json(nullptr);
}

// Sets one setting under the config lock; the save's text is the answer.
Result<ordered_json> change_setting(const std::function<void(AppConfig&)>& change) {
    return to_answer(AppConfig::modify([&](AppConfig& config) -> Result<void> {
        change(config);
        return ok();
    }));
}

}  // namespace

void register_settings_commands(Dispatcher& dispatcher) {
    auto add = [&](std::string_view name, CommandBody body) {
        auto registered = dispatcher.register_command(name, std::move(body));
        (void)registered;  // names come from the table
    };

    // The toggles set the value they are given; they never flip it.
    add("toggle_desktop_notifications", [](const CommandArgs& args) -> Result<ordered_json> {
        bool enabled = args.boolean("enabled");
        return change_setting([&](AppConfig& config) { config.desktop_notifications = enabled; });
    });
    add("get_desktop_notifications", [](const CommandArgs&) -> Result<ordered_json> {
        return ordered_json(AppConfig::load().desktop_notifications);
    });

    add("toggle_ransomware_protection", [](const CommandArgs& args) -> Result<ordered_json> {
        bool enabled = args.boolean("enabled");
        return change_setting([&](AppConfig& config) { config.ransomware_protection = enabled; });
    });
    add("get_ransomware_protection", [](const CommandArgs&) -> Result<ordered_json> {
        return ordered_json(AppConfig::load().ransomware_protection);
    });

    add("set_upload_speed_limit", [](const CommandArgs& args) -> Result<ordered_json> {
        std::optional<std::uint32_t> kbps = args.optional_u32("kbps");
        return change_setting([&](AppConfig& config) { config.upload_speed_limit_kbps = kbps; });
    });
    add("get_upload_speed_limit", [](const CommandArgs&) -> Result<ordered_json> {
        auto limit = AppConfig::load().upload_speed_limit_kbps;
        return limit ? ordered_json(*limit) : ordered_json(nullptr);
    });

    // Synchronous: answered on the caller's (main) thread. Holding the config
    // lock keeps a setter in flight from saving its older copy over the reset.
    add("reset_settings", [](const CommandArgs&) -> Result<ordered_json> {
        auto guard = AppConfig::lock();
        return to_answer(AppConfig::clear_degraded_and_reset());
    });
    add("get_startup_warnings", [](const CommandArgs&) -> Result<ordered_json> {
        ordered_json warnings;
        warnings["configRecovery"] = store::recovery_state_text(store::recovery_state());
        return warnings;
    });
}

void register_history_commands(Dispatcher& dispatcher) {
    auto add = [&](std::string_view name, CommandBody body) {
        auto registered = dispatcher.register_command(name, std::move(body));
        (void)registered;  // names come from the table
    };

    add("get_backup_history", [](const CommandArgs& args) -> Result<ordered_json> {
        auto history = TRY(store::HistoryManager::create());
        std::optional<std::string> job_id = args.optional_text("jobId");
        std::optional<std::uint64_t> limit = args.optional_u64("limit");
        std::vector<store::BackupRecord> records;
        if (job_id) {
            records = history.get_job_history(
                *job_id, static_cast<std::size_t>(limit.value_or(DEFAULT_HISTORY_LIMIT)));
        } else {
            records = history.get_all_records();
            if (limit && *limit < records.size()) records.resize(static_cast<std::size_t>(*limit));
        }
        ordered_json list = ordered_json::array();
        for (const auto& record : records) list.push_back(store::to_json(record));
        return list;
    });

    add("delete_history_record", [](const CommandArgs& args) -> Result<ordered_json> {
        auto history = TRY(store::HistoryManager::create());
        return to_answer(history.delete_record(args.text("recordId")));
    });

    add("get_health_summary", [](const CommandArgs&) -> Result<ordered_json> {
        AppConfig config = AppConfig::load();
        auto history = TRY(store::HistoryManager::create());
        return store::to_json(history.get_health_summary(config.jobs));
    });
}

}  // namespace fv::shell
