/*
 * Answers the two update commands with the help of an UpdaterService. Both ask the service for an
 * updater and that updater for an offer; a check turns the offer into a JSON object, an install
 * downloads it, reports progress to the page and restarts the application. An install first looks
 * at the shared backup state and stops there when a run is registered. A step that fails ends the
 * command with that step's error.
 */
#include "shell/commands_update.hpp"

#include "util/log.hpp"

namespace fv::shell {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "ferrovane_lib::updater";

// Stands in where no updater exists. check_for_update ends at its first TRY with this error;
// install_update reaches it only after the backup test has passed.
class UnavailableUpdaterService final : public UpdaterService {
public:
    std::string running_version() const override { return {}; }
    Result<std::shared_ptr<Updater>> updater() override {
        return make_error("Updates are not available in this build");
    }
};

// ordered_json keeps insertion order, so the order of these assignments is the key order the page
// receives.
ordered_json update_info(bool available, const std::string& current, const std::string& offered,
                         const std::string& notes) {
    ordered_json info;
    info["available"] = available;
    info["currentVersion"] = current;
    info["newVersion"] = offered;
    info["notes"] = notes;
    return info;
}

}  // namespace

std::unique_ptr<UpdaterService> UpdaterService::unavailable() {
    return std::make_unique<UnavailableUpdaterService>();
}

Result<ordered_json> check_for_update(UpdaterService& service, std::stop_token stop) {
    const std::string current = service.running_version();
    std::shared_ptr<Updater> updater = TRY(service.updater());
    std::optional<UpdateOffer> offer = TRY(updater->check(stop));
    // Without an offer the running version fills both fields: running 1.2.0 gives currentVersion
    // and newVersion "1.2.0", available false and empty notes.
    if (!offer) return update_info(false, current, current, "");
    return update_info(true, current, offer->version, offer->notes.value_or(""));
}

Result<ordered_json> install_update(UpdaterService& service, Guarded<BackupState>& backups,
                                    AppHandle& app, std::stop_token stop) {
    // Held for the emptiness test only: a run started after it is not
    // refused and ends with the restart.
    auto busy =
        backups.with_locked([](BackupState& state) { return !state.cancel_tokens.empty(); });
    // Two answers are nested here: the outer result tells whether the lock could be used, the
    // inner bool whether a run is registered. The outer one must be tested before it is
    // dereferenced.
    if (!busy) return make_error(std::string(BACKUP_LOCK_POISONED));
    if (*busy) return make_error(std::string(BACKUP_RUNNING));

    std::shared_ptr<Updater> updater = TRY(service.updater());
    std::optional<UpdateOffer> offer = TRY(updater->check(stop));
    if (!offer) return make_error(std::string(NO_UPDATE));

    log(LogLevel::Info, LOG_TARGET, "Installing update", {{"version", offer->version}});
    // Declared outside the callback so that it adds up over the calls: chunks of 100 and 50 bytes
    // send 100, then 150.
    std::uint64_t downloaded = 0;
    auto progress = [&](std::uint64_t chunk_length, std::optional<std::uint64_t> total) {
        downloaded += chunk_length;
        ordered_json payload;
        payload["downloaded"] = downloaded;
        // An unknown size is sent as null, so the key is present in every event.
        payload["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
        app.emit(UPDATE_PROGRESS_EVENT, std::move(payload));
    };
    if (auto installed = updater->download_and_install(*offer, progress, stop); !installed) {
        log(LogLevel::Warn, LOG_TARGET, "Update not installed",
            {{"version", offer->version}, {"error", installed.error().message}});
        return std::move(installed).error();
    }

    log(LogLevel::Info, LOG_TARGET, "Update installed; restarting", {{"version", offer->version}});
    app.restart();
    // restart() returns only when the new program could not be started.
    return make_error(
        "The update was installed, but FerroVane could not restart. Close and open it again to "
        "use the new version.");
}

void register_update_commands(Dispatcher& dispatcher, UpdaterService& service) {
    // No command of the page cancels these; the tokens never stop.
    must_register(dispatcher,
                  {"check_for_update", {}, [&service](const CommandContext&, const CommandArgs&) {
                       return check_for_update(service, {});
                   }});
    must_register(dispatcher,
                  {"install_update", {}, [&service](const CommandContext& ctx, const CommandArgs&) {
                       return install_update(service, ctx.states.backup, ctx.app, {});
                   }});
}

}  // namespace fv::shell
