/*
 * Computes SHA-1 through a CNG provider that stays open for the hasher's life, while the hash
 * handle is replaced for every message. The constructor opens the provider, asks it for its sizes
 * and makes the first handle; update feeds that handle, and finishing reads the digest out and
 * makes the next one.
 */
#include "platform/sha1.hpp"

#include <new>
#include <stdexcept>
#include <vector>

#include <windows.h>
#include <bcrypt.h>

namespace vx::platform {

// Windows' own CNG (bcrypt.dll): the system's hash, no library to ship.
struct Sha1::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Working memory that CNG keeps the running hash in, so it must stay in place as long as
    // `hash` exists.
    std::vector<UCHAR> object;
    DWORD digest_size = 0;
    ~State() {
        // The hash goes before its provider; `object` is freed only after this body has run.
        if (hash) ::BCryptDestroyHash(hash);
        if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
    }
};

namespace {
// Error codes are the negative NTSTATUS values; success and informational ones are not.
bool ok(NTSTATUS s) { return s >= 0; }
}  // namespace

Sha1::Sha1() : state_(std::make_unique<State>()) {
    State& s = *state_;
    DWORD object_size = 0, got = 0;
    if (!ok(::BCryptOpenAlgorithmProvider(&s.alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) ||
        !ok(::BCryptGetProperty(s.alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                                sizeof object_size, &got, 0)) ||
        !ok(::BCryptGetProperty(s.alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&s.digest_size),
                                sizeof s.digest_size, &got, 0)))
        throw std::runtime_error("SHA-1 is not available");
    s.object.resize(object_size);
    reset();
}

Sha1::~Sha1() = default;

void Sha1::reset() {
    State& s = *state_;
    if (s.hash) {
        ::BCryptDestroyHash(s.hash);
        // Cleared so that the destructor does not destroy the handle again if creating the next
        // one throws.
        s.hash = nullptr;
    }
    if (!ok(::BCryptCreateHash(s.alg, &s.hash, s.object.data(), static_cast<ULONG>(s.object.size()), nullptr, 0, 0)))
        throw std::runtime_error("SHA-1 is not available");
}

void Sha1::update(std::span<const char> data) {
    // BCryptHashData takes at most 4 GiB at a time.
    while (!data.empty()) {
        // At most 1 GiB a round: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const ULONG piece = data.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(data.size());
        // The parameter is not const, though the call only reads the data.
        auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
        if (!ok(::BCryptHashData(state_->hash, bytes, piece, 0))) throw std::runtime_error("SHA-1 failed");
        data = data.subspan(piece);
    }
}

std::string Sha1::finish_hex() {
    std::vector<UCHAR> md(state_->digest_size);
    if (!ok(::BCryptFinishHash(state_->hash, md.data(), static_cast<ULONG>(md.size()), 0)))
        throw std::runtime_error("SHA-1 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (UCHAR b : md) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    reset();
    return out;
}

}  // namespace vx::platform
