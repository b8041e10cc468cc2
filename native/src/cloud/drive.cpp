/*
 * Talks to the Google Drive v3 REST API for a backup run: it trades a refresh token for an access
 * token, finds or creates the target folder, looks up a stored file's MD5 and uploads files. The
 * access token and the folder id come back to the caller, who passes them into the later calls.
 * Uploads split by size: small files are read whole and sent in one multipart request, larger ones
 * go in chunks to a session URI obtained first. Failures come back as error results prefixed with
 * the step that failed, and each request carries the stop token, so a cancelled run ends at its
 * current or next request.
 */
#include "cloud/drive.hpp"

#include "store/config.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace fv::cloud {
namespace {

constexpr std::string_view LOG_TARGET = "ferrovane_lib::cloud";
// Used both to search for the folder and to create it; the two must agree, or a folder made by one
// run would not be found by the next.
constexpr std::string_view FOLDER_MIME = "application/vnd.google-apps.folder";
// Listing and token answers are small; anything larger is refused unread.
constexpr std::size_t MAX_ANSWER = 1024 * 1024;
// A stalled token endpoint must not hold a run.
constexpr std::chrono::seconds TOKEN_TIMEOUT{30};

std::string bearer(std::string_view token) {
    return "Bearer " + std::string(token);
}

// The answer body as text for an error message; an unreadable body is empty.
std::string body_text(const http::Response& answer) {
    // Meant for answers already known to have failed, where the status matters more than the text.
    // Paths that need the body's content test body_error themselves, so that an unreadable body
    // isn't taken for an empty one.
    return answer.body_error ? std::string() : answer.body;
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Reads `text` as an object whose `files` list holds items read by `item`.
Result<void> read_files_response(std::string_view text,
                                 const std::function<Result<void>(json::Reader&)>& item) {
    // The callback must consume exactly one list item from the reader it captures, because the
    // array reader calls it once per element.
    json::Reader reader(text, true);
    TRY(json::read_struct(reader, "struct FilesResponse",
                          {{"files", true, [&](json::Reader& r) -> Result<void> {
                                return r.read_array("a sequence",
                                                    [&]() -> Result<void> { return item(r); });
                            }}}));
    return reader.finish();
}

// Shared by the items of a folder search and the answer to a folder creation; both are objects
// with a required "id", and `record` is the struct name handed to the JSON reader.
Result<std::string> read_id_record(json::Reader& reader, std::string_view record) {
    std::string id;
    TRY(json::read_struct(reader, record, {{"id", true, [&](json::Reader& r) -> Result<void> {
                                                id = TRY(r.read_string());
                                                return ok();
                                            }}}));
    return id;
}

std::string files_url(const DriveEndpoints& endpoints) {
    return endpoints.api_base + "/drive/v3/files";
}

std::string upload_url(const DriveEndpoints& endpoints, std::string_view type) {
    return endpoints.api_base + "/upload/drive/v3/files?uploadType=" + std::string(type);
}

// Both parts are percent-encoded because the query holds spaces, quotes and "=" signs that would
// otherwise break the URL. `fields` restricts what the service sends back for each file, so a
// caller that reads another key must also request it there.
std::string list_url(const DriveEndpoints& endpoints, std::string_view query,
                     std::string_view fields) {
    return files_url(endpoints) + "?q=" + http::url_encode(query) +
           "&fields=" + http::url_encode(fields);
}

// The name is stored as given, slashes included: "docs/a.txt" becomes a single entry with that
// name, directly inside the folder. No subfolders are made, and a lookup by file_md5() has to use
// the same full name.
std::string upload_metadata(std::string_view name, std::string_view folder_id) {
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    metadata["name"] = std::string(name);
    metadata["parents"] = nlohmann::ordered_json::array({std::string(folder_id)});
    return json::dump_compact(metadata);
}

// The filename parameter of a form part: a quote or a line break would end
// the parameter or the header early.
std::string quoted_file_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// Makes a 42-character separator: the 10-character prefix and two hex digits for each of 16 random
// bytes, the high half first, so 0xA7 gives "a7". Randomness alone doesn't prove that the text is
// absent from the data, so the caller still searches for it.
std::string random_boundary() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "ferrovane-";
    for (std::uint8_t b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

// This is a snapshot taken by path before the file is opened. It picks the upload method and is
// announced to the service, but the file may change afterwards, so both upload methods deal with a
// different length themselves.
Result<std::uint64_t> local_file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return make_error("Failed to read metadata: " + errno_text(errno), ErrorKind::Io);
    return static_cast<std::uint64_t>(info.st_size);
}

// The local file, only if it is a regular one (never blocking on a FIFO
// that took its place).
Result<UniqueFd> open_for_upload(FileOps& ops, const std::filesystem::path& path) {
    auto file = open_regular_file(ops, path);
    if (!file) return file.error().prefixed("Failed to open file: ");
    // Only the descriptor is kept; the caller owns it, and it closes on every return path.
    return std::move(file->fd);
}

}  // namespace

GoogleDriveBackend::GoogleDriveBackend(std::string client_id, std::string client_secret,
                                       http::Client client, DriveEndpoints endpoints, FileOps& ops)
    : m_client_id(std::move(client_id)),
      m_client_secret(std::move(client_secret)),
      m_http(std::move(client)),
      m_endpoints(std::move(endpoints)),
      m_ops(&ops) {}

// Loads the configuration anew on each call, so changed credentials reach the next backend made,
// not one already in use. A client id or secret that isn't set is replaced by its placeholder
// constant, so a missing entry causes no error at this point.
Result<std::unique_ptr<CloudBackend>> GoogleDriveBackend::from_config() {
    store::CloudCredentials credentials = store::AppConfig::load().cloud_credentials;
    auto client = TRY(http::Client::create());
    return std::unique_ptr<CloudBackend>(std::make_unique<GoogleDriveBackend>(
        credentials.google_client_id.value_or(std::string(PLACEHOLDER_CLIENT_ID)),
        credentials.google_client_secret.value_or(std::string(PLACEHOLDER_CLIENT_SECRET)),
        std::move(client)));
}

Result<std::string> GoogleDriveBackend::get_access_token(std::stop_token stop,
                                                         std::string_view refresh_token) {
    // The form encoding escapes the values, so a token containing "&" or "+" can't be split or
    // altered on the way. The request has a total time limit, unlike the others here, which set
    // none of their own.
    http::Request request{
        .method = http::Method::Post,
        .url = m_endpoints.token_url,
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = http::form_body({{"client_id", m_client_id},
                                 {"client_secret", m_client_secret},
                                 {"refresh_token", refresh_token},
                                 {"grant_type", "refresh_token"}}),
        .max_body = MAX_ANSWER,
        .total_timeout = TOKEN_TIMEOUT,
    };
    auto sent = m_http.send(stop, request);
    if (!sent) return sent.error().prefixed("Failed to refresh token: ");
    const http::Response& answer = *sent;
    // The status comes before the body check, so a refused refresh is reported with its HTTP
    // status even when the body could not be read.
    if (!is_success(answer.status))
        return make_error("Token refresh failed (" + http::status_text(answer.status) +
                          "): " + body_text(answer));
    if (answer.body_error)
        return make_error("Failed to parse token response: " + *answer.body_error);
    auto token =
        json::parse_text<std::string>(answer.body, [](json::Reader& reader) -> Result<std::string> {
            std::string access_token;
            TRY(json::read_struct(reader, "struct TokenResponse",
                                  {{"access_token", true, [&](json::Reader& r) -> Result<void> {
                                        access_token = TRY(r.read_string());
                                        return ok();
                                    }}}));
            return access_token;
        });
    if (!token) return token.error().prefixed("Failed to parse token response: ");
    return token;
}

Result<std::string> GoogleDriveBackend::ensure_folder(std::stop_token stop,
                                                      std::string_view access_token,
                                                      std::string_view folder_path) {
    // Outer slashes are dropped but inner ones stay: "/Backups/2024/" becomes the single folder
    // name "Backups/2024", not a folder inside another.
    std::string_view name = folder_path;
    while (name.starts_with('/')) name.remove_prefix(1);
    while (name.ends_with('/')) name.remove_suffix(1);

    // For the name "Backups" the query begins name = 'Backups' and mimeType = '...'. The type
    // condition keeps out an ordinary file of the same name, and the last condition a folder in
    // the trash, which would otherwise be chosen as the target.
    std::string query = "name = " + drive_query_literal(name) + " and mimeType = '" +
                        std::string(FOLDER_MIME) + "' and trashed = false";
    auto searched = m_http.send(stop, {.url = list_url(m_endpoints, query, "files(id)"),
                                       .headers = {{"Authorization", bearer(access_token)}},
                                       .max_body = MAX_ANSWER});
    if (!searched) return searched.error().prefixed("Failed to search for folder: ");
    if (searched->body_error)
        return make_error("Failed to parse search response: " + *searched->body_error);
    std::vector<std::string> ids;
    auto listed = read_files_response(searched->body, [&](json::Reader& r) -> Result<void> {
        ids.push_back(TRY(read_id_record(r, "struct FileItem")));
        return ok();
    });
    if (!listed) return listed.error().prefixed("Failed to parse search response: ");
    // Drive allows several folders with the same name; the first one listed is used, and nothing
    // is created.
    if (!ids.empty()) return ids.front();

    // Reached only when the search was read successfully and listed nothing. A failed search
    // returns earlier, because creating a folder after one could leave a duplicate beside the
    // existing folder.
    nlohmann::ordered_json create = nlohmann::ordered_json::object();
    create["name"] = std::string(name);
    create["mimeType"] = std::string(FOLDER_MIME);
    auto created = m_http.send(stop, {.method = http::Method::Post,
                                      .url = files_url(m_endpoints),
                                      .headers = {{"Authorization", bearer(access_token)},
                                                  {"Content-Type", "application/json"}},
                                      .body = json::dump_compact(create),
                                      .max_body = MAX_ANSWER});
    if (!created) return created.error().prefixed("Failed to create folder: ");
    if (created->body_error)
        return make_error("Failed to parse create response: " + *created->body_error);
    auto id = json::parse_text<std::string>(
        created->body, [](json::Reader& r) { return read_id_record(r, "struct CreateResponse"); });
    if (!id) return id.error().prefixed("Failed to parse create response: ");
    log(LogLevel::Info, LOG_TARGET, "Created Google Drive folder",
        {{"folder", std::string(name)}, {"id", *id}});
    return id;
}

Result<std::optional<std::string>> GoogleDriveBackend::file_md5(std::stop_token stop,
                                                                std::string_view access_token,
                                                                std::string_view folder_id,
                                                                std::string_view name) {
    // The folder id is quoted like the name; the parent condition keeps a file of the same name in
    // another folder from being compared.
    std::string query = drive_query_literal(folder_id) +
                        " in parents and name = " + drive_query_literal(name) +
                        " and trashed = false";
    auto answer = m_http.send(stop, {.url = list_url(m_endpoints, query, "files(id,md5Checksum)"),
                                     .headers = {{"Authorization", bearer(access_token)}},
                                     .max_body = MAX_ANSWER});
    if (!answer) return answer.error().prefixed("Failed to query files: ");
    if (answer->body_error) return make_error("Failed to parse response: " + *answer->body_error);
    // One entry per listed file, even if it has no checksum, so the first entry belongs to the
    // first file. Drive gives no MD5 for some items, such as its own document types, which is why
    // the key is optional.
    std::vector<std::optional<std::string>> sums;
    auto listed = read_files_response(answer->body, [&](json::Reader& r) -> Result<void> {
        std::optional<std::string> sum;
        TRY(json::read_struct(r, "struct FileItem",
                              {{"md5Checksum", false, [&](json::Reader& item) -> Result<void> {
                                    sum = TRY(item.read_optional_string());
                                    return ok();
                                }}}));
        sums.push_back(std::move(sum));
        return ok();
    });
    if (!listed) return listed.error().prefixed("Failed to parse response: ");
    // No such file and a file without a checksum both reach the caller as nullopt.
    if (sums.empty()) return std::optional<std::string>();
    return sums.front();
}

Result<void> GoogleDriveBackend::upload_file(std::stop_token stop, std::string_view access_token,
                                             std::string_view folder_id,
                                             const std::filesystem::path& local_path,
                                             std::string_view remote_name) {
    std::uint64_t size = TRY(local_file_size(local_path));
    // A file of exactly MULTIPART_LIMIT bytes already takes the resumable path; the limit is also
    // the most that the multipart path loads into memory.
    if (size < MULTIPART_LIMIT)
        return upload_multipart(stop, access_token, folder_id, local_path, remote_name, size);
    return upload_resumable(stop, access_token, folder_id, local_path, remote_name, size);
}

Result<void> GoogleDriveBackend::upload_multipart(
    std::stop_token stop, std::string_view access_token, std::string_view folder_id,
    const std::filesystem::path& local_path, std::string_view remote_name, std::uint64_t size) {
    UniqueFd fd = TRY(open_for_upload(*m_ops, local_path));
    // A file that grew since its size was read still goes up whole, but no
    // further than the limit allows in memory.
    auto loaded = read_all(*m_ops, fd.get(), MULTIPART_LIMIT, size);
    // The size was below the limit when measured, so exceeding it now means the file grew in
    // between. The error is turned into an Io one that says so.
    if (!loaded && loaded.error().kind == ErrorKind::InvalidInput)
        return make_error("Failed to read file: file changed during upload", ErrorKind::Io);
    if (!loaded) return loaded.error().prefixed("Failed to read file: ");
    const std::string content = std::move(loaded).value();
    // The content is in memory now, so the file need not stay open during the network request.
    fd.reset();
    log(LogLevel::Debug, LOG_TARGET, "Uploading file to Google Drive (simple)",
        {{"file", std::string(remote_name)}, {"size", std::to_string(content.size())}});

    std::string metadata = upload_metadata(remote_name, folder_id);
    std::string file_name = quoted_file_name(remote_name);
    std::string boundary = random_boundary();
    // The boundary must not occur in any part that goes into the body, or the receiver would end
    // that part early. The file name is checked in its escaped form, since that is what is sent.
    auto occurs = [&](const std::string& b) {
        return content.find(b) != std::string::npos || metadata.find(b) != std::string::npos ||
               file_name.find(b) != std::string::npos;
    };
    while (occurs(boundary)) boundary = random_boundary();

    auto answer = m_http.send(
        stop, {.method = http::Method::Post,
               .url = upload_url(m_endpoints, "multipart"),
               .headers = {{"Authorization", bearer(access_token)},
                           {"Content-Type", "multipart/form-data; boundary=" + boundary}},
               .body = multipart_body(boundary, metadata, file_name, content),
               .max_body = MAX_ANSWER});
    if (!answer) return answer.error().prefixed("Upload failed: ");
    if (!is_success(answer->status))
        return make_error("Upload failed (" + http::status_text(answer->status) +
                          "): " + body_text(*answer));
    log(LogLevel::Info, LOG_TARGET, "Successfully uploaded to Google Drive",
        {{"file", std::string(remote_name)}});
    return ok();
}

Result<void> GoogleDriveBackend::upload_resumable(
    std::stop_token stop, std::string_view access_token, std::string_view folder_id,
    const std::filesystem::path& local_path, std::string_view remote_name, std::uint64_t size) {
    // Opens the session: this request carries the metadata and the announced size but no file
    // content. The answer's Location header names the URI that takes the chunks.
    auto started =
        m_http.send(stop, {.method = http::Method::Post,
                           .url = upload_url(m_endpoints, "resumable"),
                           .headers = {{"Authorization", bearer(access_token)},
                                       {"X-Upload-Content-Type", "application/octet-stream"},
                                       {"X-Upload-Content-Length", std::to_string(size)},
                                       {"Content-Type", "application/json"}},
                           .body = upload_metadata(remote_name, folder_id),
                           .max_body = MAX_ANSWER});
    if (!started) return started.error().prefixed("Failed to initiate resumable upload: ");
    if (!is_success(started->status))
        return make_error("Resumable upload init failed (" + http::status_text(started->status) +
                          "): " + body_text(*started));
    auto location = started->header("location");
    if (!location) return make_error("No session URI in resumable upload response");
    // Accepts only tab and printable ASCII, from space to "~". Anything else is refused before the
    // value is used as a request URL.
    for (char c : *location) {
        if (c != '\t' && (c < ' ' || c > '~'))
            return make_error("Invalid session URI: failed to convert header to a str");
    }
    std::string session(*location);

    UniqueFd fd = TRY(open_for_upload(*m_ops, local_path));
    // One buffer serves all reads, so memory use depends on the chunk size and not on the file
    // size.
    std::string chunk(CHUNK_SIZE, '\0');
    std::uint64_t offset = 0;
    // Set only by a 200 or 201 answer. Having sent all bytes is not enough, since success reported
    // too early would leave the backup without the file.
    bool confirmed = false;
    while (!confirmed) {
        // Never more than the size announced to the service: a file that
        // grew is sent as it was when the session started.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, size - offset));
        // All announced bytes were sent and answered with 308, yet no final confirmation came; the
        // check after the loop turns this into an error.
        if (want == 0) break;
        auto got =
            read_some(*m_ops, fd.get(), std::as_writable_bytes(std::span(chunk.data(), want)));
        if (!got) return got.error().prefixed("Failed to read file chunk: ");
        // The file ended before the announced size was reached, so there is nothing left to send.
        if (*got == 0) break;
        const std::size_t n = *got;
        // The end position is inclusive, hence the minus one: offset 600 with 400 bytes read of
        // 1000 gives "bytes 600-999/1000". It uses the count actually read, which may be smaller
        // than the count wanted. Zero was ruled out above, so the subtraction can't produce an end
        // before the start.
        std::string range = "bytes " + std::to_string(offset) + "-" +
                            std::to_string(offset + n - 1) + "/" + std::to_string(size);
        // The chunk requests carry no bearer token; the session URI alone ties them to the upload.
        // The body is cut to the bytes just read, because the rest of the buffer may still hold
        // data from an earlier chunk.
        auto answer = m_http.send(stop, {.method = http::Method::Put,
                                         .url = session,
                                         .headers = {{"Content-Range", range}},
                                         .body = chunk.substr(0, n),
                                         .max_body = MAX_ANSWER});
        if (!answer) return answer.error().prefixed("Chunk upload failed: ");
        // In this protocol 308 is no redirect but means that the upload is incomplete and more is
        // expected, so the loop moves on by the bytes just sent.
        if (answer->status == 308) {
            offset += n;
            if (log_enabled(LogLevel::Debug, LOG_TARGET)) {
                // An offset of 300 out of 1200 gives 25. The division can't be by zero, because a
                // chunk was sent and the size is therefore at least one.
                auto pct = std::min<std::uint64_t>(offset * 100 / size, 255);
                log(LogLevel::Debug, LOG_TARGET, "Resumable upload chunk sent",
                    {{"uploaded", std::to_string(offset)},
                     {"total", std::to_string(size)},
                     {"pct", std::to_string(pct)},
                     {"file", std::string(remote_name)}});
            }
        } else if (answer->status == 200 || answer->status == 201) {
            confirmed = true;
        } else {
            return make_error("Chunk upload failed (" + http::status_text(answer->status) +
                              "): " + body_text(*answer));
        }
    }
    // The service confirms the last byte with 200 or 201; a file that shrank
    // ends the reads first and the upload was never completed.
    if (!confirmed)
        return make_error("Chunk upload failed: file changed during upload", ErrorKind::Io);
    log(LogLevel::Info, LOG_TARGET, "Uploaded via resumable upload",
        {{"file", std::string(remote_name)}, {"size", std::to_string(size)}});
    return ok();
}

// Puts a value in single quotes for Drive's search syntax, so that O'Brien becomes 'O\'Brien'. The
// backslash needs escaping as well: a name ending in one would otherwise escape the closing quote
// and run on into the conditions that follow.
std::string drive_query_literal(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// Builds two parts, the JSON metadata first and the file content second, and copies the content
// byte for byte. The caller must pass a boundary that occurs in none of the other arguments and a
// file name that is already escaped, since nothing is checked or quoted here.
std::string multipart_body(std::string_view boundary, std::string_view metadata_json,
                           std::string_view file_name, std::string_view content) {
    std::string body;
    // Reserves room for the content and the framing up front, so that appending a large file
    // doesn't make the string grow and copy itself again.
    body.reserve(content.size() + metadata_json.size() + 4 * boundary.size() + 256);
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n";
    body += "Content-Type: application/json\r\n\r\n";
    body += metadata_json;
    body += "\r\n--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
    body += file_name;
    body += "\"\r\n\r\n";
    body += content;
    // The line break before the dashes belongs to the separator and not to the content, so the
    // stored file gains no extra bytes. The two dashes after this last boundary mark the end of
    // the whole body.
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

}  // namespace fv::cloud
