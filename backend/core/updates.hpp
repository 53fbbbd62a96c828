#pragma once
// Update check and install: the release manifest, version order, and the two commands.
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace vx {

// A semantic version; build metadata is dropped, since it does not take part in ordering.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers
};
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

// What the manifest at the endpoint offers to a program of version `current` on `platform`:
// a release, nothing (not newer, or no package for this platform), or the reason it is unreadable.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body, std::string_view current,
                                                                 std::string_view platform);

// The trusted comment a release's signature carries: "voxtrell VERSION PLATFORM".
std::string release_comment(std::string_view version, std::string_view platform);

struct UpdaterSetup {
    UpdaterSettings settings;
    std::string current_version;
    fs::path target;                  // the executable a release replaces
    bool allow_loopback_http = false;  // test channels serve plain http on 127.0.0.1
    std::chrono::seconds stall_limit{60};  // a transfer that receives nothing for this long ends
    bool package_is_installer = false;     // kept beside the target and run, not put in its place
};
// Fails when the settings cannot work: no endpoint, an endpoint that is not https, a bad key.
std::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterSetup setup);

// `check_update`: {version, notes} or null. `install_update`: on success restarts the program, or
// runs the installer where the package is one; when the handle returns (a test handle), the reply
// is null.
std::expected<ojson, std::string> check_update(AppHandle& app);
std::expected<ojson, std::string> install_update(AppHandle& app);

}  // namespace vx
