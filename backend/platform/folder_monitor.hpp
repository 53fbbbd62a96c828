#pragma once
// Tells as it happens that something changed below a folder (a file created, written, moved in or
// out, a folder made), or that the folder itself went away. Kept with the opener: on Linux it is
// GIO's file monitor (inotify), on Windows ReadDirectoryChangesW.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vx::platform {

class FolderMonitor {
public:
    enum class Change { something, gone };
    // On the monitor's own thread; it says only that a look is due, never what to find.
    using Sink = std::function<void(Change)>;
    // Watches `dir` and every folder below it (those made later too). The error is the system's.
    static std::expected<std::unique_ptr<FolderMonitor>, std::string> start(const std::filesystem::path& dir,
                                                                            Sink sink);
    // Stops and waits for the monitor's thread: the sink is not called after this.
    virtual ~FolderMonitor() = default;
};

}  // namespace vx::platform
