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
}

}  // namespace vx::cli
