#pragma once
// The GLib resources used here, each with one owning alias; the only place that releases them.
#include <string>

#include <glib-object.h>

#include "platform/handle.hpp"

namespace vx::platform {

namespace glib_release {
inline void object_ref(gpointer p) { g_object_ref(p); }
inline void object_unref(gpointer p) { g_object_unref(p); }
inline void free(gpointer p) { g_free(p); }
inline void error_free(GError* e) { g_error_free(e); }
inline void variant_unref(GVariant* v) { g_variant_unref(v); }
inline void object_slist_free(GSList* l) { g_slist_free_full(l, g_object_unref); }
inline void list_free(GList* l) { g_list_free(l); }
}  // namespace glib_release

template <class T>
using GObjectRef = RefPtr<T, glib_release::object_ref, glib_release::object_unref>;
using GCharPtr = Handle<gchar, glib_release::free>;
using GErrorPtr = Handle<GError, glib_release::error_free>;
using GVariantPtr = Handle<GVariant, glib_release::variant_unref>;
// A list that owns a reference to each of its objects.
using GObjectSListPtr = Handle<GSList, glib_release::object_slist_free>;
// A list of borrowed items: only the links are freed.
using GListPtr = Handle<GList, glib_release::list_free>;

// Takes a newly allocated GLib string; empty when null.
inline std::string take_string(gchar* s) {
    GCharPtr owned(s);
    return owned ? std::string(owned.get()) : std::string();
}

}  // namespace vx::platform
