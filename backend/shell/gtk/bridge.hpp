#pragma once
// The page bridge on WebKitGTK: the global object `window.voxtrell` injected at document start, and
// the script message channel with reply that carries the page's requests and their answers.
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/bridge_core.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/window_ops.hpp"

namespace vx::shell {

class Bridge final : public BridgeCore {
public:
    explicit Bridge(AppHandle& app) : BridgeCore(app) {}
    // On the UI thread, once no task can post any more: drops the pending delivery and the channel.
    ~Bridge() override;

    // Installs the script and the message channel in the view's content manager; the page's window
    // operations act on `window`.
    void attach(WebKitWebView* view, GtkWindow* window, bool automation);

private:
    // After input, layout and redraw: under a flood the window stays live and batches grow.
    static constexpr int kFlushPriority = GDK_PRIORITY_REDRAW + 10;

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    bool from_own_page() override;
    WindowHost* window_host() override { return host_ ? &*host_ : nullptr; }
    void schedule_delivery() override;
    void deliver(const std::string& events, std::vector<Outgoing>& replies) override;

    WebKitWebView* view_ = nullptr;
    std::optional<GtkWindowHost> host_;
    guint flush_source_ = 0;  // the scheduled delivery, 0 when none; set under the queue's lock
    std::optional<SignalConnection> on_message_;
};

}  // namespace vx::shell
