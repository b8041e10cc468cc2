// The seam of a backup run's cloud upload phase: after the local phase, the
// run hands its enabled cloud destinations and source list to it.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/scan.hpp"
#include "store/records/cloud_destination.hpp"

namespace fv::engine {

// The run's state that the cloud phase adds to.
struct CloudRunState {
    std::vector<std::string>& error_messages;
    std::vector<std::string>& copied_files;  // at most MAX_COPIED_FILES, no repeats
    std::uint64_t& errors;
    std::uint64_t& cloud_files_uploaded;
};

// Emits one cloud "backup-progress" event (fileName "☁ " + name).
class CloudProgress {
public:
    virtual ~CloudProgress() = default;
    virtual void report(std::uint64_t current, std::uint64_t total, std::string_view name,
                        std::uint64_t uploaded, std::uint64_t unchanged) = 0;
};

class CloudPhase {
public:
    virtual ~CloudPhase() = default;

    // Whether uploads can happen at all. A run of a job without a local
    // destination refuses to start when they cannot, rather than report a
    // run that backed nothing up.
    virtual bool available() const = 0;

    // Uploads the files to each destination (enabled ones, in stored order),
    // leaving a destination's file loop when `stop` is requested. Writes
    // every log line of the phase, "Starting cloud sync phase" included.
    virtual void run(const std::string& job_id,
                     const std::vector<cloud::CloudDestination>& destinations,
                     const SourceList& files, std::stop_token stop, CloudProgress& progress,
                     CloudRunState& state) = 0;
};

// Until cloud uploads exist: each enabled destination counts one error that
// says so, and a job with only cloud destinations cannot run.
class UnavailableCloudPhase final : public CloudPhase {
public:
    bool available() const override { return false; }
    void run(const std::string& job_id, const std::vector<cloud::CloudDestination>& destinations,
             const SourceList& files, std::stop_token stop, CloudProgress& progress,
             CloudRunState& state) override;
};

// The fileName of a cloud progress event: the cloud sign, a blank, the name.
std::string cloud_progress_name(std::string_view name);

}  // namespace fv::engine
