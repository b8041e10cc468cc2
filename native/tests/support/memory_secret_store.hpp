// An in-memory SecretStore with injectable failures, for tests that need a
// secret store but not the desktop's.
#pragma once

#include "cloud/secret_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace fv::test {

// Entries hold only a key and a reference to the store, so those opened for the same service and
// user share one item, which outlasts them.
class MemorySecretStore final : public cloud::SecretStore {
public:
    using Key = std::pair<std::string, std::string>;  // service, user

    // Set to make open() or every entry operation fail with this text.
    std::optional<std::string> fail_open;
    // Checked at each call, so it also affects entries opened earlier. It is read outside the
    // lock: set it while no other thread uses the store.
    std::optional<std::string> fail_operations;

    // Creates no item and looks nothing up; a missing secret shows only as NotFound from
    // get_secret() or delete_item().
    Result<std::unique_ptr<cloud::SecretEntry>> open(std::string_view service,
                                                     std::string_view user) override {
        if (fail_open) return make_error(*fail_open, ErrorKind::Io);
        return std::unique_ptr<cloud::SecretEntry>(
            std::make_unique<Entry>(*this, Key{std::string(service), std::string(user)}));
    }

    // Reads the map directly, so a test can inspect it even while fail_operations is set.
    std::optional<std::string> secret(const std::string& service, const std::string& user) const {
        std::lock_guard lock(m_mutex);
        auto it = m_items.find({service, user});
        if (it == m_items.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    // Must not outlive the store it refers to.
    class Entry final : public cloud::SecretEntry {
    public:
        Entry(MemorySecretStore& store, Key key) : m_store(store), m_key(std::move(key)) {}
        Result<void> set_secret(std::string_view secret) override {
            if (m_store.fail_operations) return make_error(*m_store.fail_operations, ErrorKind::Io);
            std::lock_guard lock(m_store.m_mutex);
            // Replaces an earlier secret. An empty one is still an item, distinct from none.
            m_store.m_items[m_key] = std::string(secret);
            return ok();
        }
        Result<std::string> get_secret() override {
            if (m_store.fail_operations) return make_error(*m_store.fail_operations, ErrorKind::Io);
            std::lock_guard lock(m_store.m_mutex);
            auto it = m_store.m_items.find(m_key);
            if (it == m_store.m_items.end())
                return make_error("No matching entry found in secure storage", ErrorKind::NotFound);
            return it->second;
        }
        Result<void> delete_item() override {
            if (m_store.fail_operations) return make_error(*m_store.fail_operations, ErrorKind::Io);
            std::lock_guard lock(m_store.m_mutex);
            // erase returns the number removed, so deleting twice gives NotFound the second time.
            if (m_store.m_items.erase(m_key) == 0)
                return make_error("No matching entry found in secure storage", ErrorKind::NotFound);
            return ok();
        }

    private:
        MemorySecretStore& m_store;
        Key m_key;
    };

    // Guards m_items; mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::map<Key, std::string> m_items;
};

}  // namespace fv::test
