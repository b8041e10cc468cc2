/*
 * Sends the run's source files to each given destination in turn, one file at a time. A turn needs
 * a backend, a refresh token, an access token and a folder, in that order, as each step feeds a
 * later one; a failure there ends only that destination's turn. Errors, copied names and the
 * upload count go into the caller's run state, while the counts shown as progress start again for
 * each destination.
 */
#include "cloud/upload_phase.hpp"

#include "cloud/token_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

#include <algorithm>

namespace fv::cloud {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::backup";
// Limits the list of names only; uploads beyond it are still counted.
constexpr std::size_t MAX_COPIED_FILES = 200;

// A refused refresh carries the token endpoint's answer, which the run's
// messages keep but the log never shows.
std::string loggable(const Error& error) {
    const std::string& text = error.message;
    // Keeps the closing bracket and drops what follows: "Token refresh failed (400): body" becomes
    // "Token refresh failed (400)". If "): " is missing, npos + 1 wraps to 0 and the result is
    // empty, so the answer stays out of the log in that case too.
    if (text.starts_with("Token refresh failed (")) return text.substr(0, text.find("): ") + 1);
    return text;
}

}  // namespace

void UploadPhase::run(const std::string& job_id, const std::vector<CloudDestination>& destinations,
                      const engine::SourceList& files, std::stop_token stop,
                      engine::CloudProgress& progress, engine::CloudRunState& state) {
    log(LogLevel::Info, LOG_TARGET, "Starting cloud sync phase",
        {{"job_id", job_id}, {"destinations", std::to_string(destinations.size())}});
    const std::uint64_t total = files.size();
    for (const CloudDestination& destination : destinations) {
        const std::string cloud(provider_text(destination.provider));
        // A stop during a request is the run's cancellation, not this
        // destination's failure.
        auto fail = [&](std::string_view message, std::string_view prefix, const Error& error) {
            // Returns without counting or logging, but the caller's continue still ends this
            // destination's turn.
            if (error.kind == ErrorKind::Cancelled) return;
            log(LogLevel::Warn, LOG_TARGET, message,
                {{"cloud", cloud}, {"error", loggable(error)}});
            ++state.errors;
            state.error_messages.push_back(std::string(prefix) + destination.name + ": " +
                                           error.message);
        };

        auto backend = m_backends(destination.provider);
        if (!backend) {
            fail("Cloud backend not available", "Cloud backend for ", backend.error());
            continue;
        }
        // A destination whose token is still held as plain text passes through here unchanged,
        // without opening the secret store.
        auto refresh = retrieve_refresh_token(*m_secrets, destination.refresh_token);
        if (!refresh) {
            fail("Failed to retrieve refresh token", "Token retrieval failed for ",
                 refresh.error());
            continue;
        }
        auto access = (*backend)->get_access_token(stop, *refresh);
        if (!access) {
            fail("Failed to get cloud access token", "Cloud auth failed for ", access.error());
            continue;
        }
        auto folder = (*backend)->ensure_folder(stop, *access, destination.folder_path);
        if (!folder) {
            fail("Failed to ensure cloud folder", "Cloud folder creation failed for ",
                 folder.error());
            continue;
        }

        std::uint64_t uploaded = 0, unchanged = 0, current = 0;
        for (const engine::SourceFile listed : files) {
            if (stop.stop_requested()) break;
            // Counted before the outcome is known, so failed files move the progress on as well.
            // Three files and two destinations report 1 to 3 of 3 twice.
            ++current;
            const std::filesystem::path full_path(listed.full_path);
            // Drive names are the whole relative path, '/'-separated, so the
            // lookup finds what an earlier run uploaded from a sub-folder.
            std::string name = to_utf8_lossy(listed.relative_path);
            bool same = false;
            auto remote = (*backend)->file_md5(stop, *access, *folder, name);
            if (remote && *remote) {
                // The local file is read for its hash only when the remote one is known. A failed
                // lookup, a file not found there or a local hash that cannot be made leaves `same`
                // false, so doubt leads to an upload and not to a skipped file.
                auto local = compute_file_md5(full_path);
                same = local && *local == **remote;
            }
            if (same) {
                ++unchanged;
            } else {
                auto sent = (*backend)->upload_file(stop, *access, *folder, full_path, name);
                if (sent) {
                    ++uploaded;
                    auto& copied = state.copied_files;
                    // The list may already hold this name from the local phase or an earlier
                    // destination, so it is searched first; the limit keeps that search short.
                    if (copied.size() < MAX_COPIED_FILES &&
                        std::find(copied.begin(), copied.end(), name) == copied.end())
                        copied.push_back(name);
                    log(LogLevel::Info, LOG_TARGET, "Uploaded to cloud",
                        {{"cloud", cloud}, {"file", path_to_text(full_path)}});
                } else if (sent.error().kind == ErrorKind::Cancelled) {
                    // Stopped in the middle of the file: not an error of the run.
                    break;
                } else {
                    log(LogLevel::Error, LOG_TARGET, "Cloud upload failed",
                        {{"cloud", cloud},
                         {"file", path_to_text(full_path)},
                         {"error", sent.error().message}});
                    // A failed file is booked and the loop goes on, so one bad file does not keep
                    // the later ones from being sent.
                    ++state.errors;
                    state.error_messages.push_back("Cloud upload to " + destination.name +
                                                   " failed for " + name + ": " +
                                                   sent.error().message);
                }
            }
            // Reached for uploaded, unchanged and failed files alike, but not for one cut off by a
            // stop.
            progress.report(current, total, name, uploaded, unchanged);
        }
        // Both stop exits from the loop also arrive here, so files sent before a stop still count.
        // The sum runs over destinations: one file sent to two of them adds 2.
        state.cloud_files_uploaded += uploaded;
        log(LogLevel::Info, LOG_TARGET, "Cloud sync complete for destination",
            {{"cloud", cloud},
             {"uploaded", std::to_string(uploaded)},
             {"skipped", std::to_string(unchanged)}});
    }
}

}  // namespace fv::cloud
