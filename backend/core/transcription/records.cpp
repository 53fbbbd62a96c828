/*
 * Turns the records of a transcription call to and from JSON, sends a batch's events and keeps the
 * state by which a running batch is cancelled, paused or given more files. Events pass through one
 * mutex and go straight out or wait in a held list until their file is released; the time left is
 * worked out only on sending. The control side has its own mutex: a child process is started under
 * a Start, then put under a Watch, and cancel, pause and resume act on whichever child is being
 * watched. Methods ending in _locked expect the caller to hold the mutex already.
 */
#include "transcription/records.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "json_util.hpp"

namespace vx {

namespace {
// Whole seconds: a fraction of one would only make the page's and the terminal's text flicker.
ojson seconds_json(std::optional<double> s) {
    // NaN and infinity become null like an absent value, and a negative estimate becomes 0: 12.6
    // gives 13, -3 gives 0.
    return s && std::isfinite(*s) ? ojson(std::llround(std::max(0.0, *s))) : ojson(nullptr);
}
}  // namespace

// The first five members are required: at() throws when one is missing.
void from_json(const json& j, TranscribeArgs& a) {
    j.at("files").get_to(a.files);
    j.at("language").get_to(a.language);
    j.at("model").get_to(a.model);
    j.at("formats").get_to(a.formats);
    j.at("prefer_gpu").get_to(a.prefer_gpu);
    a.threads.reset();
    if (auto it = j.find("threads"); it != j.end() && !it->is_null()) {
        // The type is tested before get, and the range on 64 bits before narrowing to int, so a
        // huge number is refused rather than cut down to one that fits. 4.0 is refused too, being
        // a float in JSON.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > kMaxThreads)
            throw json::other_error::create(
                501, "threads must be a whole number from 1 to " + std::to_string(kMaxThreads), &j);
        a.threads = it->get<int>();
    }
    // Optional members: absent and null both mean the default.
    a.output_dir.reset();
    if (auto it = j.find("output_dir"); it != j.end() && !it->is_null()) a.output_dir = it->get<std::string>();
    if (auto it = j.find("task"); it != j.end() && !it->is_null()) it->get_to(a.task);
    a.name_set.clear();
    if (auto it = j.find("name_set"); it != j.end() && !it->is_null()) it->get_to(a.name_set);
    a.vad.reset();
    if (auto it = j.find("vad"); it != j.end() && !it->is_null()) a.vad = it->get<bool>();
    a.prompt.clear();
    if (auto it = j.find("prompt"); it != j.end() && !it->is_null()) it->get_to(a.prompt);
    a.max_line = 0;
    if (auto it = j.find("max_line"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
            it->get<std::int64_t>() > contract::kMaxLineChars)
            throw json::other_error::create(
                501, "max_line must be a whole number from 0 to " + std::to_string(contract::kMaxLineChars), &j);
        a.max_line = it->get<int>();
    }
    a.loop_guard = true;
    if (auto it = j.find("loop_guard"); it != j.end() && !it->is_null()) it->get_to(a.loop_guard);
    a.speakers = "none";
    if (auto it = j.find("speakers"); it != j.end() && !it->is_null()) it->get_to(a.speakers);
}

// Writes the names from_json reads, with null for an unset optional, so the result can be read
// back into equal arguments.
void to_json(ojson& j, const TranscribeArgs& a) {
    j = ojson{{"files", a.files},           {"language", a.language}, {"model", a.model},      {"formats", a.formats},
              {"prefer_gpu", a.prefer_gpu}, {"task", a.task},         {"name_set", a.name_set}};
    j["threads"] = a.threads ? ojson(*a.threads) : ojson(nullptr);
    j["output_dir"] = a.output_dir ? ojson(*a.output_dir) : ojson(nullptr);
    // A batch taken up again asks the engine what it asked the first time.
    j["vad"] = a.vad ? ojson(*a.vad) : ojson(nullptr);
    j["prompt"] = a.prompt;
    j["max_line"] = a.max_line;
    j["loop_guard"] = a.loop_guard;
    j["speakers"] = a.speakers;
}

std::string_view status_name(FileStatus status) {
    switch (status) {
        case FileStatus::done:
            return contract::kStatusDone;
        case FileStatus::cancelled:
            return contract::kStatusCancelled;
        // Failed shares the final return, which also gives every path out of the switch a value.
        case FileStatus::failed:
            break;
    }
    return contract::kStatusFailed;
}

void to_json(ojson& j, const FileResult& r) {
    j = ojson::object();
    j["input"] = r.input;
    j["ok"] = r.ok;
    j["status"] = status_name(r.status);
    j["text"] = r.text;
    j["outputs"] = r.outputs;
    j["engine"] = r.engine;
    j["seconds"] = r.seconds;
    j["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
    j["history_id"] = r.history_id ? ojson(*r.history_id) : ojson(nullptr);
    j["detected_language"] = r.detected_language ? ojson(*r.detected_language) : ojson(nullptr);
    j["notes"] = r.notes;
}

void to_json(ojson& j, const ProgressPayload& p) {
    j = ojson::object();
    j["index"] = p.index;
    j["total"] = p.total;
    j["input"] = p.input;
    j["percent"] = float_json(p.percent);
    j["stage"] = p.stage;
    j["eta_seconds"] = seconds_json(p.eta_seconds);
}

// Goes straight to the app: it is neither held nor recorded by FileEvents, and its time left is
// null.
void emit_progress(AppHandle& app, const FileSlot& slot, float percent, std::string_view stage) {
    app.emit(contract::kEventProgress,
             ojson(ProgressPayload{slot.index, slot.total, slot.input, percent, std::string(stage), std::nullopt}));
}

// Needs m_ held. Until hold_from is called held_from_ is the largest size_t, so events go straight
// out.
void FileEvents::emit_locked(std::size_t index, std::string_view event, ojson payload) {
    if (index >= held_from_) held_.push_back({index, std::string(event), std::move(payload)});
    else send(event, payload);
}

void FileEvents::send(std::string_view event, ojson& payload) {
    // Measured when the page hears of it: a file held while converting starts when the engine does.
    if (event == contract::kEventProgress) {
        // active_now takes the control's mutex while m_ is held. Code that holds the control's
        // mutex, such as an on_enqueue callback, must therefore not call into FileEvents, or the
        // two could deadlock.
        payload["eta_seconds"] = seconds_json(
            time_left_.report(payload["index"].get<std::size_t>(), payload["total"].get<std::size_t>(),
                              payload["percent"].get<float>(), payload["stage"].get_ref<const std::string&>(),
                              control_ ? control_->active_now() : TimeLeft::Clock::now()));
    }
    app_.emit(event, payload);
}

void FileEvents::progress(const FileSlot& slot, float percent, std::string_view stage) {
    std::lock_guard lock(m_);
    // Files may report out of order: if file 3 reports first, files 0 to 2 are filled in as still
    // preparing.
    if (reached_.size() <= slot.index) reached_.resize(slot.index + 1, kPercentPreparing);
    reached_[slot.index] = percent;
    emit_locked(slot.index, contract::kEventProgress,
                ojson(ProgressPayload{slot.index, slot.total, slot.input, percent, std::string(stage), std::nullopt}));
}

void FileEvents::segment(const FileSlot& slot, std::string text) {
    std::lock_guard lock(m_);
    emit_locked(slot.index, contract::kEventSegment, ojson::array({slot.index, std::move(text)}));
}

void FileEvents::segments_reset(const FileSlot& slot) {
    std::lock_guard lock(m_);
    emit_locked(slot.index, contract::kEventSegmentsReset, slot.index);
}

void FileEvents::hold_from(std::size_t index) {
    std::lock_guard lock(m_);
    // The limit only moves down here: hold_from(5) after hold_from(2) leaves it at 2. Only
    // release_through raises it.
    held_from_ = std::min(held_from_, index);
}

void FileEvents::release_through(std::size_t index) {
    std::lock_guard lock(m_);
    // These files are out already. Going on would lower the limit: with held_from_ at 4, releasing
    // through 2 would set it to 3 and hold file 3 again.
    if (index < held_from_) return;
    std::vector<Held> keep;
    // Stable by file: files come out in order, each with its events in the order they happened.
    std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.index < b.index; });
    // With events held for files 3, 2, 2, releasing through 2 sends both of file 2's and keeps
    // file 3's; held_from_ then becomes 3.
    for (auto& h : held_) {
        if (h.index <= index) send(h.event, h.payload);
        else keep.push_back(std::move(h));
    }
    held_ = std::move(keep);
    held_from_ = index + 1;
}

