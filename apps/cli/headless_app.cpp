#include "headless_app.hpp"

#include <condition_variable>
#include <optional>

namespace vx::cli {

Result call(AppHandle& app, std::string_view command, const json& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result> outcome;
    dispatch(app, command, args, [&](Result r) {
        std::lock_guard lock(m);
        outcome = std::move(r);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return outcome.has_value(); });
    return std::move(*outcome);
}

std::string json_line(const ojson& value) {
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

}  // namespace vx::cli
