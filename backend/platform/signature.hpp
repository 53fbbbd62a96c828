#pragma once
// Detached minisign signatures (Ed25519 over a BLAKE2b-512 digest of the file).
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vx::platform {

using KeyId = std::array<unsigned char, 8>;
using Digest = std::array<unsigned char, 64>;

struct MinisignKey {
    KeyId key_id{};
    std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; the legacy "Ed" form signs the raw file instead
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// Both take the Base64 of the whole file as minisign writes it (comment line + payload lines).
std::expected<MinisignKey, std::string> read_public_key(std::string_view base64_file);
std::expected<MinisignSignature, std::string> read_signature(std::string_view base64_file);

// BLAKE2b-512 over data fed piece by piece, so a package never has to be held whole.
class Blake2b512 {
public:
    Blake2b512();
    void update(std::span<const char> data);
    Digest finish();

private:
    alignas(64) std::array<unsigned char, 384> state_{};  // holds a crypto_generichash_state
};

// What can be told before the file is read: the signature is prehashed and made by `key`.
std::expected<void, std::string> check_applicable(const MinisignKey& key, const MinisignSignature& sig);

// Checks a prehashed signature against the file's digest, the key id, and the global signature
// that binds the trusted comment. Legacy signatures are refused.
std::expected<void, std::string> verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                                                  const Digest& file_digest);

}  // namespace vx::platform
