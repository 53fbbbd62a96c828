/*
 * Turns the asynchronous dispatcher into a blocking call.
 */
#include "support/recording_app.hpp"

#include <memory>
#include <stdexcept>

namespace vx::test {

Result RecordingApp::call(std::string_view command, const json& args, std::chrono::seconds timeout) {
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Result> replies;
    };
    // Shared with the callback, so a reply that comes after the timeout still has somewhere to go.
    auto slot = std::make_shared<Slot>();
    dispatch(*this, command, args, [slot](Result r) {
        std::lock_guard l(slot->m);
        slot->replies.push_back(std::move(r));
        slot->cv.notify_all();
    });
    // Locked only after dispatch returns, so a reply on this same thread cannot deadlock.
    std::unique_lock l(slot->m);
    if (!slot->cv.wait_for(l, timeout, [&] { return !slot->replies.empty(); }))
        throw std::runtime_error("no reply to " + std::string(command));
    return slot->replies.front();
}

}  // namespace vx::test
