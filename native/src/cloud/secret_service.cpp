/*
 * Stores, reads and deletes one secret per service and user in the desktop keyring through
 * libsecret's blocking calls. SecretServiceStore::open connects and returns a ServiceEntry that
 * owns the connection; its three operations all find their item by the same attribute set. GLib
 * errors become Error values, with a missing item reported as NotFound and the others as Io.
 */
#include "cloud/secret_service.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace fv::cloud {
namespace {

// These deleters give each GLib object its matching release call. unique_ptr does not call them
// for null, so they need no check of their own.
struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectDeleter>;
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableDeleter>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

constexpr const char* NO_ENTRY = "No matching entry found in secure storage";

// Items are matched by their attributes alone, whichever schema wrote them.
const SecretSchema* token_schema() {
    // Built once on first use and kept for the life of the program, so the returned pointer stays
    // valid.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.ferrovane.desktop.CloudToken";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name ends the attribute list.
        s.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Takes ownership of `raw` and frees it after the message is copied. Null is accepted and gives
// the fallback text.
Error from_gerror(GError* raw) {
    ErrorPtr error(raw);
    return make_error(error && error->message ? error->message : "unknown secret service error",
                      ErrorKind::Io);
}

class ServiceEntry final : public SecretEntry {
public:
    ServiceEntry(ServicePtr service, std::string service_name, std::string user)
        : m_service(std::move(service)),
          m_service_name(std::move(service_name)),
          m_user(std::move(user)) {}

    // Storing again under the same attributes replaces the earlier secret, so no delete is needed
    // first. The label is only what a keyring manager displays and plays no part in lookups.
    Result<void> set_secret(std::string_view secret) override {
        ValuePtr value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        std::string label = "FerroVane: " + m_user;
        GError* error = nullptr;
        AttributesPtr attrs = attributes();
        gboolean stored = secret_service_store_sync(m_service.get(), token_schema(), attrs.get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    value.get(), nullptr, &error);
        if (!stored) return from_gerror(error);
        return ok();
    }

    Result<std::string> get_secret() override {
        GError* error = nullptr;
        AttributesPtr attrs = attributes();
        ValuePtr value(secret_service_lookup_sync(m_service.get(), token_schema(), attrs.get(),
                                                  nullptr, &error));
        // The error is tested before the value: a null value alone means that nothing matched, but
        // it also accompanies a failed call.
        if (error) return from_gerror(error);
        if (!value) return make_error(NO_ENTRY, ErrorKind::NotFound);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // Copied by length, so NUL bytes survive, and while `value` still owns the buffer.
        return std::string(bytes, length);
    }

    Result<void> delete_item() override {
        GError* error = nullptr;
        AttributesPtr attrs = attributes();
        gboolean cleared = secret_service_clear_sync(m_service.get(), token_schema(), attrs.get(),
                                                     nullptr, &error);
        // The call returns false both on failure and when nothing matched; only the error tells
        // the two apart.
        if (error) return from_gerror(error);
        if (!cleared) return make_error(NO_ENTRY, ErrorKind::NotFound);
        return ok();
    }

private:
    // Shared by all three operations: changing a name or value here makes items stored earlier
    // unfindable. The final nullptr ends the variable argument list.
    AttributesPtr attributes() const {
        return AttributesPtr(secret_attributes_build(token_schema(), "service",
                                                     m_service_name.c_str(), "username",
                                                     m_user.c_str(), "target", "default", nullptr));
    }

    ServicePtr m_service;
    std::string m_service_name;
    std::string m_user;
};

}  // namespace

// Opening looks up no item, so it succeeds for a user with nothing stored; the absence shows at
// get_secret or delete_item. Both names are copied into the entry and need not outlive the call.
Result<std::unique_ptr<SecretEntry>> SecretServiceStore::open(std::string_view service,
                                                              std::string_view user) {
    GError* error = nullptr;
    // A new proxy and session per entry: nothing cached outlives the call, so
    // a keyring daemon that restarted meanwhile is simply found again.
    ServicePtr proxy(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION),
        nullptr, &error));
    if (!proxy) return from_gerror(error);
    return std::unique_ptr<SecretEntry>(
        std::make_unique<ServiceEntry>(std::move(proxy), std::string(service), std::string(user)));
}

}  // namespace fv::cloud
