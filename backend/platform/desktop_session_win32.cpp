#include "platform/desktop_session.hpp"

#include <windows.h>

namespace vx::platform {

namespace {

// The thread's execution state: the system stays awake while the thread that set it keeps it.
class ThreadAwake final : public AwakeHold {
public:
    ~ThreadAwake() override { ::SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

std::unique_ptr<AwakeHold> keep_awake(const std::string&) {
    if (::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) return nullptr;
    return std::make_unique<ThreadAwake>();
}

bool notify(const std::string&, const std::string&, std::function<void()>) {
    // No notification service here yet: the caller shows what it shows anyway.
    return false;
}

}  // namespace vx::platform
