/*
 * Builds an indicator and a menu whose entries run the closures of TrayActions. The closures are
 * moved into the heap-allocated Impl first, because the menu's signal handlers hold plain pointers
 * to them. The destructor therefore disconnects the handlers before it lets go of the indicator
 * and the menu.
 */
#include "platform/tray.hpp"

#include "platform/app_config.hpp"
#include "platform/gobject_ptr.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

namespace fv::platform {

struct Tray::Impl {
    TrayActions actions;
    GObjectPtr<AppIndicator> indicator;
    GtkWidget* menu = nullptr;  // owned by the indicator once set (ref sunk below)
    // Each menu item with its "activate" handler's id, in menu order, so the first is "Show".
    std::vector<std::pair<GtkWidget*, gulong>> handlers;

    static void on_activate(GtkMenuItem*, gpointer data) {
        // `data` points at one closure in `actions`. An empty one is skipped: calling it would
        // throw through GTK's C code.
        const auto* action = static_cast<const std::function<void()>*>(data);
        if (*action) (*action)();
    }
};

Tray::Tray(const std::filesystem::path& icon_png, TrayActions actions)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->actions = std::move(actions);

    // The host loads the icon by name from the folder we give it.
    const std::string icon_name = icon_png.stem().string();
    // For "/data/icons/ferrovane-tray.png" the name is "ferrovane-tray" and the folder
    // "/data/icons".
    const std::string icon_dir = icon_png.parent_path().string();
    m_impl->indicator.reset(
        app_indicator_new_with_path(std::string(PACKAGE_NAME).c_str(), icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str()));
    app_indicator_set_title(m_impl->indicator.get(), std::string(PRODUCT_NAME).c_str());

    m_impl->menu = gtk_menu_new();
    // A new widget's reference is floating; sinking it makes it ours, and the destructor gives it
    // back.
    g_object_ref_sink(m_impl->menu);
    struct Item {
        const char* label;
        const std::function<void()>* action;
    };
    // The pointers must lead into m_impl, not to the moved-from parameter. The table itself may go
    // once the loop has handed them to the handlers.
    const Item items[] = {
        {"Show", &m_impl->actions.show},
        {"Hide", &m_impl->actions.hide},
        {"Backup All", &m_impl->actions.backup_all},
        {"Quit", &m_impl->actions.quit},
    };
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
        const gulong id = g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_activate),
                                           const_cast<std::function<void()>*>(item.action));
        m_impl->handlers.emplace_back(widget, id);
        gtk_menu_shell_append(GTK_MENU_SHELL(m_impl->menu), widget);
    }
    // GTK widgets start hidden, so without this the menu would have no visible entries.
    gtk_widget_show_all(m_impl->menu);
    app_indicator_set_menu(m_impl->indicator.get(), GTK_MENU(m_impl->menu));
    // StatusNotifier hosts open the menu on a left click (its "Show" item
    // brings the window back); the host's secondary click shows it directly.
    app_indicator_set_secondary_activate_target(m_impl->indicator.get(),
                                                m_impl->handlers.front().first);
    app_indicator_set_status(m_impl->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    // Another holder of a reference could keep the widgets alive longer than m_impl, which the
    // handlers point into.
    for (auto [widget, id] : m_impl->handlers) g_signal_handler_disconnect(widget, id);
    if (m_impl->indicator)
        app_indicator_set_status(m_impl->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    m_impl->indicator.reset();
    if (m_impl->menu) g_object_unref(m_impl->menu);
}

}  // namespace fv::platform
