/*
 * Speaks to the session's services through blocking D-Bus calls, each limited to kCallLimitMs. A
 * request to stay awake goes to the desktop portal first and to logind if that grants nothing, and
 * the returned object's destructor gives the hold back. A notification is sent and forgotten
 * unless it has a click handler, in which case a heap-allocated watch stays subscribed to the
 * service's signals until the notification is clicked or closed.
 */
#include "platform/desktop_session.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "platform/glib_handles.hpp"
#include "platform/unique_fd.hpp"

namespace vx::platform {

namespace {

// A session service that does not answer in this time is taken as absent.
constexpr int kCallLimitMs = 3000;
// Bits of the portal's flags argument; together they send 12.
constexpr guint32 kInhibitSuspend = 4;
constexpr guint32 kInhibitIdle = 8;

// Null when the bus can't be reached; the reason is dropped with `err`. GIO shares one connection
// per bus within the process, and the caller gets its own reference.
GObjectRef<GDBusConnection> bus(GBusType type) {
    GErrorPtr err;
    return GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(type, nullptr, err.out()));
}

// The portal's request stays open while it holds; closing it releases the hold.
class PortalHold final : public AwakeHold {
public:
    PortalHold(GObjectRef<GDBusConnection> bus, std::string handle)
        : bus_(std::move(bus)), handle_(std::move(handle)) {}
    // The explicit Close is needed because the connection is shared: dropping this reference alone
    // need not disconnect, and the hold would go on. The reply is ignored, and the call can block
    // for up to the limit.
    ~PortalHold() override {
        GVariantPtr reply(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.portal.Desktop", handle_.c_str(),
                                                      "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr));
    }

private:
    GObjectRef<GDBusConnection> bus_;
    std::string handle_;
};

// logind holds while the descriptor it gave is open.
class LogindHold final : public AwakeHold {
public:
    explicit LogindHold(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

std::unique_ptr<AwakeHold> portal_hold(const std::string& reason) {
    auto session = bus(G_BUS_TYPE_SESSION);
    if (!session) return nullptr;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
    // The call takes over the floating parameters, and g_variant_new() uses up the builder, so
    // neither is freed here. NO_AUTO_START keeps D-Bus from launching a portal for this; without a
    // running one the reply is null and keep_awake() goes on to logind.
    GVariantPtr reply(g_dbus_connection_call_sync(
        session.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Inhibit", "Inhibit",
        g_variant_new("(sua{sv})", "", kInhibitSuspend | kInhibitIdle, &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, nullptr));
    if (!reply) return nullptr;
    const gchar* handle = nullptr;
    // "&o" lends a pointer into `reply`, so the handle must be copied into PortalHold's string
    // before `reply` goes.
    g_variant_get(reply.get(), "(&o)", &handle);
    return std::make_unique<PortalHold>(std::move(session), handle);
}

std::unique_ptr<AwakeHold> logind_hold(const std::string& reason) {
    auto system = bus(G_BUS_TYPE_SYSTEM);
    if (!system) return nullptr;
    GUnixFDList* fds_out = nullptr;
    GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        system.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", "Voxtrell", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &fds_out, nullptr, nullptr));
    // Adopted before the check, so the list is released on the failure path too.
    auto fds = GObjectRef<GUnixFDList>::adopt(fds_out);
    if (!reply || !fds) return nullptr;
    gint32 index = -1;
    // The message body holds only an index; the descriptor itself travels in the list beside it.
    g_variant_get(reply.get(), "(h)", &index);
    // g_unix_fd_list_get() duplicates the descriptor. The list closes its own copy on return,
    // which leaves LogindHold with the one whose closing ends the hold.
    UniqueFd fd(g_unix_fd_list_get(fds.get(), index, nullptr));
    if (!fd) return nullptr;
    return std::make_unique<LogindHold>(std::move(fd));
}

// Runs the click handler of the notification `id` once, then lets go of the subscription.
struct ClickWatch {
    GObjectRef<GDBusConnection> bus;
    guint32 id = 0;
    guint subscription = 0;
    std::function<void()> on_click;
};

// Signals about other programs' notifications arrive here too, hence the comparison of ids.
// Unsubscribing comes last because it leads to `w` being deleted.
void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
               gpointer data) {
    auto* w = static_cast<ClickWatch*>(data);
    guint32 id = 0;
    if (std::string_view(signal) == "ActionInvoked") {
        const gchar* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        if (id == w->id && w->on_click) w->on_click();
    } else {
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
    }
    // Clicked or closed, the notification is done with.
    if (id == w->id) g_dbus_connection_signal_unsubscribe(w->bus.get(), w->subscription);
}

}  // namespace

std::unique_ptr<AwakeHold> keep_awake(const std::string& reason) {
    // With both services silent, the caller can wait out the limit twice, about 6 seconds.
    if (auto hold = portal_hold(reason)) return hold;
    return logind_hold(reason);
}

bool notify(const std::string& title, const std::string& body, std::function<void()> on_click) {
    auto session = bus(G_BUS_TYPE_SESSION);
    if (!session) return false;
    GVariantBuilder actions;
    // Actions are pairs of key and label. The explicit array type lets the list stay empty when
    // there is no handler.
    g_variant_builder_init(&actions, G_VARIANT_TYPE_STRING_ARRAY);
    // "default" is the click on the notification itself.
    if (on_click) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Show");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.voxtrell.desktop"));
    // The casts matter because the values pass through varargs, where their width must match the
    // format. An id of 0 asks for a new notification, and -1 leaves its duration to the service.
    GVariantPtr reply(
        g_dbus_connection_call_sync(session.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "Notify",
                                    g_variant_new("(susssasa{sv}i)", "Voxtrell", guint32(0), "voxtrell", title.c_str(),
                                                  body.c_str(), &actions, &hints, gint32(-1)),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr));
    if (!reply) return false;
    if (!on_click) return true;
    // `session` is copied, not moved, since the subscription below still uses it. The watch's own
    // reference keeps the connection alive for unsubscribing.
    auto* watch = new ClickWatch{session, 0, 0, std::move(on_click)};
    g_variant_get(reply.get(), "(u)", &watch->id);
    // GIO owns the watch from here and deletes it through the last argument. The handler runs only
    // while the caller's main context is being iterated.
    watch->subscription = g_dbus_connection_signal_subscribe(
        session.get(), nullptr, "org.freedesktop.Notifications", nullptr, "/org/freedesktop/Notifications", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &on_action, watch, +[](gpointer w) { delete static_cast<ClickWatch*>(w); });
    return true;
}

void settle_notices(std::chrono::milliseconds) {}

}  // namespace vx::platform
