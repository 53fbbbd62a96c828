#pragma once
// The application handle of the Windows window front end.
#include <functional>

#include "platform/opener.hpp"
#include "shell/win32/bridge.hpp"
#include "shell/win32/file_dialog.hpp"
#include "shell/window_app.hpp"

namespace vx::shell {

class GuiApp final : public WindowApp {
public:
    explicit GuiApp(AppOptions options) : WindowApp(std::move(options)), bridge_(*this) {}

    // Queued to the UI thread; never blocks the emitter.
    void emit(std::string_view event, const ojson& payload) override { bridge_.post_event(event, payload); }
    FileDialog* file_dialog() override { return &file_dialog_; }
    Opener& opener() override { return opener_; }
    TaskGroup& tasks() override { return tasks_; }
    // The watcher emits through the bridge: it stops before the bridge goes.
    ~GuiApp() override { watching_.stop(); }

    Bridge& bridge() { return bridge_; }
    Win32FileDialog& native_dialog() { return file_dialog_; }

private:
    // Services in the order they are set up: the updater (made on demand by BasicApp::updater()),
    // the opener, the file dialog.
    platform::DesktopOpener opener_;
    Win32FileDialog file_dialog_;
    Bridge bridge_;
    // Last: every task has ended, and replied through the bridge, before the bridge goes away.
    TaskGroup tasks_;
};

// Builds the main window on the calling thread, which becomes the UI thread, and runs until the
// window is closed (the process then ends with status 0). Returns only when the window cannot be
// shown, with the process's exit status, after telling the user why.
int run_main_window(GuiApp& app);

}  // namespace vx::shell
