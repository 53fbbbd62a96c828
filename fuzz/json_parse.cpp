// The bounded JSON parse that every text from the page and the command line goes through:
// it never crashes, and below the nesting limit it reads exactly what the plain parser reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = vx::parse_bounded<nlohmann::ordered_json>(text);
    if (parsed.too_deep) {
        if (parsed.too_deep->size() != std::size_t(vx::kMaxJsonNesting)) std::abort();
        return 0;
    }
    auto plain = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.value.is_discarded() != plain.is_discarded()) std::abort();
    if (plain.is_discarded()) return 0;
    if (parsed.value != plain) std::abort();
    // What is written back reads as the same value.
    if (nlohmann::ordered_json::parse(parsed.value.dump()) != parsed.value) std::abort();
    return 0;
}
