#include "platform/random.hpp"

#include <cstdlib>

#include <sodium.h>

namespace vx::platform {

void random_bytes(std::span<unsigned char> out) {
    // Only a failed self-test stops the library; a secret from a broken source is worse than none.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out.data(), out.size());
}

}  // namespace vx::platform
