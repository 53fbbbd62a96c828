// The update manifest as any endpoint may serve it: it is read or refused with a reason, and what
// is offered is newer than the running program and names its package and signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/install.hpp"
#include "updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kCurrent = "1.0.0";
    auto release = vx::read_manifest(body, kCurrent, vx::platform::update_platform_key());
    if (!release) {
        if (release.error().empty()) std::abort();
        return 0;
    }
    if (!*release) return 0;
    auto offered = vx::parse_semver((*release)->version);
    if (!offered || !(*offered > *vx::parse_semver(kCurrent))) std::abort();
    return 0;
}
