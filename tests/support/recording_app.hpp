#pragma once
// An application handle for tests: records events in order and answers calls synchronously.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_base.hpp"
#include "commands.hpp"

namespace vx::test {

struct Event {
    std::string name;
    ojson payload;
};

// `m` is public because a test that reads the lists while work is still running has to hold it
// too.
class RecordingOpener final : public Opener {
public:
    void open_url(const std::string& url) override { std::lock_guard l(m); urls.push_back(url); }
    void reveal(const std::string& path) override { std::lock_guard l(m); revealed.push_back(path); }
    std::mutex m;
    std::vector<std::string> urls, revealed;
};

// Takes no lock, unlike the opener: set the answers before the command that asks for them, and
// read the records after it is done.
class RecordingDialog final : public FileDialog {
public:
    std::vector<std::string> pick_files(const std::vector<FileFilter>& f) override {
        // Only the latest filters are kept, while each save request is stored in full in
        // saves_asked.
        filters = f;
        ++shown;
        return answer;
    }
    std::vector<std::string> pick_folder() override {
        ++folders_shown;
        return folder_answer;
    }
    std::expected<std::optional<std::string>, std::string> choose_save_path(const std::string& name,
                                                                            const std::optional<std::string>& folder,
                                                                            const std::vector<FileFilter>& f) override {
        saves_asked.push_back({name, folder, f});
        return save_answer;
    }
    struct SaveAsked {
        std::string name;
        std::optional<std::string> folder;
        std::vector<FileFilter> filters;
    };
    std::vector<SaveAsked> saves_asked;
    // By default a successful result without a path, which is different from the error string.
    std::expected<std::optional<std::string>, std::string> save_answer = std::nullopt;
    std::vector<std::string> answer, folder_answer;
    int folders_shown = 0;
    std::vector<FileFilter> filters;
    int shown = 0;
};

class RecordingApp : public BasicApp {
public:
    explicit RecordingApp(AppOptions o = {}) : BasicApp(std::move(o)) {}
    void emit(std::string_view event, const ojson& payload) override {
        std::lock_guard l(m_);
        events_.push_back({std::string(event), payload});
    }
    FileDialog* file_dialog() override { return has_dialog ? &dialog : nullptr; }
    Opener& opener() override { return opener_; }
    void restart() override { restarted = true; }
    void run_installer(const fs::path& installer) override { installer_run = installer; }
    TaskGroup& tasks() override { return tasks_; }

    std::vector<Event> events() const {
        // Returns a copy, so the caller can walk it while other threads go on emitting.
        std::lock_guard l(m_);
        return events_;
    }
    std::vector<Event> events_named(std::string_view name) const {
        std::vector<Event> out;
        // Works on the copy from events() and takes no lock itself; m_ is not recursive, so
        // holding it here would deadlock.
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    void clear_events() {
        std::lock_guard l(m_);
        events_.clear();
    }

    // Calls a command through the dispatcher and waits for its one reply.
    Result call(std::string_view command, const json& args = json::object(),
                std::chrono::seconds timeout = std::chrono::seconds(120));

    RecordingDialog dialog;
    RecordingOpener opener_;
    bool has_dialog = true;
    std::atomic<bool> restarted = false;
    std::optional<fs::path> installer_run;

private:
    mutable std::mutex m_;
    std::vector<Event> events_;
    // Last: joined before the members above go away. Subclasses with members join it first.
    TaskGroup tasks_;
};

}  // namespace vx::test
