#pragma once
// What the desktop session offers long work: staying awake while it runs, and a note when it ends.
// Kept with the opener, apart from the core, since on Linux it speaks D-Bus through GIO.
#include <functional>
#include <memory>
#include <string>

namespace vx::platform {

// The system stays awake (no suspend, no idle sleep) while this lives.
class AwakeHold {
public:
    virtual ~AwakeHold() = default;
};

// Asks the session not to suspend or idle-sleep: the desktop portal's Inhibit, else logind's (on
// Linux), SetThreadExecutionState on Windows (then the hold belongs to the calling thread, which
// must also drop it). Every call to another process has a time limit. Null when nothing granted
// it; a process that ends releases it with its connection, however it ends.
std::unique_ptr<AwakeHold> keep_awake(const std::string& reason);

// Shows a desktop notification (org.freedesktop.Notifications on Linux). `on_click`, when given,
// runs on the thread-default main context of the caller when the person clicks it. False when it
// could not be shown (no notification service, or none on this system).
bool notify(const std::string& title, const std::string& body, std::function<void()> on_click = {});

}  // namespace vx::platform
