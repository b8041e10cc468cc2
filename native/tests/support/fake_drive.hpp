// A fake of Google's token endpoint and Drive v3 on a test HTTPS server:
// refresh grants, folder search and creation, checksum lookup, multipart and
// resumable uploads, kept in memory and recorded request by request.
#pragma once

#include "support/https_server.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fv::test {

class FakeDrive {
public:
    struct Item {
        std::string id{};
        std::string name{};
        std::string parent{};  // folder id, empty for the root
        bool folder = false;
        bool trashed = false;
        std::string content{};
        std::optional<std::string> md5{};  // nullopt for folders and documents
    };

    static constexpr const char* REFRESH_TOKEN = "1//refresh-token";
    static constexpr const char* ACCESS_TOKEN = "ya29.access-token";

    FakeDrive();

    HttpsServer& server() { return m_server; }
    std::string token_url() { return m_server.url("/token"); }
    std::string api_base() { return m_server.url(""); }

    // Adds an item directly; returns its id.
    std::string add(Item item);
    // Items of that name, in creation order.
    std::vector<Item> named(const std::string& name) const;
    std::vector<Item> items() const;
    std::size_t uploads() const;

    // Replaces the answer of a route for the next requests (tests of errors);
    // return nullopt to answer as the fake normally does.
    using Override = std::function<std::optional<Reply>(const RecordedRequest&)>;
    void override_route(const std::string& method, const std::string& path, Override override);

    // Called with each chunk request of a resumable session before it is taken.
    std::function<void(const RecordedRequest&)> on_chunk;

private:
    Reply token(const RecordedRequest& request);
    Reply list(const RecordedRequest& request);
    Reply create_folder(const RecordedRequest& request);
    Reply upload(const RecordedRequest& request);
    Reply chunk(const RecordedRequest& request);
    std::optional<Reply> check_bearer(const RecordedRequest& request);
    void serve(const std::string& method, const std::string& path,
               Reply (FakeDrive::*handler)(const RecordedRequest&));

    struct Session {
        std::string name, parent;
        std::uint64_t size = 0;
        std::string received;
    };

    HttpsServer m_server;
    mutable std::mutex m_mutex;
    std::vector<Item> m_items;
    std::map<std::string, Session> m_sessions;
    std::map<std::pair<std::string, std::string>, Override> m_overrides;
    int m_next_id = 1;
    std::size_t m_uploads = 0;
};

// MD5 of a text as 32 lowercase hex digits.
std::string md5_hex(std::string_view data);

}  // namespace fv::test
