/*
 * Answers token, listing, folder and upload requests from an item list in memory. Requests reach a
 * handler through serve, which first gives a test's override the chance to reply. A multipart
 * upload becomes an item at once, while a resumable one opens a session that chunk fills until its
 * announced size is reached. One non-recursive mutex guards items, sessions, overrides and
 * counters, so code holding it must not call the locking accessors.
 */
#include "support/fake_drive.hpp"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <array>

namespace fv::test {
namespace {

Reply json_reply(int status, const nlohmann::json& body) {
    return Reply{status, {{"Content-Type", "application/json; charset=UTF-8"}}, body.dump()};
}

// The status appears twice, as the HTTP status and as "code" inside the "error" object of the
// body.
Reply error_reply(int status, const std::string& message) {
    return json_reply(status, {{"error", {{"code", status}, {"message", message}}}});
}

// The quoted literals of a Drive query, unescaped, in order.
std::vector<std::string> literals(std::string_view query) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (query[i] != '\'') continue;
        std::string value;
        // Stops on the closing quote, and the outer loop then steps past it; otherwise that quote
        // would open a new literal. The query 'p1' in parents and name = 'it\'s' gives p1 and
        // it's.
        for (++i; i < query.size() && query[i] != '\''; ++i) {
            // Skips the backslash so that the next character is taken as it is, even a quote.
            if (query[i] == '\\' && i + 1 < query.size()) ++i;
            value += query[i];
        }
        out.push_back(value);
    }
    return out;
}

std::optional<std::string> form_value(const std::string& body, const std::string& name) {
    RecordedRequest fake;
    // A form body is encoded like a query string, so placing it after "/?" lets the request's own
    // query parser read it.
    fake.target = "/?" + body;
    return fake.query(name);
}

}  // namespace

std::string md5_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // length is 16 for MD5, less than the buffer holds. The high half of a byte goes first: 0xA3
    // becomes "a3".
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

FakeDrive::FakeDrive() {
    serve("POST", "/token", &FakeDrive::token);
    serve("GET", "/drive/v3/files", &FakeDrive::list);
    serve("POST", "/drive/v3/files", &FakeDrive::create_folder);
    serve("POST", "/upload/drive/v3/files", &FakeDrive::upload);
    // This path is the one that upload hands out in its Location header.
    serve("PUT", "/upload/session", &FakeDrive::chunk);
}

void FakeDrive::serve(const std::string& method, const std::string& path,
                      Reply (FakeDrive::*handler)(const RecordedRequest&)) {
    m_server.route(method, path, [this, method, path, handler](const RecordedRequest& request) {
        Override override;
        {
            // The override is copied under the lock and called after its release, so it may itself
            // use add, items or other locking methods.
            std::lock_guard lock(m_mutex);
            auto it = m_overrides.find({method, path});
            if (it != m_overrides.end()) override = it->second;
        }
        if (override) {
            // An override that returns nullopt falls through to the normal handler, which lets a
            // test fail some requests and pass others.
            if (auto reply = override(request)) return *reply;
        }
        return (this->*handler)(request);
    });
}

void FakeDrive::override_route(const std::string& method, const std::string& path,
                               Override override) {
    std::lock_guard lock(m_mutex);
    // Stays in force until replaced. Storing an empty function brings back the normal answer,
    // since serve skips empty ones.
    m_overrides[{method, path}] = std::move(override);
}

std::string FakeDrive::add(Item item) {
    std::lock_guard lock(m_mutex);
    // A given id is kept as it is. Generated ones draw on the counter that folders, files and
    // sessions also use, so numbers are not reused between them.
    if (item.id.empty()) item.id = "id" + std::to_string(m_next_id++);
    m_items.push_back(item);
    return item.id;
}

std::vector<FakeDrive::Item> FakeDrive::named(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    std::vector<Item> out;
    // Trashed items are included here, unlike in list.
    for (const Item& item : m_items)
        if (item.name == name) out.push_back(item);
    return out;
}

