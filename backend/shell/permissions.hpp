#pragma once
// What the page in the main window may ask of the shell besides the program's commands,
// which are always allowed.
#include <span>
#include <string>
#include <string_view>

namespace vx::shell {

struct Permission {
    std::string_view area;  // "event" or "window"
    std::string_view op;
    bool granted;
};

// Every request the page side knows how to make. Operations that are listed but not granted
// exist on the page object so that a page asking for them learns it was refused.
std::span<const Permission> permission_table();

bool is_granted(std::string_view area, std::string_view op);
std::string refusal_text(std::string_view area, std::string_view op);

}  // namespace vx::shell
