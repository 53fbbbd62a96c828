#pragma once
// Owning handles for GLib objects, so that no path forgets an unref.
#include <memory>
#include <string>
#include <utility>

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

// A signal handler that goes with its owner: disconnected when the connection is destroyed. The
// instance is kept alive until then, so the disconnection never reaches a freed object.
class SignalConnection {
public:
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : instance_(G_OBJECT(g_object_ref(instance))), id_(g_signal_connect(instance, signal, callback, data)) {}
    SignalConnection(SignalConnection&& o) noexcept : instance_(std::move(o.instance_)), id_(std::exchange(o.id_, 0)) {}
    SignalConnection& operator=(SignalConnection&&) = delete;
    ~SignalConnection() {
        if (instance_ && id_ && g_signal_handler_is_connected(instance_.get(), id_))
            g_signal_handler_disconnect(instance_.get(), id_);
    }

private:
    GPtr<GObject> instance_;
    gulong id_ = 0;
};

// Takes a newly allocated GLib string; empty when null.
inline std::string take_string(gchar* s) {
    GString_ owned(s);
    return owned ? std::string(owned.get()) : std::string();
}

}  // namespace vx::shell
