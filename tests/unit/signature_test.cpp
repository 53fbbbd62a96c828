/*
 * Runs one table of signature checks against a single signed package. Each case supplies a public
 * key, a signature and the package bytes through callbacks, and verify_bytes takes them through
 * key reading, signature reading, hashing and the final check, stopping at the first error. The
 * keys and signatures live in one function-local static, which the callbacks reach only when a
 * test calls them, so building the table makes no keys.
 */
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/signature.hpp"
#include "unit/update_signing.hpp"

namespace vx {
namespace {

using test::base64;

std::string unbase64(const std::string& b64) {
    // Four Base64 characters hold at most three bytes, so a buffer as long as the text has room
    // for the result.
    std::string out(b64.size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                      &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
}

// One package, signed in several ways, shared by every case.
struct Material {
    // Member order matters: the directory must exist before the keys and the package are placed in
    // it, and the signatures need both. Destruction runs in reverse, so the directory goes last.
    test::TempDir dir;
    test::SigningKey key{dir / "key"};
    test::SigningKey other{dir / "other"};
    std::filesystem::path package = dir.write("package.bin", std::string(100000, 'v') + "release");
    std::string good = key.sign(package);
    std::string legacy = key.sign(package, true);
    std::string by_other = other.sign(package);
};

Material& material() {
    static Material m;
    return m;
}

std::expected<void, std::string> verify_bytes(const std::string& pubkey, const std::string& sig_b64,
                                              const std::string& content) {
    auto key = platform::read_public_key(pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = platform::read_signature(sig_b64);
    if (!sig) return std::unexpected(sig.error());
    // The final check takes only the finished digest. The 100007-byte package makes thirteen
    // updates: twelve of 7919 bytes and a last one of 4979.
    platform::Blake2b512 h;
    // Fed in uneven pieces, as a download would arrive.
    for (std::size_t at = 0; at < content.size(); at += 7919)
        h.update(std::span<const char>(content).subspan(at, std::min<std::size_t>(7919, content.size() - at)));
    return platform::verify_prehashed(*key, *sig, h.finish());
}

struct Case {
    const char* name;
    std::function<std::string()> pubkey;
    std::function<std::string()> signature;
    std::function<std::string()> content;
    std::string error;  // empty: valid; else the start of the error text
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string package_bytes() { return test::read_file(material().package); }

std::string edit_trusted_comment() {
    std::string file = unbase64(material().good);
    // The search starts at the first line break because "untrusted comment: " on the first line
    // also contains the text looked for. The prefix has 17 characters, so the insertion lands at
    // the start of the comment's own text.
    auto at = file.find("trusted comment: ", file.find('\n'));
    file.insert(at + 17, "x");
    return base64(file);
}

const Case kCases[] = {
    {"ValidPrehashedSignature", [] { return material().key.pubkey_setting(); }, [] { return material().good; },
     package_bytes, ""},
    {"TamperedPackage", [] { return material().key.pubkey_setting(); }, [] { return material().good; },
     [] { return package_bytes() + "!"; }, "The update signature does not match the downloaded package"},
    {"SignedByAnotherKey", [] { return material().key.pubkey_setting(); }, [] { return material().by_other; },
     package_bytes, "The update was signed with a different key"},
    {"LegacySignatureRefused", [] { return material().key.pubkey_setting(); }, [] { return material().legacy; },
     package_bytes, "The update signature uses the legacy minisign format"},
    {"EditedTrustedComment", [] { return material().key.pubkey_setting(); }, edit_trusted_comment, package_bytes,
     "The update signature's trusted comment is not authentic"},
    {"SignatureNotBase64", [] { return material().key.pubkey_setting(); }, [] { return std::string("%%%"); },
     package_bytes, "The update signature is not valid: it is not Base64"},
    {"SignatureMissingLines", [] { return material().key.pubkey_setting(); },
     [] { return base64("untrusted comment: x\n"); }, package_bytes, "The update signature is not valid: expected"},
    {"PublicKeyNotAKeyFile", [] { return base64("just some text\n"); }, [] { return material().good; },
     package_bytes, "The update public key is not valid"},
    {"PublicKeyEmpty", [] { return std::string(); }, [] { return material().good; }, package_bytes,
     "The update public key is not valid"},
};

struct CaseName {
    std::string operator()(const ::testing::TestParamInfo<Case>& p) const { return p.param.name; }
};

class SignatureVerification : public ::testing::TestWithParam<Case> {};

TEST_P(SignatureVerification, AcceptsOnlyAuthenticPackages) {
    // The skip comes before the callbacks run, since those create the shared keys and signatures.
    if (!test::minisign_runs_here()) GTEST_SKIP() << test::kNoMinisign;
    const Case& c = GetParam();
    auto r = verify_bytes(c.pubkey(), c.signature(), c.content());
    if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error();
    } else {
        // This has to stop the test on a wrongly accepted package, because reading the error of a
        // successful result is undefined.
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Minisign, SignatureVerification, ::testing::ValuesIn(kCases),
                         CaseName());

}  // namespace
}  // namespace vx
