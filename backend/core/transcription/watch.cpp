#include "transcription/watch.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "inputs.hpp"
#include "platform/file_stamp.hpp"
#include "platform/paths.hpp"
#include "platform/task_group.hpp"
#include "settings.hpp"
#include "transcription/batch.hpp"
#include "transcription/engine_command.hpp"

namespace vx {

namespace {

constexpr const char* kSettingsKey = "watch";
// Without a monitor (or past its limits) the folder is looked at this often.
constexpr std::chrono::seconds kLookEvery{2};

using Clock = std::chrono::steady_clock;

void emit_state(AppHandle& app, const WatchSpec& spec, std::string_view state, const std::string& error = {},
                const ojson& more = ojson::object()) {
    ojson p{{"dir", spec.dir}, {"state", state}};
    p["error"] = error.empty() ? ojson(nullptr) : ojson(error);
    p.update(more);
    app.emit(contract::kEventWatch, p);
}

bool is_folder(const std::string& dir) {
    std::error_code ec;
    return fs::is_directory(platform::path_from_utf8(dir), ec);
}

// Every transcript asked for is there and not older than the input.
bool transcripts_current(const std::string& input, const std::optional<platform::FileStamp>& in,
                         const TranscribeArgs& args) {
    if (!in) return false;
    const auto base = platform::path_to_utf8(output_bases({input}, args.output_dir, {}).front());
    return std::ranges::all_of(args.formats, [&](const std::string& f) {
        const auto out = platform::path_from_utf8(base + "." + f);
        std::error_code ec;
        if (!fs::is_regular_file(out, ec)) return false;
        auto st = platform::file_stamp(out);
        return st && st->mtime_ns >= in->mtime_ns;
    });
}

}  // namespace

void to_json(ojson& j, const WatchSpec& w) { j = ojson{{"dir", w.dir}, {"args", w.args}}; }

// One watched folder: its monitor wakes the watcher's thread, which looks at the folder, waits
// for new files to settle and hands them to a batch, one batch at a time.
class FolderWatcher {
public:
    FolderWatcher(AppHandle& app, WatchSpec spec, std::function<void()> on_end)
        : app_(app), spec_(std::move(spec)), on_end_(std::move(on_end)) {}
    ~FolderWatcher() { stop(); }

    std::expected<void, std::string> begin() {
        if (!is_folder(spec_.dir)) return std::unexpected("Not a folder: " + spec_.dir);
        auto monitor =
            app_.monitor_folder(platform::path_from_utf8(spec_.dir), [this](platform::FolderMonitor::Change c) {
                std::lock_guard l(m_);
                if (c == platform::FolderMonitor::Change::gone) gone_ = true;
                dirty_ = true;
                cv_.notify_all();
            });
        // Without one the folder is looked at every few seconds all the same.
        if (monitor) monitor_ = std::move(*monitor);
        thread_.run([this] { loop(); });
        emit_state(app_, spec_, "watching");
        return {};
    }

    // From any thread but the watcher's own.
    void stop() {
        {
            std::lock_guard l(m_);
            if (stopping_) return;
            stopping_ = true;
            cv_.notify_all();
            if (in_batch_) app_.batches().cancel();
        }
        thread_.join_all();
        monitor_.reset();
    }

    const WatchSpec& spec() const { return spec_; }
    std::optional<std::string> gone_reason() {
        std::lock_guard l(m_);
        return gone_reason_;
    }

private:
    struct Pending {
        platform::FileStamp stamp;
        Clock::time_point since;  // unchanged from then on
        std::uint64_t order;      // when it was first seen
    };

    // Settles what the folder holds now against what was seen before.
    void look() {
        auto found = expand_paths({spec_.dir});
        if (!found) return;  // more than the limit: nothing is taken rather than a part
        const auto now = Clock::now();
        std::map<std::string, Pending> next;
        for (const auto& f : found->files) {
            auto st = platform::file_stamp(platform::path_from_utf8(f));
            if (!st) continue;
            if (auto h = handled_.find(f); h != handled_.end() && h->second == *st) continue;
            if (auto p = pending_.find(f); p != pending_.end()) {
                if (p->second.stamp == *st) next.emplace(f, p->second);
                else next.emplace(f, Pending{*st, now, p->second.order});
                continue;
            }
            if (transcripts_current(f, st, spec_.args)) {
                handled_[f] = *st;
                continue;
            }
            next.emplace(f, Pending{*st, now, seen_++});
        }
        pending_ = std::move(next);
    }

