#pragma once
// What the desktop session offers long work: staying awake while it runs, and a note when it ends.
// Kept with the opener, apart from the core, since on Linux it speaks D-Bus through GIO.
#include <chrono>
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

// Shows a desktop notification (org.freedesktop.Notifications on Linux, a notification icon's
// balloon on Windows). `on_click`, when given, runs when the person clicks it: on Linux on the
// thread-default main context of the caller, on Windows on the notes' own thread. False when it
// could not be shown (no notification service, or none on this system).
bool notify(const std::string& title, const std::string& body, std::function<void()> on_click = {});

// Before the process ends: Windows takes a note away with its icon, so a note still up is given
// up to `linger` to be seen and then taken back (no icon outlives the program). Nothing on Linux,
// where the notification service keeps the note.
void settle_notices(std::chrono::milliseconds linger);

}  // namespace vx::platform
