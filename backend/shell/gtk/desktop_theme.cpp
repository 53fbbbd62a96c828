#include "shell/gtk/desktop_theme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/gtk/gobject.hpp"

namespace vx::shell {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// A portal that is slow to start must not leave the request open for good.
constexpr int kCallTimeoutMs = 3000;

struct State {
    GObjectRef<GDBusConnection> bus;
    gboolean gtk_own = FALSE;  // GTK's setting before the portal spoke, for "no preference"
};

State& state() {
    static State s;
    return s;
}

using Variant = platform::GVariantPtr;

// 0 no preference, 1 prefer dark, 2 prefer light; anything else is ignored.
void apply(GVariant* value) {
    Variant v(g_variant_ref(value));
    // Read wraps the value in one variant more than ReadOne does.
    while (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT)) v.reset(g_variant_get_variant(v.get()));
    if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return;
    guint32 scheme = g_variant_get_uint32(v.get());
    if (scheme > 2) return;
    gboolean dark = scheme == 0 ? state().gtk_own : scheme == 1;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    Variant owned(value);
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value);
}

void read(const char* method);

void on_read(GObject* source, GAsyncResult* result, gpointer method) {
    platform::GErrorPtr error;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!reply) {
        // Portals before version 2 have only Read.
        bool no_method = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        if (no_method && g_strcmp0(static_cast<const char*>(method), "ReadOne") == 0) read("Read");
        return;
    }
    Variant value(g_variant_get_child_value(reply.get(), 0));
    apply(value.get());
}

void read(const char* method) {
    g_dbus_connection_call(state().bus.get(), kPortal, kPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_read,
                           const_cast<char*>(method));
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;  // no session bus: GTK's own setting is all there is
    state().bus = GObjectRef<GDBusConnection>::adopt(bus);
    g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPath, kNamespace,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
    read("ReadOne");
}

}  // namespace

void follow_desktop_colour_scheme() {
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &state().gtk_own, nullptr);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace vx::shell
