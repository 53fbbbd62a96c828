// Stands in for the desktop's session services on a test's own session bus: the portal's Inhibit
// (org.freedesktop.portal.Desktop, with the Request it hands out and its Close) and the
// notification server (org.freedesktop.Notifications: Notify, CloseNotification).
//
// desktop-services LOG [click]: {"call": "ready"} and then every call is appended to LOG as one JSON line ({"call":
// "Inhibit", "flags": 12, "reason": ...}, {"call": "Close", "handle": ...}, {"call": "Notify",
// "summary": ..., "body": ..., "actions": [...]}); with "click", each notification is clicked at
// once (ActionInvoked "default"), as a person would. "ready" on standard output once both names
// are owned; it runs until it is killed, or ends with status 1 when a name is taken.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string g_log_path;
bool g_click = false;
// Counts the names acquired so far; on_name reports ready at the second.
int g_names = 0;
guint32 g_next_id = 1;
int g_next_request = 1;

// The temporary stream is closed at the end of the statement, so each line has left the program's
// buffer before the caller of record goes on to send its reply.
void record(const json& line) { std::ofstream(g_log_path, std::ios::app) << line.dump() << "\n"; }

// GDBus checks incoming arguments against these signatures before on_call runs, so the format
// strings given to g_variant_get there must agree with them. A change to an argument here needs
// the same change in on_call.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

GDBusNodeInfo* g_info = nullptr;
// Declared ahead because on_call registers new request objects with the very table that points
// back to on_call.
const GDBusInterfaceVTable* vtable();

// Serves all three interfaces and tells calls apart by method name alone, which works because no
// two of the interfaces share a method name.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    const std::string_view m(method);
    if (m == "Inhibit") {
        const gchar* window = nullptr;
        guint32 flags = 0;
        GVariant* options = nullptr;
        // "&s" borrows the string from params, while "@a{sv}" hands over a reference that has to
        // be released. The reason found below points into options, so it is recorded before the
        // unref.
        g_variant_get(params, "(&su@a{sv})", &window, &flags, &options);
        const gchar* reason = "";
        g_variant_lookup(options, "reason", "&s", &reason);
        std::string handle = "/org/freedesktop/portal/desktop/request/vx/" + std::to_string(g_next_request++);
        record({{"call", "Inhibit"}, {"flags", flags}, {"reason", reason}, {"handle", handle}, {"sender", sender}});
        g_variant_unref(options);
        // The request object exists before its path is returned, so the caller can send Close as
        // soon as it has the handle. The first Inhibit gets a path ending in /1, the next one in
        // /2.
        g_dbus_connection_register_object(bus, handle.c_str(),
                                          g_dbus_node_info_lookup_interface(g_info, "org.freedesktop.portal.Request"),
                                          vtable(), nullptr, nullptr, nullptr);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
    } else if (m == "Close") {
        // The object path is the handle given out by Inhibit, which lets a reader of the log pair
        // the two lines.
        record({{"call", "Close"}, {"handle", path}});
        g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        // The actions stay one flat array in the order received, so ["default", "Open"] is logged
        // as those two strings.
        json list = json::array();
        const gchar* a = nullptr;
        while (g_variant_iter_next(actions, "&s", &a))
            list.push_back(a);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        const guint32 id = g_next_id++;
        record({{"call", "Notify"}, {"app", app}, {"summary", summary}, {"body", body}, {"actions", list}});
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
        // The reply goes out before the signal, so the caller learns the id before a click that
        // names it. For the first notification that is a reply of 1, then ActionInvoked with (1,
        // "default"). A notification without actions gets no click.
        if (g_click && !list.empty())
            g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "ActionInvoked",
                                          g_variant_new("(us)", id, "default"), nullptr);
    } else {
        // CloseNotification ends up here: its name and interface are logged without the id, and
        // the reply is empty.
        record({{"call", method}, {"interface", iface}});
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

const GDBusInterfaceVTable* vtable() {
    // The two null entries are the property getter and setter; the interfaces declare no
    // properties.
    static const GDBusInterfaceVTable v{&on_call, nullptr, nullptr, {}};
    return &v;
}

// Both names are requested on the session bus, for which GIO shares one connection, so registering
// both objects here serves the second name too.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                      g_dbus_node_info_lookup_interface(g_info, "org.freedesktop.portal.Inhibit"),
                                      vtable(), nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                      g_dbus_node_info_lookup_interface(g_info, "org.freedesktop.Notifications"),
                                      vtable(), nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    // The names may arrive in either order. The log line is written first, so a test that has read
    // "ready" from the output can already find it in the log. The flush is needed because output
    // to a pipe is buffered and the main loop is not expected to return.
    if (++g_names == 2) {
        record({{"call", "ready"}});
        std::puts("ready");
        std::fflush(stdout);
    }
}

// GIO also calls this when the bus cannot be reached or a name is lost later. Since neither name
// is queued for, a taken name leads here at once instead of waiting for its owner to leave.
void on_lost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "desktop-services: cannot own %s\n", name);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: desktop-services LOG [click]\n");
        return 2;
    }
    g_log_path = argv[1];
    g_click = argc > 2 && std::string_view(argv[2]) == "click";
    // Parsed before the names are requested, because on_bus and on_call look their interfaces up
    // in it.
    g_info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The first name's bus callback registers the objects before either name is owned.
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_bus,
                   &on_name, &on_lost, nullptr, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                   &on_name, &on_lost, nullptr, nullptr);
    // The callbacks are dispatched from this loop, so the requests above take effect only once it
    // runs. Nothing quits it; on_lost leaves through exit.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
}
