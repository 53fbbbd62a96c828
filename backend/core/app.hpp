#pragma once
// The application handle: everything a command may reach besides its own arguments.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "config.hpp"
#include "platform/desktop_session.hpp"
#include "platform/folder_monitor.hpp"
#include "platform/http.hpp"
#include "platform/opener.hpp"
#include "platform/task_group.hpp"

namespace vx {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dot; empty list with pattern "*" means every file
    std::vector<std::string> patterns;    // glob patterns such as "*"
};

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Blocks until the dialog is closed; an empty vector when cancelled.
    virtual std::vector<std::string> pick_files(const std::vector<FileFilter>& filters) = 0;
    // One folder; an empty vector when cancelled.
    virtual std::vector<std::string> pick_folder() = 0;
    // Where to write a new file: `name` suggested, starting in `folder` when given; the system
    // asks before an existing file is replaced. nullopt when cancelled; an error where this
    // window has no such dialog.
    virtual std::expected<std::optional<std::string>, std::string> choose_save_path(
        const std::string& name, const std::optional<std::string>& folder, const std::vector<FileFilter>& filters) {
        (void)name, (void)folder, (void)filters;
        return std::unexpected(std::string("This window has no save dialog"));
    }
};

using platform::Opener;
using platform::TaskGroup;

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;  // Base64 of a minisign signature file
};

// Chunk length in bytes, and the package's total length when the server gave a valid one.
using UpdateProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
public:
    virtual ~Updater() = default;
    virtual std::expected<std::optional<Release>, std::string> check() = 0;
    // Downloads, verifies and installs; nothing is installed unless everything succeeded.
    virtual std::expected<void, std::string> download_and_install(const Release& release,
                                                                  const UpdateProgress& progress) = 0;
    // Where the package is an installer: the verified one download_and_install() left, to be run
    // in place of a restart.
    virtual std::optional<fs::path> installer() const { return std::nullopt; }
};

class RunControl;
class WatchSlot;

// What the session is told a hold on sleep is for.
inline constexpr const char* kAwakeReason = "Transcribing";

// How the files of a batch ended.
struct BatchTally {
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t cancelled = 0;
};

// The one batch an application runs at a time, and the way a cancel reaches it.
class BatchSlot {
public:
    // The new batch's control; null while another batch runs.
    std::shared_ptr<RunControl> begin();
    void end();
    // Asks the running batch to stop; false when none was running.
    bool cancel();
    // The running batch's control; null when none runs.
    std::shared_ptr<RunControl> running();

private:
    std::mutex m_;
    std::shared_ptr<RunControl> running_;
};

// Work of one kind that a later call may ask to stop: each run holds a flag while it runs.
class StopFlags {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    Flag begin() {
        auto f = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard l(m_);
        running_.push_back(f);
        return f;
    }
    void end(const Flag& f) {
        std::lock_guard l(m_);
        std::erase(running_, f);
    }
    // Asks every running one to stop; false when none was running.
    bool stop_all() {
        std::lock_guard l(m_);
        for (auto& f : running_) f->store(true);
        return !running_.empty();
    }

private:
    std::mutex m_;
    std::vector<Flag> running_;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const ShellConfig& config() const = 0;
    // Directory holding the running executable; nullopt when it cannot be obtained.
    virtual std::optional<fs::path> resource_dir() const = 0;
    // Per-user data directory (already joined with the identifier); nullopt when unresolvable.
    virtual std::optional<fs::path> data_dir() const = 0;
    // Per-user configuration directory (already joined with the identifier); nullopt when unresolvable.
    virtual std::optional<fs::path> config_dir() const = 0;
    // Base URL that model files are fetched from (ends in "/").
    virtual std::string model_base_url() const { return kModelBaseUrl; }
    // The published models that downloads are verified against.
    virtual const Catalogue& catalogue() const { return published_models(); }
    // A transfer that receives nothing for this long ends.
    virtual std::chrono::seconds stall_limit() const { return std::chrono::seconds(60); }
    // A model download that keeps below this pace for its whole window ends.
    virtual platform::MinimumRate min_rate() const { return {}; }
    // The model downloads running now.
    virtual StopFlags& downloads() = 0;
    // The transcription batch running now.
    virtual BatchSlot& batches() = 0;
    // How long a probe of an outside program (the GPU query) may take before it counts as failed.
    virtual std::chrono::milliseconds probe_limit() const { return std::chrono::seconds(5); }
    // How long the GPU's sample run of the check before trusting it may take, besides twice the
    // CPU's time on the same sample.
    virtual std::chrono::milliseconds gpu_check_limit() const { return std::chrono::seconds(120); }
    // How much converted audio (WAV bytes) one engine process of a batch takes at most.
    virtual std::uintmax_t engine_run_audio_bytes() const;

    // Keeps the system awake while a batch runs; null where the front end cannot, or nothing granted it.
    virtual std::unique_ptr<platform::AwakeHold> keep_awake() { return nullptr; }
    // A batch got to its end or was cancelled (on the batch's thread): the front end may tell the
    // person who is not looking.
    virtual void batch_ended(const BatchTally& tally) { (void)tally; }

    // The watched folder; null in a front end that watches none.
    virtual WatchSlot* watch_slot() { return nullptr; }
    // Tells of changes below `dir` as they happen; an error where this front end has no monitor
    // (the watcher then looks every few seconds).
    virtual std::expected<std::unique_ptr<platform::FolderMonitor>, std::string> monitor_folder(
        const fs::path& dir, platform::FolderMonitor::Sink sink) {
        (void)dir, (void)sink;
        return std::unexpected(std::string("no folder monitor here"));
    }

    // The page's answer to a close of the window from outside it: close now, or keep the window
    // while the page asks the person. An error where there is no window.
    virtual std::expected<void, std::string> answer_close(bool close) {
        (void)close;
        return std::unexpected(std::string("answer_close needs the application window"));
    }

    // Any thread; never blocks; failures are ignored. Events of one emitter keep their order.
    virtual void emit(std::string_view event, const ojson& payload) = 0;

    // Shell services; a front end without a window has no file dialog.
    virtual FileDialog* file_dialog() = 0;
    virtual Opener& opener() = 0;
    virtual std::expected<std::unique_ptr<Updater>, std::string> updater() = 0;
    // Owner of the asynchronous commands' tasks. A front end keeps it as its last member (or joins
    // it first in its destructor), so every task has ended before anything it reaches goes away.
    virtual TaskGroup& tasks() = 0;
    // Where the page plays history entry `id`'s input; nullopt in a front end without a page, or
    // when nothing can serve it.
    virtual std::optional<std::string> media_url(std::string_view id) {
        (void)id;
        return std::nullopt;
    }
    // Starts the installed program again and ends this one. Returns only where a front end has
    // nothing to restart, or only records the request (tests); the command then replies as usual.
    virtual void restart() = 0;
    // Starts a verified installer, which puts the new program in place and starts it, and ends
    // this one; returns only where the request is only recorded (tests).
    virtual void run_installer(const fs::path& installer) = 0;
};

}  // namespace vx
