/*
 * Feeds each piece into one libcrypto digest context that lives as long as the hasher; finishing
 * turns the result into hex and starts the context again, so one object can hash file after file.
 */
#include "platform/sha1.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace vx::platform {

struct Sha1::State {
    EVP_MD_CTX* ctx = nullptr;
    // Freeing a null context does nothing, so this also holds when the allocation in the
    // constructor failed.
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx) throw std::bad_alloc();
    reset();
}

Sha1::~Sha1() = default;

void Sha1::reset() {
    if (EVP_DigestInit_ex(state_->ctx, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 is not available");
}

void Sha1::update(std::span<const char> data) {
    if (!data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha1::finish_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0x3a becomes '3', then 'a'.
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    reset();
    return out;
}

}  // namespace vx::platform
