#include "headless_app.hpp"

#include "contract.hpp"
#include "transcription/batch.hpp"

namespace vx::cli {

std::string json_line(const ojson& value) {
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

void HeadlessApp::batch_ended(const BatchTally& tally) {
    // Nobody to bring forward: a click only closes it.
    if (notify_) platform::notify(std::string(contract::kBatchEndedTitle), tally_text(tally));
    // One at a time with the events, which draw on the same view.
    std::lock_guard lock(mutex_);
    if (batch_end_) batch_end_(tally);
}

}  // namespace vx::cli
