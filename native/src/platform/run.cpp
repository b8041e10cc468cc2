#include "platform/run.hpp"

#include "platform/app_config.hpp"
#include "platform/browser.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/gtk_app.hpp"
#include "platform/icon.hpp"
#include "platform/notifications.hpp"
#include "platform/tray.hpp"
#include "platform/tray_host.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/updater.hpp"
#include "platform/window.hpp"
#include "shell/application.hpp"
#include "shell/logging.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

#include <gtk/gtk.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fv::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "ferrovane_lib";
// Read only with --automation: see WindowOptions::folder_answer_file.
constexpr std::string_view FOLDER_ANSWER_VARIABLE = "FERROVANE_AUTOMATION_FOLDER_ANSWER";

// $XDG_DATA_HOME/FerroVane, else ~/.local/share/FerroVane.
fs::path data_folder() {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".local" / "share";
    else
        base = fs::temp_directory_path();
    return base / std::string(PRODUCT_NAME);
}

GObjectPtr<GdkPixbuf> make_icon() {
    const auto pixels = default_icon_rgba();
    GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                           ICON_SIZE, ICON_SIZE, ICON_SIZE * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Tray hosts load icons from files: keep a copy of the icon beside our data.
std::optional<fs::path> write_tray_icon(GdkPixbuf* icon, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path path = folder / "ferrovane-tray.png";
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save(icon, path.c_str(), "png", &raw_error, nullptr)) {
        GErrorPtr error(raw_error);
        fv::log(LogLevel::Warn, TARGET, "Failed to write the tray icon",
                {{"error", error ? error->message : "unknown"}});
        return std::nullopt;
    }
    return path;
}

// A login often gives programs a soft limit of 1,024 open files under a far
// higher hard one; as desktop programs commonly do, take what is allowed.
// The runs bound the files they hold open themselves and never rely on it.
void raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int run(int argc, char** argv) {
    raise_open_file_limit();
    // Before anything can replace it: once the program file is replaced the
    // kernel names this process's file "... (deleted)".
    auto executable = updater::current_executable();

    // Logging first, so everything after it can log; a failure is not fatal.
    if (auto logging = shell::setup_logging(); !logging)
        std::cerr << "Failed to initialize logging: " << logging.error().message << "\n";
    if (!executable) {
        fv::log(LogLevel::Warn, TARGET, "Updates cannot be installed",
                {{"error", executable.error().message}});
    }

    std::vector<std::string> args(argv, argv + argc);
    bool automation = false;
    for (const auto& arg : args) {
        if (arg == "--automation") automation = true;
    }

    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "FerroVane needs a graphical display to start\n";
        return 1;
    }
    init_notifications();

    GtkAppHandle handle(args, executable ? *executable : fs::path());
    // Driven by tests (--automation) the program stays off the network: its
    // update checks answer that updates are not available.
    std::unique_ptr<shell::UpdaterService> updates =
        automation ? shell::UpdaterService::unavailable()
                   : std::make_unique<updater::UpdaterService>(updater::UpdaterSettings{
                         .endpoint = std::string(update_endpoint()),
                         .public_key = std::string(update_public_key()),
                         .running_version = std::string(VERSION),
                         .executable = executable ? *executable : fs::path(),
                     });
    DesktopBrowser browser;
    shell::Application application(handle, nullptr, std::move(updates), system_clock(),
                                   shell::CloudParts::desktop(&browser));

    const fs::path data = data_folder();
    WindowOptions options;
    options.automation = automation;
    if (const char* answers = std::getenv(std::string(FOLDER_ANSWER_VARIABLE).c_str());
        automation && answers && fs::path(answers).is_absolute())
        options.folder_answer_file = answers;
    options.data_dir = data / "webview";
    options.cache_dir = data / "webview-cache";

    auto icon = make_icon();
    gtk_window_set_default_icon(icon.get());
    MainWindow window(application.dispatcher(), options, icon.get());
    handle.attach_window(&window);

    std::optional<Tray> tray;
    std::optional<TrayHostWatch> tray_host;
    if (auto icon_path = write_tray_icon(icon.get(), data / "icons")) {
        tray.emplace(*icon_path,
                     TrayActions{
                         .show = [&window] { window.show(); },
                         .hide = [&window] { window.hide(); },
                         .backup_all = [&handle] { handle.emit("tray-backup-all", nullptr); },
                         .quit = [&handle] { handle.exit(0); },
                     });
        // The icon is only seen while a tray host shows it. Without one a
        // hidden window could never come back: closing minimises instead, and
        // a window hidden when the host goes away returns minimised.
        tray_host.emplace([&window](bool present) {
            if (!present && window.is_hidden()) window.iconify();
        });
        window.set_close_action([&window, &tray_host] {
            if (tray_host->present())
                window.hide();
            else
                window.iconify();
        });
    } else {
        // Without a tray a hidden window could never be shown again, nor the
        // program quit: closing the window ends it instead.
        fv::log(LogLevel::Warn, TARGET, "No tray icon: closing the window quits");
        window.set_close_action([&handle] { handle.exit(0); });
    }

    application.setup();
    fv::log(LogLevel::Info, TARGET, "FerroVane started", {{"version", std::string(VERSION)}});
    gtk_main();
    return 0;
}

}  // namespace fv::platform