std::vector<FakeDrive::Item> FakeDrive::items() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can walk it without the lock while requests go on.
    return m_items;
}

std::size_t FakeDrive::uploads() const {
    std::lock_guard lock(m_mutex);
    // Counts completed uploads: a resumable one is added with its last chunk, and items from add
    // or create_folder are not counted.
    return m_uploads;
}

// An empty result means the token matched; otherwise the caller must send the returned 401 as its
// reply.
std::optional<Reply> FakeDrive::check_bearer(const RecordedRequest& request) {
    if (request.header("Authorization") != std::string("Bearer ") + ACCESS_TOKEN)
        return error_reply(401, "Request had invalid authentication credentials.");
    return std::nullopt;
}

Reply FakeDrive::token(const RecordedRequest& request) {
    // Both fields must match; any other grant gets the 400 invalid_grant answer.
    if (form_value(request.body, "grant_type") != "refresh_token" ||
        form_value(request.body, "refresh_token") != REFRESH_TOKEN)
        return json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
    return json_reply(200, {{"access_token", ACCESS_TOKEN},
                            {"expires_in", 3599},
                            {"scope", "https://www.googleapis.com/auth/drive.file"},
                            {"token_type", "Bearer"}});
}

Reply FakeDrive::list(const RecordedRequest& request) {
    if (auto refused = check_bearer(request)) return *refused;
    std::string query = request.query("q").value_or("");
    std::vector<std::string> values = literals(query);
    // The wording of the query decides how its literals are read: with a parent clause the first
    // is the folder id and the second the name; without one the first is a folder name.
    bool by_parent = query.find(" in parents") != std::string::npos;
    // Made an array explicitly, so a search without matches answers [] instead of null.
    nlohmann::json files = nlohmann::json::array();
    std::lock_guard lock(m_mutex);
    for (const Item& item : m_items) {
        // Trashed items are left out whether or not the query asks for that.
        if (item.trashed) continue;
        if (by_parent) {
            if (values.size() < 2 || item.parent != values[0] || item.name != values[1]) continue;
            nlohmann::json entry = {{"id", item.id}};
            // Items without a checksum lack the key altogether instead of carrying null.
            if (item.md5) entry["md5Checksum"] = *item.md5;
            files.push_back(entry);
        } else {
            // Without a parent clause just folders can match, wherever they are.
            if (values.empty() || !item.folder || item.name != values[0]) continue;
            files.push_back({{"id", item.id}});
        }
    }
    return json_reply(200, {{"files", files}});
}

Reply FakeDrive::create_folder(const RecordedRequest& request) {
    if (auto refused = check_bearer(request)) return *refused;
    // With exceptions turned off, broken JSON gives a discarded value, which fails the object test
    // and ends in a 400.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("name")) return error_reply(400, "Bad folder");
    std::lock_guard lock(m_mutex);
    // The parent is left empty, so the new folder sits at the root whatever the request names as
    // parents.
    Item folder{"folder" + std::to_string(m_next_id++), body["name"], "", true, false, "", {}};
    m_items.push_back(folder);
    return json_reply(200, {{"id", folder.id}, {"name", folder.name}});
}

