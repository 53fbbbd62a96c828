/*
 * Reads minisign keys and signatures out of their Base64 wrapping and checks a package digest
 * against them. Both readers decode twice: first the whole file, then the payload lines inside it,
 * whose exact sizes are checked before fields are cut out at fixed offsets. The package itself
 * goes through Blake2b512 piece by piece, and the finished digest enters verify_prehashed together
 * with the key and the signature. Failures come back as text for the caller, not as exceptions.
 */
#include "platform/signature.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace vx::platform {

// The header reserves plain bytes for the hash state, so it need not include sodium.h; the casts
// in Blake2b512 rely on that buffer being large and aligned enough.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Idempotent and thread-safe; only a failing self-test can make it fail.
std::expected<void, std::string> ensure_sodium() {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
    return {};
}

// Strict decoding: characters listed in `ignore` are skipped, any other stray character gives
// nullopt. With an empty `ignore` no character is skipped.
std::optional<std::string> base64_decode(std::string_view text, std::string_view ignore) {
    // Room for the longest result, rounded up: 56 characters reserve 56 / 4 * 3 + 3 = 45 bytes,
    // and a 42-byte key line fits. The string is cut to the real length after decoding.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    std::string ignore_z(ignore);
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          ignore_z.empty() ? nullptr : ignore_z.c_str(), &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Lines of a text file; a final line feed ends the last line, CR before LF is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which the caller must keep alive. Empty lines are dropped only
    // at the end, so those in between still count: "a\r\n\nb\n\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Copies exactly N bytes without looking at the length of `bytes`; callers check the payload size
// first.
template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::expected<MinisignKey, std::string> read_public_key(std::string_view base64_file) {
    if (auto ready = ensure_sodium(); !ready) return std::unexpected(ready.error());
    auto bad = [](std::string why) { return std::unexpected("The update public key is not valid: " + why); };
    // White space is allowed in the outer text, which may be wrapped or end in a line feed. The
    // key line inside is decoded with nothing ignored.
    auto file = base64_decode(base64_file, " \t\r\n");
    if (!file) return bad("it is not Base64");
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return bad("expected a comment line and a key line");
    auto payload = base64_decode(lines[1], "");
    // 2 bytes of algorithm, 8 of key id and 32 of public key make 42.
    if (!payload || payload->size() != 42) return bad("the key line is not a minisign key");
    if (payload->substr(0, 2) != "Ed") return bad("unsupported key algorithm");
    MinisignKey key;
    copy_to(key.key_id, std::string_view(*payload).substr(2, 8));
    copy_to(key.public_key, std::string_view(*payload).substr(10, 32));
    return key;
}

std::expected<MinisignSignature, std::string> read_signature(std::string_view base64_file) {
    if (auto ready = ensure_sodium(); !ready) return std::unexpected(ready.error());
    auto bad = [](std::string why) { return std::unexpected("The update signature is not valid: " + why); };
    auto file = base64_decode(base64_file, " \t\r\n");
    if (!file) return bad("it is not Base64");
    auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return bad("expected a comment, a signature, a trusted comment and a global signature");
    auto sig = base64_decode(lines[1], "");
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!sig || sig->size() != 74) return bad("the signature line is malformed");
    auto global = base64_decode(lines[3], "");
    if (!global || global->size() != 64) return bad("the global signature line is malformed");
    std::string_view alg = std::string_view(*sig).substr(0, 2);
    // Both forms are read here; check_applicable turns the legacy one away, with a message that
    // says why.
    if (alg != "ED" && alg != "Ed") return bad("unsupported signature algorithm");
    MinisignSignature out;
    out.prehashed = alg == "ED";
    copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_to(out.signature, std::string_view(*sig).substr(10, 64));
    // Kept without its prefix, because the global signature covers only the text after it.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_to(out.global_signature, *global);
    return out;
}

Blake2b512::Blake2b512() {
    // Hashing needs no initialisation (it only picks faster code), so a failure here changes nothing;
    // the verification that follows reports it.
    (void)ensure_sodium();
    // No key, and the full 64-byte output. The output length enters the BLAKE2b result, so finish
    // must ask for the same length as is set here.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void Blake2b512::update(std::span<const char> data) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Ends the hash: the state cannot take more data afterwards, so the next file needs a new object.
Digest Blake2b512::finish() {
    static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<Digest>);
    Digest out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
    return out;
}

std::expected<void, std::string> check_applicable(const MinisignKey& key, const MinisignSignature& sig) {
    // The legacy form signs the raw file, which would have to be held whole to be checked.
    if (!sig.prehashed)
        return std::unexpected(std::string(
            "The update signature uses the legacy minisign format, which is not accepted"));
    // The id only names a key and proves nothing by itself; comparing it gives a clearer message
    // than a failed signature would.
    if (sig.key_id != key.key_id)
        return std::unexpected(std::string("The update was signed with a different key than the configured one"));
    return {};
}

std::expected<void, std::string> verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                                                  const Digest& file_digest) {
    if (auto ready = ensure_sodium(); !ready) return ready;
    // Repeated here so that the result does not depend on the caller having run this check before
    // the download.
    if (auto ok = check_applicable(key, sig); !ok) return ok;
    // The signed message is the 64-byte digest, not the file's contents.
    if (crypto_sign_verify_detached(sig.signature.data(), file_digest.data(), file_digest.size(),
                                    key.public_key.data()) != 0)
        return std::unexpected(std::string("The update signature does not match the downloaded package"));
    // The global signature covers the 64 signature bytes followed directly by the comment text, so
    // a 20-byte comment makes an 84-byte message. This ties the comment to this one signature:
    // moved to another, it no longer verifies.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.public_key.data()) != 0)
        return std::unexpected(std::string("The update signature's trusted comment is not authentic"));
    return {};
}

}  // namespace vx::platform
