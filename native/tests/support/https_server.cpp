/*
 * Runs an HTTPS server inside the test process and records what it was asked. The constructor
 * makes a certificate, installs catch-all handlers for GET, POST, PUT and DELETE, binds a free
 * loopback port and starts the accept loop on its own thread. A request that reaches those
 * handlers becomes a RecordedRequest, is looked up by method and path, answered by the test's
 * handler and then recorded. Routes and records are shared by the test's and the server's threads
 * under one mutex, which is not held while a handler runs.
 */
#include "support/https_server.hpp"

#include "support/temp_dir.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

namespace fv::test {
namespace {

// Compares without regard to case. The size check keeps the index valid for both strings; the
// casts are needed because std::tolower is undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

constexpr const char* HIDDEN_TYPE = "X-Test-Hidden-Content-Type";

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The certificate stands as both issuer and subject in the context, as it signs itself. "hash" for
// the key identifier is computed from that subject's public key.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // -1 appends at the end. X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// `write` returns 1 on success, as the PEM writers do. The file is closed before the result is
// checked, so a failed write leaves no open handle.
void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open pem");
    int ok = write(file);
    std::fclose(file);
    check(ok == 1, "write pem");
}

}  // namespace

void make_test_certificate(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, so a clock set slightly back does not find the certificate not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    // Must come before the extensions, since the subject key identifier is a hash of this key.
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert, NID_subject_key_identifier, "hash");
    // Clients match the host against these entries. url() uses the numeric address, so the IP
    // entry is the one it needs.
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Signing comes last, as a later change would break the signature. X509_sign returns the
    // signature's size, hence the test for more than zero.
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
    write_pem(dir / "cert.pem", [&](FILE* f) { return PEM_write_X509(f, cert); });
    write_pem(dir / "key.pem", [&](FILE* f) {
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(cert);
    EVP_PKEY_free(key);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequal(key, name)) return value;
    return std::nullopt;
}