float FileEvents::reached(std::size_t index) const {
    std::lock_guard lock(m_);
    return index < reached_.size() ? reached_[index] : kPercentPreparing;
}

bool RunControl::cancelled() const {
    std::lock_guard lock(m_);
    return cancelled_;
}

bool RunControl::cancelled_locked(std::size_t index) const { return cancelled_ || cancelled_files_.contains(index); }

bool RunControl::cancelled(std::size_t index) const {
    std::lock_guard lock(m_);
    return cancelled_locked(index);
}

bool RunControl::cancelled_alone(std::size_t index) const {
    std::lock_guard lock(m_);
    return cancelled_files_.contains(index);
}

// Needs m_ held. Without a child nothing is stopped here; the Watch constructor looks at the
// cancel marks when one comes. Once set for a file, the flag stays set until the next Watch, even
// if the batch is cancelled after it.
void RunControl::stop_child_locked(bool for_file) {
    if (!child_) return;
    stopped_for_file_ = stopped_for_file_ || for_file;
    child_->stop();
}

void RunControl::cancel() {
    std::lock_guard lock(m_);
    cancelled_ = true;
    stop_child_locked(false);
    // Wakes those waiting out a pause, who would otherwise sleep on, since a cancelled batch can
    // no longer be resumed.
    resumed_.notify_all();
}

