#pragma once
// Release keys and signatures made by the real minisign tool, as a publisher would make them.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sodium.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::test {

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline void run_minisign(const std::vector<std::string>& args) {
    auto r = platform::run_capture("minisign", args);
    if (!r || r->exit_code != 0) throw std::runtime_error("minisign failed");
}

// Whether the real minisign can be started from here. Under Wine it cannot: it is a Linux program,
// and a Windows process starts only Windows programs. The checking side is the same libsodium
// code on every system, and the Linux run tests it against minisign's own signatures.
inline bool minisign_runs_here() {
    static const bool runs = [] {
        auto r = platform::run_capture("minisign", {"-v"}, std::chrono::seconds(30));
        return r && r->exit_code == 0;
    }();
    return runs;
}
inline constexpr const char* kNoMinisign =
    "the real minisign cannot be started from here (a Linux program, not startable from Windows under Wine)";

// A key pair in its own directory (minisign refuses to overwrite one).
class SigningKey {
public:
    explicit SigningKey(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        run_minisign({"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    }
    // The form of the updater's pubkey setting: Base64 of the public key file.
    std::string pubkey_setting() const { return base64(read_file(dir_ / "key.pub")); }
    // The form of a manifest's signature: Base64 of the signature file.
    // `comment` is the trusted comment; minisign's own (time stamp and file name) when empty.
    std::string sign(const std::filesystem::path& file, bool legacy = false, const std::string& comment = {}) const {
        auto sig = dir_ / (file.filename().string() + (legacy ? ".legacy.minisig" : ".minisig"));
        std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                         "-x", sig.string()};
        if (legacy) args.push_back("-l");
        if (!comment.empty()) args.insert(args.end(), {"-t", comment});
        run_minisign(args);
        return base64(read_file(sig));
    }

    std::filesystem::path secret_key() const { return dir_ / "key.sec"; }

private:
    std::filesystem::path dir_;
};

}  // namespace vx::test
