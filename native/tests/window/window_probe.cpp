// Test tool for the window tests: does to the running program what a window
// manager or a tray host would, and reports what the X server sees.
//   fv-window-probe close          ask the main window to close (WM_DELETE_WINDOW)
//   fv-window-probe close-outcome  close, then print what the window did: "hidden",
//                                  "iconified" (asked the window manager to), "closed"
//                                  or "unchanged"
//   fv-window-probe state          print "visible" or "hidden"
//   fv-window-probe dismiss <title> close every other window with this title
//   fv-window-probe tray <label>   activate the tray menu item with this label
//   fv-window-probe tray-pid       print the process id of the tray's owner
//   fv-window-probe tray-host present|absent
//                                  be the desktop's StatusNotifier watcher, with or
//                                  without a registered host; prints "ready" once it
//                                  owns the name, then reads "present" or "absent"
//                                  lines from stdin; ends at end of input
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* ROLE = "main";  // the main window; message boxes have none
// The tray's owner is recognised by a menu answering at this path, not by a bus name.
constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/ferrovane/Menu";

bool has_role(Display* display, Window window, const char* role) {
    const Atom role_atom = XInternAtom(display, "WM_WINDOW_ROLE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length 64 counts 32-bit units, so up to 256 bytes are read. A window without the
    // property still gives Success but leaves data null, hence both tests.
    if (XGetWindowProperty(display, window, role_atom, 0, 64, False, XA_STRING, &type, &format,
                           &count, &remaining, &data) != Success ||
        !data)
        return false;
    const bool match = std::string(reinterpret_cast<char*>(data), count) == role;
    XFree(data);
    return match;
}

// The windows directly below the root (no window manager reparents them).
std::vector<Window> top_windows(Display* display) {
    std::vector<Window> found;
    Window parent_return = 0, root_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children,
                    &count))
        return found;
    found.assign(children, children + count);
    if (children) XFree(children);
    return found;
}

// An empty result is left to the callers to judge: "state" reports it as hidden, while the close
// commands treat it as an error.
std::vector<Window> main_windows(Display* display) {
    std::vector<Window> found;
    for (Window w : top_windows(display))
        if (has_role(display, w, ROLE)) found.push_back(w);
    return found;
}

// Matches the whole title exactly. A window with the main role is left out even when its title
// matches, so "dismiss" cannot close the main window.
std::vector<Window> windows_titled(Display* display, const std::string& title) {
    std::vector<Window> found;
    for (Window w : top_windows(display)) {
        char* name = nullptr;
        if (XFetchName(display, w, &name) && name) {
            if (title == name && !has_role(display, w, ROLE)) found.push_back(w);
            XFree(name);
        }
    }
    return found;
}

bool contains(const std::vector<Window>& windows, Window window) {
    for (Window w : windows)
        if (w == window) return true;
    return false;
}

// Asks each window to close and leaves the decision to the program. With an empty event mask the X
// server delivers the message to the client that created the window.
void send_delete(Display* display, const std::vector<Window>& windows) {
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (Window w : windows) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = protocols;
        // Format 32 means the payload is read from data.l, whose elements are longs even where a
        // long has 64 bits.
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, w, False, NoEventMask, &event);
    }
    // Waits until the server has handled the messages. False keeps events that arrive meanwhile in
    // the queue, where close_outcome still has to read them.
    XSync(display, False);
}

// Returns 0 when done, 1 when there is no window to close and 2 without a display. The title
// matters only for "dismiss"; the other commands work on the main windows.
int x_command(const std::string& command, const std::string& title = "") {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const auto windows =
        command == "dismiss" ? windows_titled(display, title) : main_windows(display);
    int rc = 0;
    // One viewable main window is enough for "visible". With no main window at all the loop finds
    // nothing, so the answer is "hidden" and the exit status stays 0.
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
        send_delete(display, windows);
    }
    XCloseDisplay(display);
    return rc;
}