bool RunControl::cancel_file(std::size_t index) {
    std::lock_guard lock(m_);
    // ended_ has one entry per file, so the size check guards its index too. Before open() there
    // are no files and the answer is false.
    if (cancelled_ || index >= files_.size() || ended_[index]) return false;
    cancelled_files_.insert(index);
    // For a file the child is not on, the mark alone is left, and working_on or the next Watch
    // acts on it.
    if (working_on_ == index) stop_child_locked(true);
    return true;
}

void RunControl::working_on(std::size_t index) {
    std::lock_guard lock(m_);
    working_on_ = index;
    if (cancelled_files_.contains(index)) stop_child_locked(true);
}

bool RunControl::stopped_for_file() const {
    std::lock_guard lock(m_);
    return stopped_for_file_;
}

void RunControl::ended(std::size_t index) {
    std::lock_guard lock(m_);
    if (index < ended_.size()) ended_[index] = true;
}

bool RunControl::pause() {
    std::unique_lock lock(m_);
    // Waits until a Watch has taken the starting child or the Start is gone. The wait lets go of
    // m_, so cancelled_ and paused_ can only be judged after it.
    resumed_.wait(lock, [&] { return !starting_; });
    if (cancelled_) return false;
    if (paused_) return true;
    paused_ = true;
    paused_at_ = Clock::now();
    if (child_) child_->hold();
    return true;
}

bool RunControl::resume() {
    std::lock_guard lock(m_);
    if (cancelled_) return false;
    if (!paused_) return true;
    paused_ = false;
    // Paused at 100 s and resumed at 130 s adds 30 s, so at 150 s active_now gives 120 s.
    paused_total_ += Clock::now() - paused_at_;
    if (child_) child_->release();
    resumed_.notify_all();
    return true;
}

