/*
 * Hands URLs and file locations to the desktop through GIO. Both requests run as tasks on tasks_,
 * each holding its own copy of the string. A reveal first asks the file manager over the session
 * bus; without a reply it opens the parent folder with the default handler.
 */
#include "platform/opener.hpp"

#include <filesystem>

#include <gio/gio.h>

#include "platform/glib_handles.hpp"

namespace vx::platform {

namespace {

std::string file_uri(const std::filesystem::path& p) {
    auto f = GObjectRef<GFile>::adopt(g_file_new_for_path(p.c_str()));
    return take_string(g_file_get_uri(f.get()));
}

bool show_items(const std::string& uri) {
    GErrorPtr err;
    auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!bus) return false;
    const gchar* uris[] = {uri.c_str(), nullptr};
    // The call takes over the floating GVariant, and "^as" reads uris up to its nullptr. An error
    // or 5000 ms without an answer leaves the reply null, so the result is false.
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    return bool(reply);
}

void launch_default(const std::string& uri) {
    GErrorPtr err;  // failures are ignored: there is nobody to tell
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, err.out());
}

}  // namespace

void DesktopOpener::open_url(const std::string& url) {
    tasks_.run([url] { launch_default(url); });
}

void DesktopOpener::reveal(const std::string& path) {
    // The caller never waits: the file manager may take seconds to answer, or not be there.
    tasks_.run([path] {
        std::filesystem::path p(path);
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(p, ec);
        if (ec) abs = p;
        if (show_items(file_uri(abs))) return;
        // For /a/b.txt this opens /a.
        launch_default(file_uri(abs.parent_path()));
    });
}

}  // namespace vx::platform