    // The files that have settled, in the order they came.
    std::vector<std::string> settled() const {
        std::vector<std::pair<std::uint64_t, std::string>> ready;
        const auto now = Clock::now();
        for (const auto& [f, p] : pending_)
            if (now - p.since >= spec_.settle) ready.emplace_back(p.order, f);
        std::ranges::sort(ready);
        std::vector<std::string> out;
        for (auto& r : ready)
            out.push_back(std::move(r.second));
        return out;
    }

    void run_batch_of(std::vector<std::string> files) {
        TranscribeArgs args = spec_.args;
        args.files = files;
        args.name_set.clear();
        // Whoever looks at the window sees what the watcher took and how it went.
        emit_state(app_, spec_, "transcribing", {}, {{"files", files.size()}});
        auto results = transcribe(app_, args);
        if (!results) {
            // Another batch runs (one the person started): these wait for it to end.
            if (results.error() == kAlreadyRunning) {
                emit_state(app_, spec_, "watching");
                return;
            }
            emit_state(app_, spec_, "watching", results.error());
        } else {
            emit_state(app_, spec_, "transcribed", {}, {{"text", tally_text(tally_of(*results))}});
        }
        // Done, failed or cancelled, a file is not taken again until it changes.
        for (const auto& f : files) {
            auto p = pending_.find(f);
            if (p == pending_.end()) continue;
            handled_[f] = p->second.stamp;
            pending_.erase(p);
        }
    }

