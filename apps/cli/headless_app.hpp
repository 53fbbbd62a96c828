#pragma once
// The application handle of the front ends without a window.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app_base.hpp"
#include "commands.hpp"
#include "platform/desktop_session.hpp"
#include "platform/opener.hpp"

namespace vx::cli {

// Called for every event, from whichever thread emitted it, one at a time.
using EventSink = std::function<void(std::string_view event, const ojson& payload)>;

class HeadlessApp final : public BasicApp {
public:
    HeadlessApp(AppOptions options, EventSink sink) : BasicApp(std::move(options)), sink_(std::move(sink)) {}

    void emit(std::string_view event, const ojson& payload) override {
        std::lock_guard lock(mutex_);
        if (sink_) sink_(event, payload);
    }
    FileDialog* file_dialog() override { return nullptr; }
    Opener& opener() override { return opener_; }
    TaskGroup& tasks() override { return tasks_; }
    std::unique_ptr<platform::AwakeHold> keep_awake() override { return platform::keep_awake(kAwakeReason); }
    void batch_ended(const BatchTally& tally) override;
    std::expected<std::unique_ptr<platform::FolderMonitor>, std::string> monitor_folder(
        const fs::path& dir, platform::FolderMonitor::Sink sink) override {
        return platform::FolderMonitor::start(dir, std::move(sink));
    }
    ~HeadlessApp() override { watching_.stop(); }
    // A desktop notification when a batch ends (--notify).
    void notify_when_done(bool on) { notify_ = on; }
    // Also told of each batch's end (on the batch's thread).
    void on_batch_end(std::function<void(const BatchTally&)> f) { batch_end_ = std::move(f); }

private:
    std::mutex mutex_;
    EventSink sink_;
    bool notify_ = false;
    std::function<void(const BatchTally&)> batch_end_;
    platform::DesktopOpener opener_;
    TaskGroup tasks_;  // last: joined before the members above go away
};

// One JSON line as voxtrell-invoke prints it (invalid UTF-8 replaced), with its line feed.
std::string json_line(const ojson& value);

}  // namespace vx::cli
