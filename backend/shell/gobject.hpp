#pragma once
// Owning handles for GLib objects, so that no path forgets an unref.
#include <memory>
#include <string>

#include <glib-object.h>

namespace vx::shell {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

// Takes a newly allocated GLib string; empty when null.
inline std::string take_string(gchar* s) {
    GString_ owned(s);
    return owned ? std::string(owned.get()) : std::string();
}

}  // namespace vx::shell
