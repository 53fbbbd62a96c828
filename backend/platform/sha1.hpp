#pragma once
// SHA-1 over data that arrives in pieces, from a maintained library (OpenSSL's libcrypto):
// the digest that model files are published with.
#include <memory>
#include <span>
#include <string>

namespace vx::platform {

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::span<const char> data);
    // The digest as 40 lower-case hex digits; the hasher starts afresh afterwards.
    std::string finish_hex();
    // Forgets everything hashed so far.
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vx::platform
