/*
 * Finds, downloads and installs program updates. UpdaterService::updater turns the settings into a
 * PackageUpdater, or an error if the key, endpoint or running version is unusable. check reads the
 * manifest and returns an offer, or nothing if the version is not newer; download_and_install
 * takes an offer back, collects its package in memory, verifies it and hands the same bytes to
 * install_program. Both requests make their own HTTP client, and the updater's members do not
 * change after construction, so the offer is all that links a check to an install.
 */
#include "platform/updater/updater.hpp"

#include "platform/updater/install.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/version.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

#include <charconv>

namespace fv::platform::updater {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::updater";

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// A redirect the client would not follow (to anything but https) ends the
// transfer at its 3xx answer, with the client's reason as the body error.
std::optional<std::string> refused_redirect(const http::Response& answer) {
    // A 3xx answer without a body error is not caught here; it falls through to the caller's
    // status check.
    if (answer.status >= 300 && answer.status <= 399 && answer.body_error) {
        return *answer.body_error;
    }
    return std::nullopt;
}

// The text the page shows for a refused download, backquotes included.
Error download_status_error(int status) {
    return make_error("`Download request failed with status: " + http::status_text(status) + "`");
}

// A missing, malformed or overflowing value counts as an unknown length, not as an error. "123abc"
// stops at the "a", so `end` falls short and nothing is returned.
std::optional<std::uint64_t> content_length(const http::Response& head) {
    auto value = head.header("Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

// Holds its own copies of the settings, the key and the parsed running version, so it does not
// depend on the service that made it.
class PackageUpdater final : public shell::Updater {
public:
    PackageUpdater(const UpdaterSettings& settings, MinisignPublicKey key, Version running)
        : m_settings(settings), m_key(key), m_running(std::move(running)) {}

    Result<std::optional<shell::UpdateOffer>> check(std::stop_token stop) override;
    Result<void> download_and_install(const shell::UpdateOffer& offer,
                                      const shell::DownloadProgress& progress,
                                      std::stop_token stop) override;

private:
    Result<http::Client> make_client() const;
    Result<std::string> download(const shell::UpdateOffer& offer,
                                 const shell::DownloadProgress& progress, std::stop_token stop);

    UpdaterSettings m_settings;
    MinisignPublicKey m_key;
    Version m_running;
};

Result<http::Client> PackageUpdater::make_client() const {
    // No total time is set here: check adds one to its request, while download passes none and
    // relies on the stall limit, so a slow transfer may go on as long as bytes arrive.
    return http::Client::create({
        .ca_file = m_settings.ca_file,
        .connect_timeout = m_settings.connect_timeout,
        .low_speed_bytes = 1,
        .low_speed_time = m_settings.stall_timeout,
        .user_agent = "FerroVane/" + m_settings.running_version,
    });
}

// Has three outcomes: an error, an empty optional when there is nothing newer, or an offer whose
// version, address and signature come from the manifest.
Result<std::optional<shell::UpdateOffer>> PackageUpdater::check(std::stop_token stop) {
    http::Client client = TRY(make_client());
    auto answer = client.send(stop, {
                                        .method = http::Method::Get,
                                        .url = m_settings.endpoint,
                                        .headers = {{"Accept", "application/json"}},
                                        .max_body = m_settings.max_manifest_size,
                                        .redirects = http::Redirects::Follow,
                                        .total_timeout = m_settings.check_timeout,
                                    });
    if (!answer) {
        return make_error("Could not reach the update server: " + answer.error().message,
                          answer.error().kind);
    }
    // Tested before the status, since a 3xx is not a success either and the message would then
    // lose the client's reason.
    if (auto reason = refused_redirect(*answer)) {
        return make_error("Could not reach the update server: " + *reason, ErrorKind::Io);
    }
    if (!is_success(answer->status)) {
        return make_error("The update server answered " + http::status_text(answer->status));
    }
    // Comes after the status check, so a refusing server is reported by its status even when its
    // body also broke off.
    if (answer->body_error) {
        return make_error("Could not read the update manifest: " + *answer->body_error,
                          ErrorKind::Io);
    }

    UpdateManifest manifest = TRY(parse_update_manifest(answer->body));
    auto offered = parse_version(manifest.version);
    if (!offered) {
        return make_error("Invalid update manifest: " + offered.error().message,
                          ErrorKind::InvalidInput);
    }
    // Decided before the package is looked at, so a manifest without one for this platform is an
    // error only when its version is newer. With 1.1.0 running, 1.1.0+5 compares equal and gives
    // no offer, while 1.2.0-beta.1 goes on.
    if (compare_versions(*offered, m_running) <= 0) return std::nullopt;
    if (!manifest.package) {
        return make_error(
            "The update manifest offers no package for " + std::string(UPDATE_PLATFORM),
            ErrorKind::InvalidInput);
    }
    if (!manifest.package->url.starts_with("https://")) {
        return make_error("The update package's address is not https: " + manifest.package->url,
                          ErrorKind::InvalidInput);
    }
    log(LogLevel::Info, LOG_TARGET, "Update offered", {{"version", offered->to_string()}});
    return shell::UpdateOffer{
        .version = offered->to_string(),
        .notes = manifest.notes,
        .url = manifest.package->url,
        .signature = manifest.package->signature,
    };
}

// Collects the package in memory through two callbacks: on_head judges the status and announced
// length, and sink appends the chunks. Both share `package`, `total` and `refused` with the checks
// that follow send.
Result<std::string> PackageUpdater::download(const shell::UpdateOffer& offer,
                                             const shell::DownloadProgress& progress,
                                             std::stop_token stop) {
    http::Client client = TRY(make_client());
    const std::uint64_t limit = m_settings.max_package_size;
    std::string package;
    // Stays empty when the server gives no readable length; progress then reports without a total.
    std::optional<std::uint64_t> total;
    std::optional<Error> refused;  // why we cut the transfer ourselves

    http::Request request{
        .method = http::Method::Get,
        .url = offer.url,
        .headers = {{"Accept", "application/octet-stream"}},
        .redirects = http::Redirects::Follow,
    };
    // A refusal is stored in `refused` as well as returned, so the exact error can be handed on
    // after send, whatever send itself reports for the cut transfer.
    request.on_head = [&](const http::Response& head) -> Result<void> {
        if (!is_success(head.status)) {
            refused = download_status_error(head.status);
            return *refused;
        }
        total = content_length(head);
        // Refusing here also keeps the reserve below within the limit, whatever length the server
        // announces.
        if (total && *total > limit) {
            refused = make_error("The update package is too large (" + std::to_string(*total) +
                                     " bytes; at most " + std::to_string(limit) + ")",
                                 ErrorKind::InvalidInput);
            return *refused;
        }
        if (total) package.reserve(static_cast<std::size_t>(*total));
        return ok();
    };
    request.sink = [&](std::string_view chunk) -> Result<void> {
        // The announced length may be missing or wrong, so the real size is checked before each
        // append. With a limit of 100 and 90 bytes held, a chunk of 10 passes and one of 11 is
        // refused.
        if (package.size() + chunk.size() > limit) {
            refused = make_error(
                "The update package is too large (more than " + std::to_string(limit) + " bytes)",
                ErrorKind::InvalidInput);
            return *refused;
        }
        package.append(chunk);
        // Reports the size of this chunk, not the sum so far; the receiver has to add them up.
        progress(chunk.size(), total);
        return ok();
    };

    auto answer = client.send(stop, request);
    // Must come before the look at `answer`, or our own refusal would be reported as a failed
    // transfer.
    if (refused) return *refused;
    if (!answer) {
        return make_error("Failed to download the update: " + answer.error().message,
                          answer.error().kind);
    }
    if (auto reason = refused_redirect(*answer)) {
        return make_error("Failed to download the update: " + *reason, ErrorKind::Io);
    }
    if (!is_success(answer->status)) {
        // An answer without a body never reached on_head.
        return download_status_error(answer->status);
    }
    if (answer->body_error) {
        return make_error("Failed to download the update: " + *answer->body_error, ErrorKind::Io);
    }
    // Without an announced length there is nothing to compare; a short package then goes on to the
    // signature check.
    if (total && package.size() != *total) {
        return make_error("Failed to download the update: the package arrived incomplete",
                          ErrorKind::Io);
    }
    return package;
}

Result<void> PackageUpdater::download_and_install(const shell::UpdateOffer& offer,
                                                  const shell::DownloadProgress& progress,
                                                  std::stop_token stop) {
    std::string package = TRY(download(offer, progress, stop));
    // A view into `package`, which must stay alive and unchanged until install_program returns, so
    // that the bytes installed are the bytes verified.
    auto bytes = std::as_bytes(std::span(package.data(), package.size()));
    // Nothing touches the disk before the signature holds.
    TRY(verify_signature(m_key, bytes, offer.signature));
    if (m_settings.executable.empty()) {
        return make_error("Failed to install the update: the running program's file is unknown",
                          ErrorKind::Io);
    }
    TRY(install_program(m_settings.executable, bytes));
    log(LogLevel::Info, LOG_TARGET, "Update installed", {{"version", offer.version}});
    return ok();
}

}  // namespace

// Each call decodes the key and parses the running version anew, and returns a separate updater
// with its own copy of the settings.
Result<std::shared_ptr<shell::Updater>> UpdaterService::updater() {
    MinisignPublicKey key = TRY(decode_public_key(m_settings.public_key));
    if (!m_settings.endpoint.starts_with("https://")) {
        return make_error("Invalid update endpoint: " + m_settings.endpoint);
    }
    auto running = parse_version(m_settings.running_version);
    if (!running) return make_error("Invalid running version: " + running.error().message);
    return std::shared_ptr<shell::Updater>(
        std::make_shared<PackageUpdater>(m_settings, key, std::move(running).value()));
}

}  // namespace fv::platform::updater