bool RunControl::paused() const {
    std::lock_guard lock(m_);
    return paused_;
}

void RunControl::wait_while_paused() const {
    std::unique_lock lock(m_);
    resumed_.wait(lock, [&] { return !paused_ || cancelled_; });
}

RunControl::Clock::time_point RunControl::active_now() const {
    std::lock_guard lock(m_);
    // During a pause the time stands still at the moment it began, less the earlier pauses.
    return (paused_ ? paused_at_ : Clock::now()) - paused_total_;
}

void RunControl::open(std::vector<std::string> files) {
    std::lock_guard lock(m_);
    files_ = std::move(files);
    ended_.assign(files_.size(), false);
    open_ = true;
}

std::optional<std::vector<std::size_t>> RunControl::enqueue(const std::vector<std::string>& files) {
    std::lock_guard lock(m_);
    if (!open_ || cancelled_) return std::nullopt;
    std::vector<std::size_t> added;
    for (const auto& f : files) {
        added.push_back(files_.size());
        files_.push_back(f);
        ended_.push_back(false);
    }
    // Called with m_ held: the callback must not call this RunControl, whose mutex is not
    // recursive. Holding it also keeps close_at from closing the batch before the callback is
    // done.
    if (told_) told_(files);
    return added;
}

void RunControl::on_enqueue(std::function<void(const std::vector<std::string>&)> told) {
    std::lock_guard lock(m_);
    told_ = std::move(told);
}

std::vector<std::string> RunControl::files_from(std::size_t next) const {
    std::lock_guard lock(m_);
    // Also keeps the iterator below from going past the end. The result is a copy, so a later
    // enqueue cannot invalidate it.
    if (next >= files_.size()) return {};
    return {files_.begin() + static_cast<std::ptrdiff_t>(next), files_.end()};
}

bool RunControl::close_at(std::size_t have) {
    std::lock_guard lock(m_);
    // Count and closing share one lock with enqueue, so no file slips in between. If a caller with
    // 5 files finds a sixth was added, it gets false and the batch stays open.
    if (files_.size() != have) return false;
    open_ = false;
    return true;
}

RunControl::Start::Start(RunControl& control) : control_(control) {
    std::unique_lock lock(control_.m_);
    // A cancel ends this wait too, so getting through does not mean that the batch still runs.
    control_.resumed_.wait(lock, [&] { return !control_.paused_ || control_.cancelled_; });
    control_.starting_ = true;
}

RunControl::Start::~Start() {
    std::lock_guard lock(control_.m_);
    // Covers a start that failed before any Watch, which would leave pause() waiting for good.
    // After a Watch it changes nothing unless another Start is under way.
    control_.starting_ = false;
    control_.resumed_.notify_all();
}

RunControl::Watch::Watch(RunControl& control, platform::StopHandle child) : control_(control) {
    std::lock_guard lock(control_.m_);
    control_.starting_ = false;
    control_.resumed_.notify_all();
    // The flag speaks of one child, so what stopped the last one is forgotten.
    control_.stopped_for_file_ = false;
    // A cancel that came between the check before starting and now still ends the child, and a
    // pause still holds it.
    if (control_.cancelled_ || (control_.working_on_ && control_.cancelled_files_.contains(*control_.working_on_))) {
        // When both the batch and the file are cancelled, the stop counts as the batch's.
        control_.stopped_for_file_ = !control_.cancelled_;
        child.stop();
    } else if (control_.paused_) {
        child.hold();
    }
    // Stored under the same lock as the checks above, so a cancel or pause comes either before
    // them and is seen, or after this and finds the child.
    control_.child_ = std::move(child);
}

RunControl::Watch::~Watch() {
    std::lock_guard lock(control_.m_);
    // From here on cancel and pause no longer reach this child.
    control_.child_.reset();
    // The next child says which file it works on.
    control_.working_on_.reset();
}

}  // namespace vx
