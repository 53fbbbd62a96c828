#include "shell/window_ops.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include "platform/desktop_session.hpp"
#include "platform/process.hpp"

namespace vx::shell {

namespace {

Result is_maximized(WindowHost& w, const json&) { return ojson(w.is_maximized()); }

Result minimize(WindowHost& w, const json&) {
    w.minimize();
    return ojson(nullptr);
}

Result toggle_maximize(WindowHost& w, const json&) {
    w.toggle_maximize();
    return ojson(nullptr);
}

Result close(WindowHost& w, const json&) {
    w.close();
    end_process();
}

Result start_dragging(WindowHost& w, const json&) {
    w.start_dragging();
    return ojson(nullptr);
}

Result theme(WindowHost& w, const json&) { return ojson(w.theme()); }

constexpr double kMinZoom = 0.5;
constexpr double kMaxZoom = 3.0;

Result set_zoom(WindowHost& w, const json& args) {
    // The whole view is scaled, so that the page lays itself out for the smaller viewport.
    const json& level = args.is_array() && !args.empty() ? args[0] : args;
    if (!level.is_number()) return std::unexpected(std::string("window.setZoom needs a number"));
    double z = level.get<double>();
    if (!std::isfinite(z) || z < kMinZoom || z > kMaxZoom)
        return std::unexpected(std::string("window.setZoom: the level must lie between 0.5 and 3"));
    w.set_zoom(z);
    return ojson(z);
}

// The page's frame buttons, drag regions and zoom keys need no more, and the theme query tells
// which colour scheme the desktop gave.
constexpr std::array<WindowOp, 7> kOps = {{
    {"isMaximized", &is_maximized},
    {"minimize", &minimize},
    {"toggleMaximize", &toggle_maximize},
    {"close", &close},
    {"startDragging", &start_dragging},
    {"setZoom", &set_zoom},
    {"theme", &theme},
}};

}  // namespace

std::span<const WindowOp> window_ops() { return kOps; }

const WindowOp* find_window_op(std::string_view name) {
    for (const auto& op : kOps)
        if (op.name == name) return &op;
    return nullptr;
}

std::string refusal_text(std::string_view area, std::string_view op) {
    return std::string(area) + "." + std::string(op) + " not allowed: it is outside the page's permission set";
}

void end_process() {
    platform::kill_all_children();
    platform::settle_notices(std::chrono::milliseconds(0));
    std::_Exit(0);
}

}  // namespace vx::shell
