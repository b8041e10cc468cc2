// The cloud upload phase of a backup run: for each enabled destination, a
// backend, tokens and a folder, then every source file whose MD5 differs
// from the copy under its name in the destination's folder goes up.
#pragma once

#include "cloud/backend.hpp"
#include "cloud/secret_store.hpp"
#include "engine/cloud_phase.hpp"

#include <memory>

namespace fv::cloud {

// Fills the run's cloud seam. Log target ferrovane_lib::backup. Holds no
// state between runs: the backend, tokens and folder id live for one
// destination's turn. Called from the run's thread.
class UploadPhase final : public engine::CloudPhase {
public:
    UploadPhase(std::shared_ptr<SecretStore> secrets, BackendFactory backends = create_backend)
        : m_secrets(std::move(secrets)), m_backends(std::move(backends)) {}

    bool available() const override { return true; }
    void run(const std::string& job_id, const std::vector<CloudDestination>& destinations,
             const engine::SourceList& files, std::stop_token stop, engine::CloudProgress& progress,
             engine::CloudRunState& state) override;

private:
    std::shared_ptr<SecretStore> m_secrets;
    BackendFactory m_backends;
};

}  // namespace fv::cloud
