#pragma once
// The application handle of the window front end.
#include <functional>
#include <memory>
#include <mutex>

#include "app_base.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/file_dialog.hpp"
#include "platform/desktop_session.hpp"
#include "platform/opener.hpp"
#include "transcript/history.hpp"
#include "transcript/media.hpp"

namespace vx::shell {

class GuiApp final : public BasicApp {
public:
    explicit GuiApp(AppOptions options) : BasicApp(std::move(options)), bridge_(*this) {}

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

    // Called on the UI thread, as every synchronous command is.
    std::expected<void, std::string> answer_close(bool close) override {
        if (!close_answer_) return std::unexpected(std::string("answer_close needs the application window"));
        close_answer_(close);
        return {};
    }
    // The window's handling of the page's answer to a close from outside.
    void on_close_answer(std::function<void(bool)> handler) { close_answer_ = std::move(handler); }

    std::unique_ptr<platform::AwakeHold> keep_awake() override { return platform::keep_awake(kAwakeReason); }
    // On the batch's thread; set once, before the page can start a batch.
    void batch_ended(const BatchTally& tally) override {
        if (batch_end_) batch_end_(tally);
    }
    void on_batch_ended(std::function<void(const BatchTally&)> handler) { batch_end_ = std::move(handler); }
    std::expected<std::unique_ptr<platform::FolderMonitor>, std::string> monitor_folder(
        const fs::path& dir, platform::FolderMonitor::Sink sink) override {
        return platform::FolderMonitor::start(dir, std::move(sink));
    }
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
    std::function<void(bool)> close_answer_;
    std::function<void(const BatchTally&)> batch_end_;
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
