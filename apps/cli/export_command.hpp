#pragma once
// `voxtrell export`: a transcript of the history, or a document file, in any format.
#include <optional>
#include <string>

namespace vx::cli {

struct ExportRequest {
    std::string source;  // a history id, or a document / history entry / engine JSON file
    std::string format;
    std::optional<std::string> output;  // default: standard output
    bool timestamps = true;
    bool speakers = true;
};

// Exit status: 0 written, 1 failed, 2 usage error.
int run_export(const ExportRequest& request);

}  // namespace vx::cli
