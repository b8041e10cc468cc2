// Test tool for the window tests: does to the running program what a window
// manager or a tray host would, and reports what the X server sees.
//   fv-window-probe close          ask the main window to close (WM_DELETE_WINDOW)
//   fv-window-probe state          print "visible" or "hidden"
//   fv-window-probe dismiss <title> close every other window with this title
//   fv-window-probe tray <label>   activate the tray menu item with this label
//   fv-window-probe tray-pid       print the process id of the tray's owner
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* ROLE = "main";  // the main window; message boxes have none
constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/ferrovane/Menu";

bool has_role(Display* display, Window window, const char* role) {
    const Atom role_atom = XInternAtom(display, "WM_WINDOW_ROLE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, role_atom, 0, 64, False, XA_STRING, &type, &format,
                           &count, &remaining, &data) != Success ||
        !data)
        return false;
    const bool match = std::string(reinterpret_cast<char*>(data), count) == role;
    XFree(data);
    return match;
}

std::vector<Window> main_windows(Display* display) {
    std::vector<Window> found;
    Window root = DefaultRootWindow(display);
    Window parent_return = 0, root_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        if (has_role(display, children[i], ROLE)) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

std::vector<Window> windows_titled(Display* display, const std::string& title) {
    std::vector<Window> found;
    Window root = DefaultRootWindow(display);
    Window parent_return = 0, root_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name && !has_role(display, children[i], ROLE))
                found.push_back(children[i]);
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

int x_command(const std::string& command, const std::string& title = "") {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const auto windows =
        command == "dismiss" ? windows_titled(display, title) : main_windows(display);
    int rc = 0;
    if (command == "state") {
        bool visible = false;
        for (Window w : windows) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable)
                visible = true;
        }
        std::printf("%s\n", visible ? "visible" : "hidden");
    } else {  // close, dismiss
        if (windows.empty()) {
            std::fprintf(stderr, "no window to close\n");
            rc = 1;
        }
        const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
        const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
        for (Window w : windows) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = w;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, w, False, NoEventMask, &event);
        }
        XSync(display, False);
    }
    XCloseDisplay(display);
    return rc;
}

// The session-bus name that serves the tray menu.
std::optional<std::string> tray_owner(GDBusConnection* bus) {
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!names) return std::nullopt;
    std::optional<std::string> owner;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (!owner && g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':') continue;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name, MENU_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply) {
            owner = name;
            g_variant_unref(reply);
        }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return owner;
}

int tray_command(const std::string& command, const std::string& label) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        std::fprintf(stderr, "no session bus\n");
        return 2;
    }
    const auto owner = tray_owner(bus);
    if (!owner) {
        std::fprintf(stderr, "no tray menu on the session bus\n");
        return 1;
    }
    if (command == "tray-pid") {
        GVariant* pid = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", owner->c_str()),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!pid) return 1;
        guint32 value = 0;
        g_variant_get(pid, "(u)", &value);
        std::printf("%u\n", value);
        g_variant_unref(pid);
        return 0;
    }
    const char* no_props[] = {nullptr};
    GVariant* layout =
        g_dbus_connection_call_sync(bus, owner->c_str(), MENU_PATH, "com.canonical.dbusmenu",
                                    "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!layout) {
        std::fprintf(stderr, "GetLayout failed\n");
        return 1;
    }
    // (u (ia{sv}av)): the root item; its children are variants of (ia{sv}av).
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::optional<gint32> item_id;
    for (gsize i = 0; i < g_variant_n_children(children) && !item_id; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(item, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(item, 1);
        const char* item_label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &item_label) && label == item_label)
            item_id = id;
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!item_id) {
        std::fprintf(stderr, "no tray item labelled %s\n", label.c_str());
        return 1;
    }
    GVariant* done = g_dbus_connection_call_sync(
        bus, owner->c_str(), MENU_PATH, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", *item_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!done) {
        std::fprintf(stderr, "Event failed\n");
        return 1;
    }
    g_variant_unref(done);
    g_object_unref(bus);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "close" || command == "state") return x_command(command);
    if (command == "dismiss" && argc > 2) return x_command(command, argv[2]);
    if (command == "tray" && argc > 2) return tray_command(command, argv[2]);
    if (command == "tray-pid") return tray_command(command, "");
    std::fprintf(stderr,
                 "usage: fv-window-probe close|state|dismiss <title>|tray <label>|tray-pid\n");
    return 2;
}
