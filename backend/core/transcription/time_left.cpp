/*
 * Estimates a batch's remaining seconds from the engine's pace on the current file and the average
 * length of finished ones. Each report updates the file's start times, and a done report adds its
 * duration to the average before the estimate is made.
 */
#include "transcription/time_left.hpp"

#include <algorithm>

#include "contract.hpp"

namespace vx {

namespace {
double seconds(TimeLeft::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

// Only a file the engine finished says how long one takes: a file that failed early took no time.
void TimeLeft::finish(std::size_t index, Clock::time_point now) {
    File& f = files_[index];
    // A second done report must not count the file twice in the average.
    if (f.finished || !f.first) return;
    f.finished = true;
    finished_seconds_ += seconds(now - *f.first);
    ++finished_count_;
}

std::optional<double> TimeLeft::report(std::size_t index, std::size_t total, float percent, std::string_view stage,
                                       Clock::time_point now) {
    if (files_.size() <= index) files_.resize(index + 1);
    File& f = files_[index];
    if (!f.first) f.first = now;

    double current_left = 0;
    if (stage == contract::kStageTranscribing) {
        if (!f.engine) f.engine = now;
        const double engine_percent =
            (std::clamp<double>(percent, contract::kPercentEngineStart, contract::kPercentEngineEnd) -
             contract::kPercentEngineStart) /
            contract::kEngineShare;
        if (engine_percent < contract::kEstimateAfterEnginePercent) return std::nullopt;
        const double done = engine_percent / 100;
        // At 25 percent after 30 engine seconds, 30 * 0.75 / 0.25 leaves 90.
        current_left = seconds(now - *f.engine) * (1 - done) / done;
    } else if (stage == contract::kStageDone) {
        finish(index, now);
    } else {
        return std::nullopt;
    }
    const double current_total = seconds(now - *f.first) + current_left;
    const double per_file = finished_count_ ? finished_seconds_ / static_cast<double>(finished_count_) : current_total;
    // The comparison keeps the unsigned subtraction from wrapping: index 1 of 5 leaves 3 files,
    // the last leaves 0.
    const std::size_t after = total > index + 1 ? total - index - 1 : 0;
    return current_left + static_cast<double>(after) * per_file;
}

}  // namespace vx
