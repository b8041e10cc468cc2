// CloudBackend: the narrow interface a backup run uploads through, the
// factory that picks an implementation by provider, and the local MD5 that
// decides whether a file must go up again.
#pragma once

#include "store/records/cloud_destination.hpp"
#include "util/file_ops.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace fv::cloud {

// Every operation blocks its calling thread until the service answers (or the
// stop token ends the request, with an error of kind Cancelled). A backend
// keeps no state between calls: the access token and folder id travel as
// arguments. Used by one thread at a time; one per destination and run.
class CloudBackend {
public:
    virtual ~CloudBackend() = default;

    // A short-lived access token from a refresh token.
    virtual Result<std::string> get_access_token(std::stop_token stop,
                                                 std::string_view refresh_token) = 0;
    // The id of the folder named by `folder_path`, created when missing.
    virtual Result<std::string> ensure_folder(std::stop_token stop, std::string_view access_token,
                                              std::string_view folder_path) = 0;
    // Stores the local file in the folder under `remote_name` (the path
    // relative to the job's source, '/'-separated).
    virtual Result<void> upload_file(std::stop_token stop, std::string_view access_token,
                                     std::string_view folder_id,
                                     const std::filesystem::path& local_path,
                                     std::string_view remote_name) = 0;
    // The MD5 (lowercase hex) of the stored file of that name, or nullopt.
    virtual Result<std::optional<std::string>> file_md5(std::stop_token stop,
                                                        std::string_view access_token,
                                                        std::string_view folder_id,
                                                        std::string_view name) = 0;
};

// Makes the backend for a provider, or the provider's "not yet implemented"
// text. The production factory reads the OAuth client credentials from the
// configuration at each call; tests hand the run a factory of their own.
using BackendFactory = std::function<Result<std::unique_ptr<CloudBackend>>(CloudProvider provider)>;
Result<std::unique_ptr<CloudBackend>> create_backend(CloudProvider provider);

// MD5 of a local file as 32 lowercase hex digits, read in 8 KiB pieces.
// Errors: "Failed to open file for MD5: {}", "Failed to read file for MD5: {}".
Result<std::string> compute_file_md5(const std::filesystem::path& path,
                                     FileOps& ops = system_file_ops());

}  // namespace fv::cloud