    void loop() {
        std::unique_lock l(m_);
        for (;;) {
            const auto tick =
                std::clamp(spec_.settle / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
            const auto wait = pending_.empty() ? std::chrono::milliseconds(kLookEvery) : tick;
            cv_.wait_for(l, wait, [&] { return stopping_ || dirty_ || gone_; });
            if (stopping_) return;
            dirty_ = false;
            l.unlock();
            if (gone_ || !is_folder(spec_.dir)) {
                l.lock();
                gone_reason_ = spec_.dir + " is gone; watching stopped";
                l.unlock();
                emit_state(app_, spec_, "gone", *gone_reason_);
                if (on_end_) on_end_();
                return;
            }
            look();
            auto ready = settled();
            l.lock();
            if (ready.empty() || stopping_) continue;
            in_batch_ = true;
            l.unlock();
            run_batch_of(std::move(ready));
            l.lock();
            in_batch_ = false;
            // What came during the batch is looked at at once.
            dirty_ = true;
        }
    }

    AppHandle& app_;
    WatchSpec spec_;
    std::function<void()> on_end_;
    std::mutex m_;
    std::condition_variable cv_;
    bool dirty_ = true;  // the first look is at once: files that came while nobody watched
    bool gone_ = false;
    bool stopping_ = false;
    bool in_batch_ = false;
    std::optional<std::string> gone_reason_;
    // Only the watcher's thread touches these.
    std::map<std::string, Pending> pending_;
    std::map<std::string, platform::FileStamp> handled_;
    std::uint64_t seen_ = 0;
    std::unique_ptr<platform::FolderMonitor> monitor_;
    platform::TaskGroup thread_;  // last: joined before the rest goes
};

WatchSlot::WatchSlot() = default;
WatchSlot::~WatchSlot() { stop(); }

std::expected<std::uint64_t, std::string> WatchSlot::start(AppHandle& app, WatchSpec spec) {
    stop();
    std::uint64_t generation = 0;
    {
        std::lock_guard l(m_);
        generation = ++generation_;
    }
    auto watcher = std::make_shared<FolderWatcher>(app, std::move(spec), [this, generation] {
        std::lock_guard l(m_);
        if (generation_ == generation) ++generation_;
        cv_.notify_all();
    });
    if (auto begun = watcher->begin(); !begun) return std::unexpected(begun.error());
    std::unique_lock l(m_);
    if (generation_ != generation) {
        // Another start came meanwhile, or the folder went already: this one is over.
        l.unlock();
        watcher->stop();
        return generation;
    }
    watcher_ = std::move(watcher);
    return generation;
}

bool WatchSlot::stop() {
    std::shared_ptr<FolderWatcher> w;
    {
        std::lock_guard l(m_);
        if (!watcher_) return false;
        w = std::move(watcher_);
        ++generation_;
        cv_.notify_all();
    }
    w->stop();
    return true;
}

std::optional<WatchSpec> WatchSlot::current() {
    std::lock_guard l(m_);
    if (!watcher_ || watcher_->gone_reason()) return std::nullopt;
    return watcher_->spec();
}

std::optional<std::string> WatchSlot::wait(std::uint64_t watching) {
    std::unique_lock l(m_);
    auto w = watcher_;
    cv_.wait(l, [&] { return generation_ != watching; });
    return w ? w->gone_reason() : std::nullopt;
}

namespace {

std::expected<WatchSlot*, std::string> slot_of(AppHandle& app) {
    if (auto* slot = app.watch_slot()) return slot;
    return std::unexpected(std::string("This front end cannot watch a folder"));
}

}  // namespace

std::expected<ojson, std::string> watch_folder(AppHandle& app, std::string dir, TranscribeArgs args) {
    auto slot = slot_of(app);
    if (!slot) return std::unexpected(slot.error());
    if (args.formats.empty()) return std::unexpected(std::string("No output format selected."));
    std::error_code ec;
    const auto absolute = fs::absolute(platform::path_from_utf8(dir), ec);
    if (ec || dir.empty()) return std::unexpected("Not a folder: " + dir);
    WatchSpec spec{platform::path_to_utf8(absolute), std::move(args), kWatchSettle};
    spec.args.files.clear();
    if (auto started = (*slot)->start(app, spec); !started) return std::unexpected(started.error());
    ojson remembered = spec;
    // Watching goes on without it; the next start just does not take it up.
    (void)save_settings(app, json::parse(ojson{{kSettingsKey, remembered}}.dump()));
    return remembered;
}

std::expected<bool, std::string> stop_watching(AppHandle& app) {
    auto slot = slot_of(app);
    if (!slot) return std::unexpected(slot.error());
    const bool was = (*slot)->stop();
    (void)save_settings(app, json{{kSettingsKey, nullptr}});
    return was;
}

std::expected<ojson, std::string> watch_status(AppHandle& app) {
    auto slot = slot_of(app);
    if (!slot) return ojson(nullptr);
    auto spec = (*slot)->current();
    return spec ? ojson(*spec) : ojson(nullptr);
}

std::expected<bool, std::string> end_watching(AppHandle& app) {
    auto slot = slot_of(app);
    if (!slot) return std::unexpected(slot.error());
    return (*slot)->stop();
}

std::expected<ojson, std::string> watch_until_ended(AppHandle& app, const WatchSpec& spec) {
    auto slot = slot_of(app);
    if (!slot) return std::unexpected(slot.error());
    auto watching = (*slot)->start(app, spec);
    if (!watching) return std::unexpected(watching.error());
    if (auto gone = (*slot)->wait(*watching)) return std::unexpected(*gone);
    return ojson(nullptr);
}

void resume_watching(AppHandle& app) {
    auto* slot = app.watch_slot();
    if (!slot) return;
    auto stored = load_settings(app);
    if (!stored || !stored->contains(kSettingsKey)) return;
    const ojson& w = (*stored)[kSettingsKey];
    if (!w.is_object()) return;
    try {
        WatchSpec spec;
        spec.dir = w.at("dir").get<std::string>();
        json args = json::parse(w.at("args").dump());
        args["files"] = json::array();
        spec.args = args.get<TranscribeArgs>();
        // A folder that is no longer there is said so, and stays remembered for when it returns.
        if (auto started = slot->start(app, spec); !started) emit_state(app, spec, "gone", started.error());
    } catch (const json::exception&) {
        // Not ours to mend: the page can choose another folder.
    }
}

}  // namespace vx
