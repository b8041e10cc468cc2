/*
 * Reads and writes application-wide settings for the page. Setters take their argument and go
 * through change_setting, which applies a small edit inside modify_config, while getters load the
 * configuration anew on each call and keep nothing here. The reset is different: it takes the
 * config lock itself and replaces the settings as a whole. The start-up warning comes from the
 * store's recovery state and not from a loaded configuration.
 */
#include "shell/commands_settings.hpp"

#include "store/config.hpp"

namespace fv::shell {
namespace {

using nlohmann::ordered_json;
using store::AppConfig;

// Sets one setting under the config lock; the save's outcome is the answer.
Result<ordered_json> change_setting(const CommandContext& ctx,
                                    const std::function<void(AppConfig&)>& change) {
    // The edits themselves cannot fail, so the callback reports success each time and an error can
    // come only from modify_config.
    return answer_null(ctx.stores.modify_config([&](AppConfig& config) -> Result<void> {
        change(config);
        return ok();
    }));
}

}  // namespace

void register_settings_commands(Dispatcher& dispatcher) {
    // The toggles set the value they are given; they never flip it.
    must_register(dispatcher, {"toggle_desktop_notifications",
                               {bool_arg("enabled")},
                               [](const CommandContext& ctx, const CommandArgs& args) {
                                   bool enabled = args.boolean("enabled");
                                   // The edit captures a local by reference, which works because
                                   // change_setting has finished with it before this handler
                                   // returns.
                                   return change_setting(ctx, [&](AppConfig& config) {
                                       config.desktop_notifications = enabled;
                                   });
                               }});
    must_register(
        dispatcher,
        {"get_desktop_notifications", {}, [](const CommandContext& ctx, const CommandArgs&) {
             // Wrapped in Result explicitly, since the lambda declares no return type and would
             // otherwise deduce something else.
             return Result<ordered_json>(ctx.stores.load_config().desktop_notifications);
         }});

    must_register(dispatcher, {"toggle_ransomware_protection",
                               {bool_arg("enabled")},
                               [](const CommandContext& ctx, const CommandArgs& args) {
                                   bool enabled = args.boolean("enabled");
                                   // Sets only this field on the configuration handed in under the
                                   // lock, so the other settings are carried along as they are.
                                   return change_setting(ctx, [&](AppConfig& config) {
                                       config.ransomware_protection = enabled;
                                   });
                               }});
    must_register(
        dispatcher,
        {"get_ransomware_protection", {}, [](const CommandContext& ctx, const CommandArgs&) {
             return Result<ordered_json>(ctx.stores.load_config().ransomware_protection);
         }});

    must_register(dispatcher, {"set_upload_speed_limit",
                               {optional_u32_arg("kbps")},
                               [](const CommandContext& ctx, const CommandArgs& args) {
                                   // A missing value is meaningful: sending 500 stores 500, while
                                   // sending none clears the stored limit.
                                   std::optional<std::uint32_t> kbps = args.optional_u32("kbps");
                                   return change_setting(ctx, [&](AppConfig& config) {
                                       config.upload_speed_limit_kbps = kbps;
                                   });
                               }});
    must_register(dispatcher,
                  {"get_upload_speed_limit", {}, [](const CommandContext& ctx, const CommandArgs&) {
                       // Having no limit is answered as null, so the page can tell it apart from a
                       // limit of 0.
                       return Result<ordered_json>(
                           json::or_null(ctx.stores.load_config().upload_speed_limit_kbps));
                   }});

    // Synchronous: answered on the caller's (main) thread. Holding the config
    // lock keeps a setter in flight from saving its older copy over the reset.
    must_register(dispatcher,
                  {"reset_settings", {}, [](const CommandContext& ctx, const CommandArgs&) {
                       // The guard needs a name: an unnamed temporary would release the lock at
                       // the end of this line, before the reset runs.
                       auto guard = ctx.stores.lock_config();
                       // Called on the type and not on a loaded configuration, so the reset does
                       // not depend on reading the current settings first.
                       return answer_null(AppConfig::clear_degraded_and_reset());
                   }});
    must_register(dispatcher,
                  {"get_startup_warnings", {}, [](const CommandContext&, const CommandArgs&) {
                       // An object with a named key and not a bare string, so further warnings can
                       // be added without changing the shape of the answer.
                       ordered_json warnings;
                       warnings["configRecovery"] =
                           store::recovery_state_text(store::recovery_state());
                       return Result<ordered_json>(std::move(warnings));
                   }});
}

}  // namespace fv::shell
