/*
 * Hands a URL to the desktop's default handler and turns a GLib failure into a Result error.
 */
#include "platform/browser.hpp"

#include "platform/gobject_ptr.hpp"

#include <gio/gio.h>

namespace fv::platform {

Result<void> DesktopBrowser::open(const std::string& url) {
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
        // The caller owns the GError of a failed launch; the wrapper frees it when this block
        // ends.
        GErrorPtr error(raw_error);
        return make_error(error && error->message ? error->message : "no handler for the address");
    }
    return ok();
}

}  // namespace fv::platform
