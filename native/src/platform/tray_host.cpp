/*
 * Follows the owner of the watcher's name on the session bus and asks it whether a tray host is
 * registered. A new owner and each signal from its object start a fresh query; the answer, or the
 * loss of the owner, ends in set_present(), which tells the caller. The bus callbacks carry a
 * plain pointer to Impl, so the destructor has to stop them before Impl is freed.
 */
#include "platform/tray_host.hpp"

#include "platform/gobject_ptr.hpp"
#include "util/log.hpp"

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace fv::platform {

namespace {

constexpr std::string_view TARGET = "ferrovane_lib::tray";

// Hosts register with the watcher, which owns this name on the session bus.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

}  // namespace

struct TrayHostWatch::Impl {
    std::function<void(bool)> changed;
    bool present = false;
    bool known = false;  // the bus has answered once
    guint name_watch = 0;
    // While a watcher owns the name: its bus and our subscription to every
    // signal of its object (host and item registrations, property changes).
    GObjectPtr<GDBusConnection> bus;
    std::string owner;
    guint subscription = 0;
    // Cancelled on destruction: an answer that arrives later touches nothing.
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};

    // `present` starts as false, so `known` is what lets a first "no host" through: the results
    // false, false, true call `changed` with false and then true. Both fields are set before the
    // call, so present() already gives the new value inside it.
    void set_present(bool now) {
        if (known && now == present) return;
        known = true;
        present = now;
        fv::log(LogLevel::Info, TARGET,
                now ? "A tray host shows the tray icon"
                    : "No tray host: closing the window minimizes it");
        if (changed) changed(now);
    }

    // The subscription id belongs to this connection, so it is given up before the reference to
    // the bus. With nothing subscribed this only clears the fields.
    void unsubscribe() {
        if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
        subscription = 0;
        bus.reset();
        owner.clear();
    }

    // Asks the watcher whether a host is registered. Its signals only say that
    // something changed, and a watcher that just appeared has sent none.
    void query() {
        // Does not wait: the answer comes to on_answer from the main loop. GDBus checks the reply
        // against "(v)", so on_answer can unpack it without a check of its own.
        g_dbus_connection_call(
            bus.get(), owner.c_str(), WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", WATCHER_INTERFACE, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(), &Impl::on_answer,
            this);
    }

    static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
        GError* raw_error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        // Must come before `data` is used: after a cancel, Impl may already be gone.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        // Stays false for any other error, such as a timeout or a watcher without this property.
        bool registered = false;
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // The variant may hold any type, and g_variant_get_boolean accepts only a boolean;
            // another type counts as no host.
            registered =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        static_cast<Impl*>(data)->set_present(registered);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The signal's content is not looked at. Without a bus there is no watcher left to ask.
        if (self->bus) self->query();
    }

    static void on_appeared(GDBusConnection* connection, const gchar*, const gchar* name_owner,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->unsubscribe();
        // The connection is only lent to this callback, so a reference is taken to keep it.
        self->bus.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
        self->owner = name_owner;
        // Subscribed before the first query, so a host that registers while the answer is under
        // way still causes another query. The null interface and member match every signal of the
        // object at WATCHER_PATH.
        self->subscription = g_dbus_connection_signal_subscribe(
            connection, name_owner, nullptr, nullptr, WATCHER_PATH, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, self, nullptr);
        self->query();
    }

    // GLib also calls this when the name has no owner at the start or the bus cannot be reached,
    // so a desktop without a watcher gets its first "no host" here.
    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->unsubscribe();
        self->set_present(false);
    }
};

TrayHostWatch::TrayHostWatch(std::function<void(bool present)> changed)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->changed = std::move(changed);
    // GLib calls one of the two handlers later, from the main loop, so `changed` does not run
    // inside this constructor.
    m_impl->name_watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &Impl::on_appeared, &Impl::on_vanished, m_impl.get(), nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    // Cancelling makes a pending on_answer return early; the next two calls end the name and
    // signal callbacks.
    g_cancellable_cancel(m_impl->cancellable.get());
    g_bus_unwatch_name(m_impl->name_watch);
    m_impl->unsubscribe();
}

bool TrayHostWatch::present() const {
    return m_impl->present;
}

}  // namespace fv::platform
