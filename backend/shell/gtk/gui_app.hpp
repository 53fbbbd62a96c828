#pragma once
// The application handle of the window front end.
#include "app_base.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/file_dialog.hpp"
#include "platform/opener.hpp"

namespace vx::shell {

class GuiApp final : public BasicApp {
public:
    explicit GuiApp(AppOptions options) : BasicApp(std::move(options)), bridge_(*this) {}

    // Queued to the UI thread; never blocks the emitter.
    void emit(std::string_view event, const ojson& payload) override { bridge_.post_event(event, payload); }
    FileDialog* file_dialog() override { return &file_dialog_; }
    Opener& opener() override { return opener_; }
    TaskGroup& tasks() override { return tasks_; }

    Bridge& bridge() { return bridge_; }

private:
    // Services in the order they are set up: the updater (made on demand by BasicApp::updater()),
    // the opener, the file dialog.
    platform::DesktopOpener opener_;
    NativeFileDialog file_dialog_;
    Bridge bridge_;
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
