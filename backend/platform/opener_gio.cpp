#include "platform/opener.hpp"

#include <filesystem>
#include <memory>

#include <gio/gio.h>

namespace vx::platform {

namespace {

struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
struct GUnref {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError* e) const { if (e) g_error_free(e); }
};
using GStr = std::unique_ptr<gchar, GFree>;

std::string file_uri(const std::filesystem::path& p) {
    std::unique_ptr<GFile, GUnref> f(g_file_new_for_path(p.c_str()));
    GStr uri(g_file_get_uri(f.get()));
    return uri ? std::string(uri.get()) : std::string();
}

bool show_items(const std::string& uri) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, GUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> err(raw);
    if (!bus) return false;
    const gchar* uris[] = {uri.c_str(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    err.reset(raw);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

void launch_default(const std::string& uri) {
    GError* raw = nullptr;
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    if (raw) g_error_free(raw);
}

}  // namespace

void GioOpener::open_url(const std::string& url) {
    tasks_.run([url] { launch_default(url); });
}

void GioOpener::reveal(const std::string& path) {
    // The caller never waits: the file manager may take seconds to answer, or not be there.
    tasks_.run([path] {
        std::filesystem::path p(path);
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(p, ec);
        if (ec) abs = p;
        if (show_items(file_uri(abs))) return;
        launch_default(file_uri(abs.parent_path()));
    });
}

}  // namespace vx::platform