Reply FakeDrive::upload(const RecordedRequest& request) {
    if (auto refused = check_bearer(request)) return *refused;
    std::string type = request.query("uploadType").value_or("");
    if (type == "multipart") {
        std::string content_type = request.header("Content-Type").value_or("");
        std::string marker = "boundary=";
        auto at = content_type.find(marker);
        if (at == std::string::npos) return error_reply(400, "No boundary");
        // Takes the rest of the header as the boundary, so it must be the last parameter and
        // unquoted.
        std::string delimiter = "--" + content_type.substr(at + marker.size());
        const std::string& body = request.body;
        // Part 1: metadata; part 2: the file, up to the closing delimiter.
        auto head_end = body.find("\r\n\r\n");
        auto meta_end = body.find("\r\n" + delimiter, head_end);
        auto file_head_end = body.find("\r\n\r\n", meta_end + 2);
        // Searched from the end, so similar bytes inside the file do not cut it short.
        auto close = body.rfind("\r\n" + delimiter + "--\r\n");
        // The searches above may run on a failed position, because nothing is cut out before this
        // check. The last condition keeps the content length from wrapping below zero; for an
        // empty file close equals file_head_end + 4, which passes.
        if (head_end == std::string::npos || meta_end == std::string::npos ||
            file_head_end == std::string::npos || close == std::string::npos ||
            close < file_head_end + 4)
            return error_reply(400, "Malformed multipart body");
        auto metadata = nlohmann::json::parse(body.substr(head_end + 4, meta_end - head_end - 4),
                                              nullptr, false);
        if (!metadata.is_object()) return error_reply(400, "Bad metadata");
        // The 4 skips the blank line after the part's headers, and the line break before the
        // closing delimiter is not part of the file.
        std::string content = body.substr(file_head_end + 4, close - file_head_end - 4);
        std::lock_guard lock(m_mutex);
        // Looking up a missing "parents" key adds a null, which is not an array, so the file then
        // goes to the root.
        Item file{"file" + std::to_string(m_next_id++),
                  metadata.value("name", ""),
                  metadata["parents"].is_array() ? metadata["parents"][0].get<std::string>() : "",
                  false,
                  false,
                  content,
                  md5_hex(content)};
        m_items.push_back(file);
        ++m_uploads;
        return json_reply(200, {{"id", file.id}, {"name", file.name}});
    }
    if (type == "resumable") {
        auto metadata = nlohmann::json::parse(request.body, nullptr, false);
        if (!metadata.is_object()) return error_reply(400, "Bad metadata");
        std::lock_guard lock(m_mutex);
        std::string id = "s" + std::to_string(m_next_id++);
        Session& session = m_sessions[id];
        session.name = metadata.value("name", "");
        session.parent =
            metadata["parents"].is_array() ? metadata["parents"][0].get<std::string>() : "";
        // The announced total is kept, because chunk compares the total in Content-Range with it
        // and uses it to tell when the file is complete.
        session.size = std::stoull(request.header("X-Upload-Content-Length").value_or("0"));
        return Reply{200, {{"Location", m_server.url("/upload/session?upload_id=" + id)}}, ""};
    }
    return error_reply(400, "Unknown upload type");
}

Reply FakeDrive::chunk(const RecordedRequest& request) {
    // Called before the lock is taken, so the callback can inspect or change the fake through its
    // locking methods.
    if (on_chunk) on_chunk(request);
    std::string id = request.query("upload_id").value_or("");
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return error_reply(404, "No such session");
    Session& session = it->second;
    std::string range = request.header("Content-Range").value_or("");
    unsigned long long first = 0, last = 0, total = 0;
    // Chunks must arrive in order without gaps or overlap. The last position is inclusive: for a
    // size of 10, "bytes 0-4/10" carries 5 bytes, and the next chunk must start at 5.
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
        first != session.received.size() || last + 1 - first != request.body_size ||
        total != session.size)
        return error_reply(400, "Bad Content-Range " + range);
    session.received += request.body;
    if (session.received.size() < session.size) {
        // 308 asks for more and reports the inclusive range held so far: after 5 bytes that is
        // bytes=0-4.
        return Reply{
            308, {{"Range", "bytes=0-" + std::to_string(session.received.size() - 1)}}, ""};
    }
    Item file{"file" + std::to_string(m_next_id++),
              session.name,
              session.parent,
              false,
              false,
              std::move(session.received),
              {}};
    // Computed from the item, since the session's text has been moved into it.
    file.md5 = md5_hex(file.content);
    m_items.push_back(file);
    // Ends the session after its last use here; a further chunk with the same id gets a 404.
    m_sessions.erase(it);
    ++m_uploads;
    return json_reply(200, {{"id", file.id}, {"name", file.name}});
}

}  // namespace fv::test
