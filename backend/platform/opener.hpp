#pragma once
// Hands URLs and files to the desktop: default handlers, and the file manager for reveal.
#include <string>

#include "platform/task_group.hpp"

namespace vx::platform {

class Opener {
public:
    virtual ~Opener() = default;
    virtual void open_url(const std::string& url) = 0;   // never waits, ignores failures
    virtual void reveal(const std::string& path) = 0;    // never waits, ignores failures
};

// The desktop's own: default handlers and the file manager (GIO and the freedesktop file-manager
// interface on Linux, falling back to the containing folder; the shell and Explorer on Windows).
class DesktopOpener final : public Opener {
public:
    void open_url(const std::string& url) override;
    void reveal(const std::string& path) override;

private:
    TaskGroup tasks_;  // the launches; a reveal waits at most for the file manager's 5 s D-Bus limit
};

}  // namespace vx::platform
