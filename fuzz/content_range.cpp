// The Content-Range header of a resumed model download, as any server may send it: a range that
// is read is in order, inside its total, and written back the same way reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string header(reinterpret_cast<const char*>(data), size);
    auto range = vx::platform::parse_content_range(header);
    if (!range) return 0;
    if (range->last < range->first) std::abort();
    if (range->total && *range->total <= range->last) std::abort();
    std::string again = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                        (range->total ? std::to_string(*range->total) : "*");
    auto reread = vx::platform::parse_content_range(again);
    if (!reread || reread->first != range->first || reread->last != range->last || reread->total != range->total)
        std::abort();
    return 0;
}
