#pragma once
// The batch's time left, estimated once for the page and the command line alike.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vx {

// Fed every progress report of one batch in the order they go out. The current file's rest is
// projected from the engine's own rate on it, measured from when the engine reached it, so the
// quick conversion share of the bar and the model's loading do not make a long file look short;
// each file still to come is taken to last as long as the finished ones did on average (or, before
// any has finished, as long as the current one will).
class TimeLeft {
public:
    using Clock = std::chrono::steady_clock;

    // Seconds left for the whole batch after this report; nullopt until the engine is
    // kEstimateAfterEnginePercent into the current file, and in any stage but transcribing or done.
    std::optional<double> report(std::size_t index, std::size_t total, float percent, std::string_view stage,
                                 Clock::time_point now);

private:
    struct File {
        std::optional<Clock::time_point> first;   // its first report
        std::optional<Clock::time_point> engine;  // its first report from the engine
        bool finished = false;
    };
    void finish(std::size_t index, Clock::time_point now);

    std::vector<File> files_;
    std::optional<std::size_t> current_;
    double finished_seconds_ = 0;
    std::size_t finished_count_ = 0;
};

}  // namespace vx
