#pragma once
// The application handle of the Windows window front end.
#include <functional>

#include "app_base.hpp"
#include "platform/desktop_session.hpp"
#include "platform/opener.hpp"
#include "shell/win32/bridge.hpp"
#include "shell/win32/file_dialog.hpp"

namespace vx::shell {

class GuiApp final : public BasicApp {
public:
    explicit GuiApp(AppOptions options) : BasicApp(std::move(options)), bridge_(*this) {}

    // Queued to the UI thread; never blocks the emitter.
    void emit(std::string_view event, const ojson& payload) override { bridge_.post_event(event, payload); }
    FileDialog* file_dialog() override { return &file_dialog_; }
    Opener& opener() override { return opener_; }
    TaskGroup& tasks() override { return tasks_; }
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

    // Called on the UI thread, as every synchronous command is.
    std::expected<void, std::string> answer_close(bool close) override {
        if (!close_answer_) return std::unexpected(std::string("answer_close needs the application window"));
        close_answer_(close);
        return {};
    }
    // The window's handling of the page's answer to a close from outside.
    void on_close_answer(std::function<void(bool)> handler) { close_answer_ = std::move(handler); }

    Bridge& bridge() { return bridge_; }
    Win32FileDialog& native_dialog() { return file_dialog_; }

private:
    // Services in the order they are set up: the updater (made on demand by BasicApp::updater()),
    // the opener, the file dialog.
    platform::DesktopOpener opener_;
    Win32FileDialog file_dialog_;
    std::function<void(bool)> close_answer_;
    std::function<void(const BatchTally&)> batch_end_;
    Bridge bridge_;
    // Last: every task has ended, and replied through the bridge, before the bridge goes away.
    TaskGroup tasks_;
};

// Builds the main window on the calling thread, which becomes the UI thread, and runs until the
// window is closed (the process then ends with status 0). Returns only when the window cannot be
// shown, with the process's exit status, after telling the user why.
int run_main_window(GuiApp& app);

}  // namespace vx::shell