// Closes the main window and watches the root window for what follows. No
// window manager runs under Xvfb, so a request to iconify (WM_CHANGE_STATE,
// sent to the root window) is seen here and left unanswered.
int close_outcome() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    // Taken before the request goes out. The ids are only compared with those in later events, so
    // they stay useful after a window is gone.
    const auto windows = main_windows(display);
    if (windows.empty()) {
        std::fprintf(stderr, "no window to close\n");
        XCloseDisplay(display);
        return 1;
    }
    // Must come before send_delete: the program may react at once, and events from before the
    // selection are not delivered. The mask reports changes to the root's children and also lets
    // through the iconify message sent to the root.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
    send_delete(display, windows);

    // Stays in place when no matching event comes before the deadline. That is an answer like the
    // others, so the exit status is still 0.
    const char* outcome = "unchanged";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool decided = false;
    while (!decided && std::chrono::steady_clock::now() < deadline) {
        // XNextEvent blocks on an empty queue, which would defeat the deadline. So the socket is
        // polled for at most 100 ms at a time, and only once XPending finds nothing queued.
        if (!XPending(display)) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 100);
            continue;
        }
        XEvent event{};
        XNextEvent(display, &event);
        // The first matching event decides. Events come in through the root, so the window
        // concerned is read from the event's own field and checked against the list, which filters
        // out message boxes and other windows.
        if (event.type == ClientMessage && event.xclient.message_type == change_state &&
            event.xclient.data.l[0] == IconicState && contains(windows, event.xclient.window)) {
            outcome = "iconified";
            decided = true;
        } else if (event.type == UnmapNotify && contains(windows, event.xunmap.window)) {
            outcome = "hidden";
            decided = true;
        } else if (event.type == DestroyNotify && contains(windows, event.xdestroywindow.window)) {
            outcome = "closed";
            decided = true;
        }
    }
    std::printf("%s\n", outcome);
    XCloseDisplay(display);
    return 0;
}

// The session-bus name that serves the tray menu.
std::optional<std::string> tray_owner(GDBusConnection* bus) {
    // Every name on the bus is listed and each connection is then asked for the menu's Version
    // property; the first to reply is the owner.
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!names) return std::nullopt;
    std::optional<std::string> owner;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    // "&s" lends a pointer into names instead of copying, so names is released only after the
    // loop. The owner string holds its own copy.
    while (!owner && g_variant_iter_next(iter, "&s", &name)) {
        // Unique names start with a colon, as in ":1.42". Skipping well-known names avoids asking
        // the same connection twice.
        if (name[0] != ':') continue;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name, MENU_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        // Any reply will do; the version itself is not looked at. A connection without this object
        // answers with an error, which gives null, and one that does not answer holds up the
        // search for at most a second.
        if (reply) {
            owner = name;
            g_variant_unref(reply);
        }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return owner;
}

// Both tray commands first look for the owner. "tray-pid" then asks the bus for its process id and
// ends; "tray" fetches the menu, turns the label into an item id and sends a click for that id.
// Returns 2 without a session bus and 1 when a later step fails.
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
        // The question goes to the bus daemon, which knows the process behind each connection, so
        // the owner itself need not answer.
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
    // "^as" takes a null-terminated array, so this is an empty list, which asks for all
    // properties, the label among them.
    const char* no_props[] = {nullptr};
    // Parent 0 is the menu's root and depth -1 sets no limit on nesting.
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
    // Only the root's direct children are searched, so an item inside a submenu is not found by
    // its label.
    GVariant* children = g_variant_get_child_value(root, 2);
    std::optional<gint32> item_id;
    for (gsize i = 0; i < g_variant_n_children(children) && !item_id; ++i) {
        // Each child is wrapped in a variant, which has to be opened before the id, properties and
        // children can be reached.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(item, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(item, 1);
        const char* item_label = nullptr;
        // Items without a label, such as separators, fail the lookup and are passed over. The
        // comparison is exact. item_label points into props, so it must be used before props is
        // released.
        if (g_variant_lookup(props, "label", "&s", &item_label) && label == item_label)
            item_id = id;
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    // The layout can go now, because item_id is a plain copy of the number.
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!item_id) {
        std::fprintf(stderr, "no tray item labelled %s\n", label.c_str());
        return 1;
    }
    // Event takes the item id, the kind of event, its data and a timestamp; the data and the time
    // are placeholders here.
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

// A stand-in for the desktop's StatusNotifier watcher: tray hosts register
// with it, and applications ask it whether one is there.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
    <signal name='StatusNotifierHostRegistered'/>
    <signal name='StatusNotifierHostUnregistered'/>
  </interface>