// Parses what follows the first '?': for "/token?code=a%20b" the mark is 6 and "code" gives "a b".
// Unlike header(), the name must match in case.
std::optional<std::string> RecordedRequest::query(std::string_view name) const {
    std::size_t mark = target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    httplib::Params params;
    httplib::detail::parse_query_text(target.substr(mark + 1), params);
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// `dir` is declared first and so destroyed last, after the server that was set up from its files.
// The thread must be joined before this goes, or its destructor ends the process.
struct HttpsServer::Impl {
    TempDir dir;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> recorded;
};

HttpsServer::HttpsServer() : m_impl(std::make_unique<Impl>()) {
    make_test_certificate(m_impl->dir.path());
    m_ca_file = m_impl->dir.path() / "cert.pem";
    const std::string key = (m_impl->dir.path() / "key.pem").string();
    m_impl->server = std::make_unique<httplib::SSLServer>(m_ca_file.c_str(), key.c_str());
    if (!m_impl->server->is_valid()) throw std::runtime_error("test HTTPS server: bad TLS setup");
    httplib::SSLServer& server = *m_impl->server;
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // httplib closes a connection after this many requests; the high limit lets a client send a
    // long run over one connection.
    server.set_keep_alive_max_count(1000000);
    // Answers go out in two writes (head, body); without this, Nagle's rule
    // and the client's delayed acknowledgement add 40 ms to every request.
    server.set_tcp_nodelay(true);

    auto dispatch = [this](const httplib::Request& in, httplib::Response& out,
                           std::string raw_body) {
        RecordedRequest request;
        request.method = in.method;
        request.target = in.target;
        request.path = in.path;
        for (const auto& [name, value] : in.headers)
            request.headers.emplace_back(name == HIDDEN_TYPE ? "Content-Type" : name, value);
        request.body = std::move(raw_body);
        // Taken before the body may be cleared, so the size is recorded even when bodies are not
        // kept.
        request.body_size = request.body.size();
        // The handler is copied out under the lock and called without it, so it may itself call
        // route() or requests() without a deadlock, and replacing the route meanwhile does not
        // destroy the running copy.
        Handler handler;
        {
            std::lock_guard lock(m_impl->mutex);
            auto it = m_impl->routes.find({in.method, in.path});
            if (it != m_impl->routes.end()) handler = it->second;
        }
        Reply reply{404, {}, {}, std::nullopt};
        if (handler) reply = handler(request);
        {
            // Recorded after the handler returns but before the answer goes out: a client holding
            // its answer finds the request here, while a handler does not see its own. The handler
            // got the full body even if it is dropped now.
            std::lock_guard lock(m_impl->mutex);
            if (!m_keep_bodies) request.body.clear();
            m_impl->recorded.push_back(std::move(request));
        }
        out.status = reply.status;
        std::string content_type;
        for (auto& [name, value] : reply.headers) {
            // Kept apart because httplib takes the type as an argument of its own; setting it as a
            // header too would send it twice.
            if (iequal(name, "Content-Type"))
                content_type = value;
            else
                out.set_header(name, value);
        }
        if (reply.announced_length) {
            // The provider runs after this function has returned, so the body lives in a shared
            // pointer that the lambda owns.
            auto body = std::make_shared<std::string>(std::move(reply.body));
            out.set_content_provider(
                *reply.announced_length, content_type,
                [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // With 100 bytes announced and a body of 10, the first call sends 10 and
                    // returns false, leaving the client 90 short.
                    if (offset < body->size())
                        sink.write(body->data() + offset, body->size() - offset);
                    return false;  // cut the connection before the announced end
                });
        } else if (reply.chunked) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            out.set_chunked_content_provider(
                content_type.empty() ? "application/octet-stream" : content_type,
                [body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    // A body of 40,000 bytes goes out as 16,384, 16,384 and 7,232; the next call
                    // finds the offset at the end and closes the chunked stream.
                    const std::size_t piece =
                        std::min<std::size_t>(16 * 1024, body->size() - offset);
                    return sink.write(body->data() + offset, piece);
                });
        } else if (!content_type.empty()) {
            out.set_content(std::move(reply.body), content_type.c_str());
        } else {
            out.body = std::move(reply.body);
        }
    };
    // `dispatch` is captured by copy, as the handlers outlive this constructor.
    auto without_body = [dispatch](const httplib::Request& in, httplib::Response& out) {
        dispatch(in, out, in.body);
    };
    // httplib would take a multipart/form-data body apart before any handler
    // sees it; the type is hidden from it before the body is read and given
    // back to the recorded request.
    server.set_pre_routing_handler([](const httplib::Request& in, httplib::Response&) {
        auto& request = const_cast<httplib::Request&>(in);
        auto it = request.headers.find("Content-Type");
        if (it != request.headers.end() && it->second.starts_with("multipart/form-data")) {
            // The value is copied before the erase, which invalidates `it`.
            request.headers.emplace(HIDDEN_TYPE, it->second);
            request.headers.erase(it);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto with_body = without_body;
    // These match any path; the real choice is made in `routes` for each request, so routes can be
    // added while the server runs.
    server.Get(".*", without_body);
    server.Post(".*", with_body);
    server.Put(".*", with_body);
    server.Delete(".*", without_body);

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test HTTPS server: cannot bind 127.0.0.1");
    m_port = static_cast<std::uint16_t>(port);
    // The capture refers to the server object owned by m_impl, not to a local, so it stays valid
    // after the constructor returns.
    m_impl->thread = std::thread([&server] { server.listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
    // stop() before the accept loop has started would leave it running.
    for (int i = 0; i < 5000 && !m_impl->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached after at most about five seconds of waiting. The join must finish before the members
    // go, since the handlers use them.
    m_impl->server->stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string HttpsServer::url(std::string_view path_and_query) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path_and_query);
}

void HttpsServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded.size();
}

void HttpsServer::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->recorded.clear();
}

}  // namespace fv::test
