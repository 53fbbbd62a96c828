#pragma once
// A watched folder: media files that appear below it (made, moved in, copied) are transcribed
// with the chosen options once they have stopped changing.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transcription/records.hpp"

namespace vx {

// A file is taken once its size and time have not changed for this long: a copy in progress
// writes more within it.
inline constexpr std::chrono::milliseconds kWatchSettle{5000};

struct WatchSpec {
    std::string dir;
    TranscribeArgs args;  // the options; `files` is what the watcher finds
    std::chrono::milliseconds settle = kWatchSettle;
};
// {dir, args}
void to_json(ojson& j, const WatchSpec& w);

class FolderWatcher;

// The application's watched folder, one at a time.
class WatchSlot {
public:
    WatchSlot();
    ~WatchSlot();
    // Watches `spec.dir` instead of whatever was watched; the error says why it cannot. The
    // number names this watching for wait().
    std::expected<std::uint64_t, std::string> start(AppHandle& app, WatchSpec spec);
    // Stops watching (a batch of the watcher's is cancelled); true when something was watched.
    bool stop();
    std::optional<WatchSpec> current();
    // Blocks until the watching that start() numbered ends: nullopt when it was stopped, the
    // reason when the folder went.
    std::optional<std::string> wait(std::uint64_t watching);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<FolderWatcher> watcher_;
    std::uint64_t generation_ = 0;  // counts starts and stops, so a waiter sees its own end
};

// The commands. watch_folder remembers the folder and its options in the settings, and
// stop_watching forgets them; resume_watching takes them up at start-up.
std::expected<ojson, std::string> watch_folder(AppHandle& app, std::string dir, TranscribeArgs args);
std::expected<bool, std::string> stop_watching(AppHandle& app);
// {dir, args} or null.
std::expected<ojson, std::string> watch_status(AppHandle& app);
void resume_watching(AppHandle& app);
// Stops watching and leaves the settings alone (the command line's Ctrl-C); true when watching.
std::expected<bool, std::string> end_watching(AppHandle& app);
// Watches until end_watching(); the error is why watching could not start or had to stop.
std::expected<ojson, std::string> watch_until_ended(AppHandle& app, const WatchSpec& spec);

}  // namespace vx
