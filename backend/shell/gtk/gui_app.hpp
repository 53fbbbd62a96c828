#pragma once
// The application handle of the window front end.
#include <functional>
#include <memory>
#include <mutex>

#include "platform/opener.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/file_dialog.hpp"
#include "shell/window_app.hpp"
#include "transcript/history.hpp"
#include "transcript/media.hpp"

namespace vx::shell {

class GuiApp final : public WindowApp {
public:
    explicit GuiApp(AppOptions options) : WindowApp(std::move(options)), bridge_(*this) {}

    // Queued to the UI thread; never blocks the emitter.
    void emit(std::string_view event, const ojson& payload) override { bridge_.post_event(event, payload); }
    FileDialog* file_dialog() override { return &file_dialog_; }
    Opener& opener() override { return opener_; }
    TaskGroup& tasks() override { return tasks_; }
    // The media server starts with the first transcript opened: a window that never reviews one
    // listens on no port.
    std::optional<std::string> media_url(std::string_view id) override {
        std::lock_guard lock(media_mutex_);
        if (!media_) {
            auto dir = transcript::history_dir(*this);
            if (!dir) return std::nullopt;
            auto started = media::MediaServer::start(*dir);
            if (!started) return std::nullopt;
            media_ = std::move(*started);
        }
        return media_->url_for_history(id);
    }

    // The watcher emits through the bridge: it stops before the bridge goes.
    ~GuiApp() override { watching_.stop(); }

    Bridge& bridge() { return bridge_; }

private:
    // Services in the order they are set up: the updater (made on demand by BasicApp::updater()),
    // the opener, the file dialog.
    platform::DesktopOpener opener_;
    NativeFileDialog file_dialog_;
    Bridge bridge_;
    std::mutex media_mutex_;
    std::unique_ptr<media::MediaServer> media_;
    // Last: every task has ended, and replied through the bridge, before the bridge goes away.
    TaskGroup tasks_;
};

// Sees the window and its view once both exist, before the page starts loading: where the bench
// build adds its measuring points, so that the shipped program has none.
using WindowHook = void (*)(GtkWidget* window, WebKitWebView* view);

// Builds the main window on the calling thread, which becomes the UI thread, and runs until
// the window is closed; then the process ends with status 0.
[[noreturn]] void run_main_window(GuiApp& app, bool automation, WindowHook hook = nullptr);

}  // namespace vx::shell
