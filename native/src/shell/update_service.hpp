// What the update commands need of the updater service: the running version,
// a check of the update endpoint, and the download, signature check and
// installation of an offered package. The platform layer implements it.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace fv::shell {

// An update the endpoint offers: a version newer than the running one.
struct UpdateOffer {
    std::string version;  // as it prints, without a leading "v"
    std::optional<std::string> notes;
    std::string url;        // the package's https address
    std::string signature;  // the text of its minisign signature file
};

// Called on the downloading thread once per received chunk of the package,
// in order: the chunk's length in bytes and the total length the server
// announced (none when it announced none).
using DownloadProgress =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

// One configured updater. Calls block; any thread.
class Updater {
public:
    virtual ~Updater() = default;

    // Fetches the manifest; an offer when its version is newer than the
    // running one, nullopt when it is not. The error text is the page's.
    virtual Result<std::optional<UpdateOffer>> check(std::stop_token stop) = 0;

    // Downloads the whole package into memory, checks its signature against
    // the built-in key and only then installs it. On failure nothing was
    // installed and the program on disk is as it was.
    virtual Result<void> download_and_install(const UpdateOffer& offer,
                                              const DownloadProgress& progress,
                                              std::stop_token stop) = 0;
};

class UpdaterService {
public:
    virtual ~UpdaterService() = default;

    // The running program's version, "1.1.0".
    virtual std::string running_version() const = 0;

    // The updater configured from the application's built-in data (endpoint
    // and public key); fails with the service's text when that data cannot
    // make one. Shared: a command keeps it for its whole run.
    virtual Result<std::shared_ptr<Updater>> updater() = 0;

    // For programs without an updater (tests): updater() fails with "Updates
    // are not available in this build", so no version is ever reported.
    static std::unique_ptr<UpdaterService> unavailable();
};

}  // namespace fv::shell
