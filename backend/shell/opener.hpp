#pragma once
#include "app.hpp"

namespace vx::shell {

// Opens with the desktop's default handlers (GIO), and reveals files through the
// freedesktop file-manager interface, falling back to opening the containing folder.
class GioOpener final : public Opener {
public:
    void open_url(const std::string& url) override;
    void reveal(const std::string& path) override;
};

}  // namespace vx::shell