</node>)";
// Serves both as the bus name and as the interface name in emitted signals, so it must equal the
// interface name in WATCHER_XML.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// State shared by the GLib callbacks, which get it back through their user data pointer. It lives
// on the stack of tray_host_command, and the callbacks run from the main loop started there, so
// the fields need no lock.
struct FakeWatcher {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    // Read by on_get and changed by set_host once the loop runs.
    bool host = false;
    // Becomes the exit status: 0 after end of input, 1 if the name could not be owned.
    int status = 0;

    // Stores the new value before sending the signal, so that an application which answers the
    // signal by reading the property sees the new state. The signal goes out even if the value is
    // unchanged: "present" twice is announced twice.
    void set_host(bool present) {
        host = present;
        g_dbus_connection_emit_signal(
            bus, nullptr, WATCHER_PATH, WATCHER_NAME,
            present ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
            nullptr);
        // Pushes the signal out now instead of leaving it in the connection's send queue.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        // Registrations are taken and forgotten: no host here shows items.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer data) {
        const auto* self = static_cast<FakeWatcher*>(data);
        if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(self->host);
        if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // What remains is RegisteredStatusNotifierItems, answered with an empty list to match
        // on_call, which keeps no items.
        return g_variant_new_strv(nullptr, 0);
    }

    // Handles one line of stdin per call. End of input or a read error quits the loop, which is
    // the normal way to stop the tool.
    static gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        gchar* line = nullptr;
        if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) !=
                G_IO_STATUS_NORMAL ||
            !line) {
            g_main_loop_quit(self->loop);
            return G_SOURCE_REMOVE;
        }
        // g_strstrip trims in place and returns the same pointer, so the text must be copied into
        // command before line is freed.
        const std::string command = g_strstrip(line);
        g_free(line);
        // Other lines are ignored and the watch goes on.
        if (command == "present" || command == "absent") self->set_host(command == "present");
        return G_SOURCE_CONTINUE;
    }

    static void on_acquired(GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Stdout to a pipe is buffered in blocks; without the flush a test waiting for "ready"
        // would not see it.
        std::fflush(stdout);
    }

    // Also called when the name could not be had in the first place, for instance because a
    // desktop's own watcher holds it. Quitting the loop lets tray_host_command clean up and return
    // the status.
    static void on_lost(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        std::fprintf(stderr, "could not own %s\n", WATCHER_NAME);
        self->status = 1;
        g_main_loop_quit(self->loop);
    }
};

int tray_host_command(const std::string& initial) {
    FakeWatcher watcher;
    // Any word other than "present" counts as absent. The starting state is set directly, without
    // a signal; applications learn it by reading the property.
    watcher.host = initial == "present";
    watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!watcher.bus) {
        std::fprintf(stderr, "no session bus\n");
        return 2;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    // The null entry is the property setter, not needed because the XML declares the properties
    // read-only.
    const GDBusInterfaceVTable vtable{&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name appear can
    // already call it.
    const guint object = g_dbus_connection_register_object(
        watcher.bus, WATCHER_PATH, node->interfaces[0], &vtable, &watcher, nullptr, nullptr);
    // Has to exist before the callbacks run, since on_lost and on_input both quit it.
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    const guint owner = g_bus_own_name_on_connection(
        watcher.bus, WATCHER_NAME, G_BUS_NAME_OWNER_FLAGS_NONE, &FakeWatcher::on_acquired,
        &FakeWatcher::on_lost, &watcher, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    // G_IO_HUP is watched as well, so closing the other end of the pipe wakes on_input even when
    // no data is left.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &FakeWatcher::on_input,
                   &watcher);
    // Blocks until on_input or on_lost quits the loop.
    g_main_loop_run(watcher.loop);
    g_io_channel_unref(input);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(watcher.bus, object);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(watcher.loop);
    g_object_unref(watcher.bus);
    return watcher.status;
}

}  // namespace

// Exit status 2 stands for wrong usage or no display or bus, 1 for a target not found or a failed
// request. A command that lacks its argument matches no branch and ends at the usage text.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "close" || command == "state") return x_command(command);
    if (command == "close-outcome") return close_outcome();
    if (command == "tray-host" && argc > 2) return tray_host_command(argv[2]);
    if (command == "dismiss" && argc > 2) return x_command(command, argv[2]);
    if (command == "tray" && argc > 2) return tray_command(command, argv[2]);
    if (command == "tray-pid") return tray_command(command, "");
    std::fprintf(stderr,
                 "usage: fv-window-probe close|close-outcome|state|dismiss <title>|tray <label>|"
                 "tray-pid|tray-host present|absent\n");
    return 2;
}
