// Owners for the GLib/GObject handles the platform layer holds.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace fv::platform {

// Lets std::unique_ptr own GLib handles by pairing each kind with its release call: unref for
// objects, g_free for plain memory, g_error_free for errors. A GObjectPtr drops one reference, so
// it must be given one that it may own.
struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
    void operator()(gpointer data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const {
        if (error) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace fv::platform
