#pragma once
// Bytes from the system's cryptographic random source, for secrets such as the media address.
#include <span>

namespace vx::platform {

// Fills `out`; the source cannot fail once the library has started, which this call makes sure of.
void random_bytes(std::span<unsigned char> out);

}  // namespace vx::platform
