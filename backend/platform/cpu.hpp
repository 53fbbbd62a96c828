#pragma once
// What the processor offers.
#include <cstddef>
#include <optional>

namespace vx::platform {

// Cores without counting their hyper-threads; nullopt when the system does not say.
std::optional<std::size_t> physical_core_count();

}  // namespace vx::platform
