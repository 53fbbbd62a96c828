#pragma once
// What every window front end's application handle shares: the page's answer to a close from
// outside, the hook for a batch's end, and the desktop's services for long work.
#include <functional>

#include "app_base.hpp"
#include "platform/desktop_session.hpp"
#include "platform/folder_monitor.hpp"

namespace vx::shell {

class WindowApp : public BasicApp {
public:
    using BasicApp::BasicApp;

    // Called on the UI thread, as every synchronous command is.
    std::expected<void, std::string> answer_close(bool close) override {
        if (!close_answer_) return std::unexpected(std::string("answer_close needs the application window"));
        close_answer_(close);
        return {};
    }
    // The window's handling of the page's answer to a close from outside.
    void on_close_answer(std::function<void(bool)> handler) { close_answer_ = std::move(handler); }

    // On the batch's thread; set once, before the page can start a batch.
    void batch_ended(const BatchTally& tally) override {
        if (batch_end_) batch_end_(tally);
    }
    void on_batch_ended(std::function<void(const BatchTally&)> handler) { batch_end_ = std::move(handler); }

    std::unique_ptr<platform::AwakeHold> keep_awake() override { return platform::keep_awake(kAwakeReason); }
    std::expected<std::unique_ptr<platform::FolderMonitor>, std::string> monitor_folder(
        const fs::path& dir, platform::FolderMonitor::Sink sink) override {
        return platform::FolderMonitor::start(dir, std::move(sink));
    }

private:
    std::function<void(bool)> close_answer_;
    std::function<void(const BatchTally&)> batch_end_;
};

}  // namespace vx::shell
