#pragma once
// The parts of the application handle that every front end shares: configuration,
// directories and the updater; front ends add event delivery and the window services.
#include <optional>
#include <string>

#include "app.hpp"
#include "transcription/watch.hpp"

namespace vx {

struct AppOptions {
    ShellConfig config = shipped_config();
    std::optional<fs::path> resource_dir;   // default: the executable's directory
    std::optional<fs::path> data_dir;       // default: the per-user data root + identifier
    std::optional<fs::path> config_dir;     // default: the per-user configuration root + identifier
    std::optional<std::string> model_base_url;
    std::optional<fs::path> exe;            // what an update replaces; default: the running executable
    bool allow_http_updates = false;        // only test channels speak plain http
    std::optional<bool> update_package_is_installer;  // default: what this system's packages are
    std::optional<Catalogue> catalogue;     // default: the published models
    std::chrono::seconds stall_limit{60};   // a transfer that receives nothing for this long ends
    platform::MinimumRate min_rate;         // a model download slower than this for a window ends
    std::optional<std::chrono::milliseconds> probe_limit;  // default: the handle's
};

// The resource directory of an executable living in `exe_dir`: that directory, except for an
// installation under /usr (.../usr/bin, .../usr/local/bin), where the executable's directory is
// shared with every other program and the resources live in .../lib/voxtrell instead.
fs::path resource_dir_for(const fs::path& exe_dir);

class BasicApp : public AppHandle {
public:
    explicit BasicApp(AppOptions options) : options_(std::move(options)) {}

    const ShellConfig& config() const override { return options_.config; }
    std::optional<fs::path> resource_dir() const override;
    std::optional<fs::path> data_dir() const override;
    std::optional<fs::path> config_dir() const override;
    std::string model_base_url() const override;
    const Catalogue& catalogue() const override;
    std::chrono::seconds stall_limit() const override { return options_.stall_limit; }
    platform::MinimumRate min_rate() const override { return options_.min_rate; }
    StopFlags& downloads() override { return downloads_; }
    BatchSlot& batches() override { return batches_; }
    WatchSlot* watch_slot() override { return &watching_; }
    std::chrono::milliseconds probe_limit() const override;
    std::expected<std::unique_ptr<Updater>, std::string> updater() override;
    void restart() override;
    void run_installer(const fs::path& installer) override;

    const AppOptions& options() const { return options_; }
    // What killed runs of this program left: batch temporary directories whose process is gone,
    // and staged updates beside the executable older than a day. Called once at start-up.
    void remove_leftovers() const;

private:
    AppOptions options_;
    StopFlags downloads_;
    BatchSlot batches_;

protected:
    // A front end stops watching first in its destructor: the watcher reaches the front end's
    // events and tasks.
    WatchSlot watching_;
};

}  // namespace vx
