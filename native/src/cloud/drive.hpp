// GoogleDriveBackend: the CloudBackend for Google Drive (REST API v3) —
// access tokens from the OAuth token endpoint, folder and checksum lookup,
// multipart and resumable uploads.
#pragma once

#include "cloud/backend.hpp"
#include "util/file_ops.hpp"
#include "util/http.hpp"

#include <cstdint>
#include <string>

namespace fv::cloud {

// Where the backend sends its requests. The shipped program always uses the
// defaults; tests point both at a fake service on 127.0.0.1.
struct DriveEndpoints {
    std::string token_url = "https://oauth2.googleapis.com/token";
    // The Drive API host: /drive/v3/files and /upload/drive/v3/files below it.
    std::string api_base = "https://www.googleapis.com";
};

// Used when the configuration holds no OAuth client of its own; neither is a
// working credential, so a refresh with them is refused by the service.
inline constexpr std::string_view PLACEHOLDER_CLIENT_ID =
    "YOUR_GOOGLE_CLIENT_ID.apps.googleusercontent.com";
inline constexpr std::string_view PLACEHOLDER_CLIENT_SECRET = "YOUR_GOOGLE_CLIENT_SECRET";

inline constexpr std::uint64_t MULTIPART_LIMIT = 5 * 1024 * 1024;
inline constexpr std::size_t CHUNK_SIZE = 1024 * 1024;

class GoogleDriveBackend final : public CloudBackend {
public:
    // Local files are read through `ops`, which must outlive the backend.
    GoogleDriveBackend(std::string client_id, std::string client_secret, http::Client client,
                       DriveEndpoints endpoints = {}, FileOps& ops = system_file_ops());

    // The client credentials of the configuration (placeholders for absent
    // values) and the production endpoints.
    static Result<std::unique_ptr<CloudBackend>> from_config();

    Result<std::string> get_access_token(std::stop_token stop,
                                         std::string_view refresh_token) override;
    Result<std::string> ensure_folder(std::stop_token stop, std::string_view access_token,
                                      std::string_view folder_path) override;
    Result<void> upload_file(std::stop_token stop, std::string_view access_token,
                             std::string_view folder_id, const std::filesystem::path& local_path,
                             std::string_view remote_name) override;
    Result<std::optional<std::string>> file_md5(std::stop_token stop, std::string_view access_token,
                                                std::string_view folder_id,
                                                std::string_view name) override;

private:
    Result<void> upload_multipart(std::stop_token stop, std::string_view access_token,
                                  std::string_view folder_id,
                                  const std::filesystem::path& local_path,
                                  std::string_view remote_name, std::uint64_t size);
    Result<void> upload_resumable(std::stop_token stop, std::string_view access_token,
                                  std::string_view folder_id,
                                  const std::filesystem::path& local_path,
                                  std::string_view remote_name, std::uint64_t size);

    std::string m_client_id;
    std::string m_client_secret;
    http::Client m_http;
    DriveEndpoints m_endpoints;
    FileOps* m_ops;
};

// A Drive query string literal: the value between single quotes, each
// backslash and single quote preceded by a backslash.
std::string drive_query_literal(std::string_view value);

// multipart/form-data body of an upload: the metadata part and the file part.
// `boundary` must not occur in either.
std::string multipart_body(std::string_view boundary, std::string_view metadata_json,
                           std::string_view file_name, std::string_view content);

}  // namespace fv::cloud
