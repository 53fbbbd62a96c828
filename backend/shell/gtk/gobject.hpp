#pragma once
// Owning handles for the GLib and WebKit objects of the shell, one alias per type, and signal
// handlers that go with their owner. Nothing else in the shell releases these objects by hand.
#include <utility>

#include <webkit2/webkit2.h>

#include "platform/glib_handles.hpp"

namespace vx::shell {

using platform::GCharPtr;
using platform::GObjectRef;
using platform::GObjectSListPtr;
using platform::take_string;

namespace webkit_release {
inline void reply_ref(WebKitScriptMessageReply* r) { webkit_script_message_reply_ref(r); }
inline void reply_unref(WebKitScriptMessageReply* r) { webkit_script_message_reply_unref(r); }
inline void user_script_unref(WebKitUserScript* s) { webkit_user_script_unref(s); }
}  // namespace webkit_release

using ScriptReplyRef = platform::RefPtr<WebKitScriptMessageReply, webkit_release::reply_ref, webkit_release::reply_unref>;
using UserScriptPtr = platform::Handle<WebKitUserScript, webkit_release::user_script_unref>;

// A signal handler that goes with its owner: disconnected when the connection is destroyed. The
// instance is kept alive until then, so the disconnection never reaches a freed object.
class SignalConnection {
public:
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : instance_(GObjectRef<GObject>::share(G_OBJECT(instance))),
          id_(g_signal_connect(instance, signal, callback, data)) {}
    SignalConnection(SignalConnection&& o) noexcept : instance_(std::move(o.instance_)), id_(std::exchange(o.id_, 0)) {}
    SignalConnection& operator=(SignalConnection&&) = delete;
    ~SignalConnection() {
        if (instance_ && id_ && g_signal_handler_is_connected(instance_.get(), id_))
            g_signal_handler_disconnect(instance_.get(), id_);
    }

private:
    GObjectRef<GObject> instance_;
    gulong id_ = 0;
};

}  // namespace vx::shell
