/*
 * Drives the updater's commands end to end against a loopback HTTP server, with packages signed by
 * the real minisign, and tests the version order they rest on. A typical channel test publishes a
 * package, serves a manifest that points to it, builds the options, and only then makes the app
 * and calls check_update or install_update; the case tables change one of these steps. Afterwards
 * it checks the answer, the events, the server's request counts and the installation folder. The
 * signing keys are shared between tests, while the folder, the server and the installed program
 * are new for each.
 */
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "config.hpp"
#include "platform/install.hpp"
#include "platform/signature.hpp"
#include "support/http_server.hpp"
#include "support/recording_app.hpp"
#include "unit/update_signing.hpp"
#include "updates.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Works for each case struct that has a name member. GoogleTest takes the returned text into the
// test's name, so names must be unique within a table and made of letters, digits or underscores.
struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& p) const {
        return p.param.name;
    }
};

// The function runs before this returns, so lambdas passed here may capture locals by reference.
// It lets a route be written inside a table row or a call.
test::HttpRoute make_route(const std::function<void(test::HttpRoute&)>& set) {
    test::HttpRoute r;
    set(r);
    return r;
}

// Pieces far enough apart that each reaches the client on its own.
test::HttpRoute chunked(std::size_t size, bool content_length = true) {
    return make_route([&](test::HttpRoute& r) {
        r.chunk_size = size;
        r.chunk_delay = std::chrono::milliseconds(40);
        r.send_content_length = content_length;
    });
}

// ---------- version order ----------

struct OrderCase {
    const char* name;
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
};
// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct's
// raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Pre-release parts that are numbers compare as numbers: beta.11 is above beta.2, while as text it
// would be below. Build metadata after + counts for nothing, so two builds of 1.0.0 are equal.
const OrderCase kOrder[] = {
    {"PatchNewer", "1.0.1", "1.0.0", 1},
    {"SameVersion", "1.0.0", "1.0.0", 0},
    {"OlderMinor", "1.9.0", "1.10.0", -1},
    {"MajorOutranksMinor", "2.0.0", "1.99.99", 1},
    {"PreReleaseOfNextAboveRelease", "1.0.1-rc.1", "1.0.0", 1},
    {"PreReleaseBelowItsRelease", "1.0.0-rc.1", "1.0.0", -1},
    {"NumericIdentifiersNumerically", "1.0.0-beta.11", "1.0.0-beta.2", 1},
    {"NumericBelowAlphanumeric", "1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
    {"LongerPreReleaseAbove", "1.0.0-alpha.1", "1.0.0-alpha", 1},
    {"BuildMetadataIgnored", "1.0.0+build.7", "1.0.0+other", 0},
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, FollowsSemanticVersioning) {
    const auto& c = GetParam();
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    auto order = *a <=> *b;
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Semver, VersionOrder, ::testing::ValuesIn(kOrder),
                         CaseName());

// The parameterized tests register as Semver/VersionOrder, so a plain TEST may use the same suite
// name beside them.
TEST(VersionOrder, RejectsMalformedVersions) {
    // Among them a part with a leading zero, an empty identifier, a numeric pre-release part with
    // a leading zero, a leading space, and a number of 20 digits above the largest 64-bit value,
    // which must be refused rather than wrap round.
    for (const char* bad : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.0+", "1..0",
                            "1.0.0-a..b", "1.0.x", "99999999999999999999.0.0", " 1.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// ---------- shipped configuration ----------

TEST(ShippedUpdaterSettings, HttpsEndpointAndReleaseKey) {
    const auto& s = shipped_config().updater;
    ASSERT_EQ(s.endpoints.size(), 1u);
    // Lengths, start and end pin the address without spelling it out. A new endpoint or key of
    // another length needs these numbers changed with it.
    EXPECT_EQ(s.endpoints[0].size(), 68u);
    EXPECT_TRUE(s.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(s.endpoints[0].ends_with(".com/updates/latest.json"));
    EXPECT_EQ(s.pubkey.size(), 152u);
    // The length alone would let a damaged key through; parsing shows that the updater can read
    // it.
    EXPECT_TRUE(platform::read_public_key(s.pubkey).has_value());
}

// ---------- the commands against a loopback release channel ----------

constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

// Each key gets a directory of its own, because both would be written under the same file names.
// dir comes first: the two keys are made inside it, and it is destroyed after them.
struct Keys {
    test::TempDir dir;
    test::SigningKey release{dir / "release"};
    test::SigningKey stranger{dir / "stranger"};
};
// Made at the first call and shared from then on. As a plain global it would start minisign while
// the program loads, before SetUp() can skip where minisign cannot run, and its exception would
// end the whole run.
Keys& keys() {
    static Keys k;
    return k;
}

// Public: the case tables arrange the channel from outside.
class UpdateChannel : public ::testing::Test {
public:
    void SetUp() override {
        if (!test::minisign_runs_here()) GTEST_SKIP() << test::kNoMinisign;
        target = tmp.write("install/voxtrell", kOldProgram);
        // A mode that a newly written file would hardly have by itself, so a replacement that
        // loses it is noticed.
        fs::permissions(target, fs::perms(0750));
    }

    // Call after SetUp(), which sets target. The running version is left at its default, and the
    // tables count on that being 1.0.0: 1.0.1 is offered, 1.0.0 is not.
    AppOptions options(bool allow_http = true) const {
        AppOptions o;
        o.config.updater.endpoints = {server.base_url() + "/updates/latest.json"};
        o.config.updater.pubkey = keys().release.pubkey_setting();
        o.exe = target;
        o.allow_http_updates = allow_http;
        return o;
    }

    // Publishes `content` as release `version` and returns the manifest's platform entry.
    ojson publish(const std::string& version, const std::string& content, test::HttpRoute route = {},
                  const test::SigningKey* signer = nullptr, bool legacy = false) {
        auto file = tmp.write("publish/package", content);
        // Just the body is replaced, so a delay, status or drop set by the caller stays in force.
        route.body = content;
        server.route("/download/voxtrell", route);
        // This trusted comment ties the signature to one version and platform. The updater
        // compares it, so publishing as one version and offering another makes an install fail.
        const std::string comment = release_comment(version, platform::update_platform_key());
        // Without a signer the release key signs, which is the one options() configures.
        return {{"url", server.base_url() + "/download/voxtrell"},
                {"signature", (signer ? *signer : keys().release).sign(file, legacy, comment)}};
    }

    // The release script's manifest for `content` as `version` (and `-p platform` when given),
    // with the package served.
    ojson release(const std::string& version, const std::string& content, const std::string& platform = {}) {
        const fs::path package = tmp.write("release/voxtrell", content);
        fs::permissions(package, fs::perms(0755));
        const fs::path manifest_file = tmp / "release/latest.json";
        std::vector<std::string> args = {"-k", keys().release.secret_key().string(), "-o", manifest_file.string()};
        if (!platform.empty()) args.insert(args.end(), {"-p", platform});
        args.insert(args.end(), {package.string(), version, server.base_url() + "/download/voxtrell"});
        auto out = platform::run_capture(VOXTRELL_SOURCE_DIR "/scripts/sign-release.sh", args);
        if (!out || out->exit_code != 0) throw std::runtime_error("sign-release.sh failed");
        server.route("/download/voxtrell", make_route([&](auto& r) { r.body = content; }));
        return ojson::parse(test::read_file(manifest_file));
    }

    void serve_manifest(const ojson& manifest) { server.route("/updates/latest.json", make_route([&](auto& r) { r.body = manifest.dump(); })); }

    static ojson manifest(const std::string& version, const ojson& entry, const char* notes = "Faster models") {
        ojson m = {{"version", version}};
        // Null leaves the member out altogether, which the check must then answer with null notes.
        if (notes) m["notes"] = notes;
        m["pub_date"] = "2025-06-01T12:00:00Z";
        // A list holding one pair that begins with a string becomes an object, so this is a map
        // from the platform's key to its entry and not an array.
        m["platforms"] = {{std::string(platform::update_platform_key()), entry}};
        return m;
    }

    // The installation is as it was: same program, same mode, no staged file left beside it.
    void expect_installation_untouched() const {
        EXPECT_EQ(test::read_file(target), kOldProgram);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
        // The whole folder is listed and not one expected name looked up, so a leftover is found
        // whatever it is called.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"voxtrell"});
    }

    std::vector<double> progress(const test::RecordingApp& app) const {
        std::vector<double> out;
        for (const auto& e : app.events_named("update-progress")) out.push_back(e.payload.get<double>());
        return out;
    }

    test::TempDir tmp;
    test::HttpServer server;
    fs::path target;
};

struct CheckCase {
    const char* name;
    // A function, because the entry holds the server's address and a fresh signature, known only
    // while the test runs.
    std::function<ojson(const ojson& entry)> manifest;
    ojson result;  // null: nothing offered
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const CheckCase kChecks[] = {
    {"NewerReleaseOffered", [](const ojson& e) { return UpdateChannel::manifest("1.2.0", e); },
     {{"version", "1.2.0"}, {"notes", "Faster models"}}},
    {"NewerReleaseWithoutNotesHasNullNotes",
     [](const ojson& e) { return UpdateChannel::manifest("1.0.1", e, nullptr); },
     {{"version", "1.0.1"}, {"notes", nullptr}}},
    {"SameVersionNotOffered", [](const ojson& e) { return UpdateChannel::manifest("1.0.0", e); }, nullptr},
    {"OlderVersionNotOffered", [](const ojson& e) { return UpdateChannel::manifest("0.9.5", e); }, nullptr},
    {"PreReleaseOfNextOffered", [](const ojson& e) { return UpdateChannel::manifest("1.0.1-rc.1", e); },
     {{"version", "1.0.1-rc.1"}, {"notes", "Faster models"}}},
    {"PreReleaseOfCurrentNotOffered", [](const ojson& e) { return UpdateChannel::manifest("1.0.0-rc.1", e); },
     nullptr},
    {"NoEntryForThisPlatform",
     [](const ojson& e) {
         // The assignment replaces the whole map, so this platform's entry is gone and the newer
         // version alone must not lead to an offer.
         ojson m = UpdateChannel::manifest("2.0.0", e);
         m["platforms"] = {{"windows-x86_64", e}};
         return m;
     },
     nullptr},
};

class CheckUpdate : public UpdateChannel, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckUpdate, OffersOnlyNewerReleasesForThisPlatform) {
    // The package is signed for 2.0.0 whatever version the manifest names. The check still offers
    // 1.2.0, as it compares versions and leaves the signature to the install.
    serve_manifest(GetParam().manifest(publish("2.0.0", "#!/bin/sh\necho new\n")));
    test::RecordingApp app(options());
    auto r = app.call("check_update");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Nothing to offer is a success with null here; the same situation makes install_update fail
    // with "No update available".
    EXPECT_EQ(*r, GetParam().result);
    EXPECT_EQ(r->dump(), GetParam().result.dump());  // member order too
}

INSTANTIATE_TEST_SUITE_P(Manifest, CheckUpdate, ::testing::ValuesIn(kChecks),
                         CaseName());

struct ErrorCase {
    const char* name;
    std::function<void(UpdateChannel&, AppOptions&)> arrange;
    std::string error;  // the start of the error text both commands give
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kCheckErrors[] = {
    {"ManifestNotJson",
     [](UpdateChannel& ch, AppOptions&) { ch.server.route("/updates/latest.json", make_route([](auto& r) { r.body = "<html>"; })); },
     "The update manifest is not valid: it is not JSON"},
    {"ManifestVersionNotSemantic",
     [](UpdateChannel& ch, AppOptions&) { ch.serve_manifest(UpdateChannel::manifest("latest", ojson::object())); },
     "The update manifest is not valid: \"latest\" is not a semantic version"},
    {"ManifestWithoutPlatforms",
     [](UpdateChannel& ch, AppOptions&) { ch.serve_manifest({{"version", "2.0.0"}}); },
     "The update manifest is not valid: \"platforms\" is missing"},
    {"PlatformEntryWithoutSignature",
     [](UpdateChannel& ch, AppOptions&) {
         ch.serve_manifest(UpdateChannel::manifest("2.0.0", {{"url", "http://127.0.0.1:1/x"}}));
     },
     "The update manifest is not valid: the entry for linux-"},
    {"EndpointMissing", [](UpdateChannel&, AppOptions&) {}, "Could not fetch the update manifest: "},
    {"PlainHttpRefusedOutsideTestChannels", [](UpdateChannel&, AppOptions& o) { o.allow_http_updates = false; },
     "The update endpoint must be an https address: http://127.0.0.1:"},
    {"PlainHttpToOtherHostsRefused",
     [](UpdateChannel&, AppOptions& o) { o.config.updater.endpoints = {"http://example.com/updates/latest.json"}; },
     "The update endpoint must be an https address"},
    {"PublicKeyUnreadable", [](UpdateChannel&, AppOptions& o) { o.config.updater.pubkey = "not a key"; },
     "The update public key is not valid"},
    {"ManifestServerNeverAnswers",
     [](UpdateChannel& ch, AppOptions& o) {
         // The server holds back even the head of its answer. The stall limit is cut to 2 seconds,
         // and that number appears in the expected text.
         ch.server.route("/updates/latest.json", make_route([](auto& r) { r.pause_before_head = true; }));
         o.stall_limit = std::chrono::seconds(2);
     },
     "Could not fetch the update manifest: no data for 2 seconds"},
    {"ManifestServerStopsMidBody",
     [](UpdateChannel& ch, AppOptions& o) {
         ch.server.route("/updates/latest.json", make_route([](auto& r) {
             r.body = UpdateChannel::manifest("2.0.0", {{"url", "http://127.0.0.1:1/x"}, {"signature", "x"}}).dump();
             // The answer starts and stops after 20 bytes, so a limit that covered just the wait
             // for the head would not end this one.
             r.pause_after = 20;
         }));
         o.stall_limit = std::chrono::seconds(2);
     },
     "Could not fetch the update manifest: no data for 2 seconds"},
    {"EndpointConnectionNeverMade",
     [](UpdateChannel&, AppOptions& o) {
         // Static, because the app connects after this function has returned and the port must
         // still be held then.
         static test::UnansweredPort port;
         o.config.updater.endpoints = {port.base_url() + "/updates/latest.json"};
         o.stall_limit = std::chrono::seconds(2);
     },
     "Could not fetch the update manifest: Failed to connect to 127.0.0.1 port "},
};

class UpdateErrors : public UpdateChannel, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(UpdateErrors, BothCommandsFailWithTheUpdaterText) {
    AppOptions o = options();
    GetParam().arrange(*this, o);
    test::RecordingApp app(o);
    // Both commands fetch the manifest themselves, so each must give the same text; neither may
    // send an event before failing.
    for (const char* cmd : {"check_update", "install_update"}) {
        auto r = app.call(cmd);
        ASSERT_FALSE(r.has_value()) << cmd;
        EXPECT_TRUE(r.error().starts_with(GetParam().error)) << cmd << ": " << r.error();
    }
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(app.restarted);
    expect_installation_untouched();
}

INSTANTIATE_TEST_SUITE_P(Setup, UpdateErrors, ::testing::ValuesIn(kCheckErrors),
                         CaseName());

// Here the manifest can be fetched and read, and the failure comes from what it offers or from the
// package.
const ErrorCase kInstallFailures[] = {
    {"NothingNewer",
     [](UpdateChannel& ch, AppOptions&) { ch.serve_manifest(UpdateChannel::manifest("1.0.0", ch.publish("1.0.0", "x"))); },
     "No update available"},
    {"PackageNotFound",
     [](UpdateChannel& ch, AppOptions&) {
         ch.serve_manifest(UpdateChannel::manifest("2.0.0", ch.publish("2.0.0", "x", make_route([](auto& r) { r.status = 404; }))));
     },
     "Download request failed with status: 404"},
    {"TamperedPackage",
     [](UpdateChannel& ch, AppOptions&) {
         ojson entry = ch.publish("2.0.0", "#!/bin/sh\necho new\n");
         // Served in place of the body that publish() signed. The signature itself stays genuine,
         // so the content is what fails.
         ch.server.route("/download/voxtrell", make_route([](auto& r) { r.body = "#!/bin/sh\necho evil\n"; }));
         ch.serve_manifest(UpdateChannel::manifest("2.0.0", entry));
     },
     "The update signature does not match the downloaded package"},
    {"SignedByAnotherKey",
     [](UpdateChannel& ch, AppOptions&) {
         ch.serve_manifest(UpdateChannel::manifest("2.0.0", ch.publish("2.0.0", "x", {}, &keys().stranger)));
     },
     "The update was signed with a different key than the configured one"},
    {"LegacySignature",
     [](UpdateChannel& ch, AppOptions&) {
         ch.serve_manifest(UpdateChannel::manifest("2.0.0", ch.publish("2.0.0", "x", {}, nullptr, true)));
     },
     "The update signature uses the legacy minisign format, which is not accepted"},
    {"SignatureNotMinisign",
     [](UpdateChannel& ch, AppOptions&) {
         ojson entry = ch.publish("2.0.0", "x");
         // Decodes as Base64 but does not hold a minisign signature, so it reaches the parser of
         // the signature text.
         entry["signature"] = test::base64("hello\n");
         ch.serve_manifest(UpdateChannel::manifest("2.0.0", entry));
     },
     "The update signature is not valid"},
    {"ConnectionDroppedMidPackage",
     [](UpdateChannel& ch, AppOptions&) {
         // The connection closes after 50000 of 200000 bytes. The next case stops at the same
         // place but keeps the connection open, so there the stall limit has to end it.
         ch.serve_manifest(
             UpdateChannel::manifest("2.0.0", ch.publish("2.0.0", std::string(200000, 'p'), make_route([](auto& r) { r.drop_after = 50000; }))));
     },
     "Could not download the update: "},
    {"PackageServerFallsSilent",
     [](UpdateChannel& ch, AppOptions& o) {
         ch.serve_manifest(UpdateChannel::manifest(
             "2.0.0", ch.publish("2.0.0", std::string(200000, 'p'), make_route([](auto& r) { r.pause_after = 50000; }))));
         o.stall_limit = std::chrono::seconds(2);
     },
     "Could not download the update: no data for 2 seconds"},
};

class InstallFailure : public UpdateChannel, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(InstallFailure, InstallsNothing) {
    AppOptions o = options();
    GetParam().arrange(*this, o);
    test::RecordingApp app(o);
    auto r = app.call("install_update");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(GetParam().error)) << r.error();
    // Progress is not checked here, as part of a package may have been received and reported
    // before the failure.
    EXPECT_FALSE(app.restarted);
    expect_installation_untouched();
}

INSTANTIATE_TEST_SUITE_P(Package, InstallFailure, ::testing::ValuesIn(kInstallFailures),
                         CaseName());

// Packages signed by the release script, offered under a manifest that claims something else.
struct BindingCase {
    const char* name;
    std::function<ojson(UpdateChannel&)> manifest;
    // The full text, unlike in ErrorCase: the test compares for equality.
    std::string error;
};
void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }

// Takes the first entry under whatever platform name, so that a package released for one platform
// can be filed under another.
ojson entry_of(const ojson& manifest) { return manifest["platforms"].begin().value(); }

const BindingCase kBindings[] = {
    {"OlderPackageUnderNewerVersion",
     [](UpdateChannel& ch) { return UpdateChannel::manifest("2.0.0", entry_of(ch.release("0.9.0", "#!/bin/sh\necho 0.9\n"))); },
     "Update signature does not match version 2.0.0"},
    {"OtherReleaseOfTheSameLine",
     [](UpdateChannel& ch) { return UpdateChannel::manifest("2.0.0", entry_of(ch.release("2.0.0-rc.1", "rc"))); },
     "Update signature does not match version 2.0.0"},
    {"PackageForAnotherPlatform",
     [](UpdateChannel& ch) {
         // The script signs for windows-x86_64, then manifest() files the entry under this
         // platform's own key, so the version matches and the platform alone does not.
         return UpdateChannel::manifest("2.0.0", entry_of(ch.release("2.0.0", "win", "windows-x86_64")));
     },
     "Update signature does not match version 2.0.0"},
    {"SignatureNamingNoRelease",
     [](UpdateChannel& ch) {
         // Signed with the release key but without a comment of ours, so minisign writes a time
         // stamp and the file name, and no release is named.
         auto file = ch.tmp.write("publish/plain", "x");
         ch.server.route("/download/voxtrell", make_route([](auto& r) { r.body = "x"; }));
         return UpdateChannel::manifest("2.0.0", {{"url", ch.server.base_url() + "/download/voxtrell"},
                                                  {"signature", keys().release.sign(file)}});
     },
     "Update signature does not match version 2.0.0"},
    {"PackageOnPlainHttpElsewhere",
     [](UpdateChannel& ch) {
         ojson m = ch.release("2.0.0", "new");
         // The signature stays right and just the address changes. options() allows plain http,
         // yet the refusal shows that this covers the loopback host and not others.
         for (auto& [platform, entry] : m["platforms"].items()) entry["url"] = "http://example.com/voxtrell";
         return m;
     },
     "The update package must be an https address: http://example.com/voxtrell"},
};

class PackageBinding : public UpdateChannel, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(PackageBinding, RefusedBeforeTheDownload) {
    serve_manifest(GetParam().manifest(*this));
    test::RecordingApp app(options());
    auto r = app.call("install_update");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
    EXPECT_FALSE(app.restarted);
    // The trusted comment comes with the manifest, so a mismatch can be found without asking for
    // the package at all.
    EXPECT_EQ(server.hits("/download/voxtrell"), 0u);
    expect_installation_untouched();
}

INSTANTIATE_TEST_SUITE_P(Release, PackageBinding, ::testing::ValuesIn(kBindings), CaseName());

// Whatever hands it a release, the updater itself never goes back or sideways.
TEST_F(UpdateChannel, UpdaterRefusesVersionsNotNewer) {
    for (const char* version : {"1.0.0", "0.9.0", "1.0.0-rc.1", "not a version"}) {
        // Signed for the very version offered, so the version order is the one reason left to
        // refuse.
        ojson entry = publish(version, "old");
        // Calls the updater directly, past the check that would have offered nothing.
        auto updater = make_updater({options().config.updater, "1.0.0", target, true});
        ASSERT_TRUE(updater) << updater.error();
        auto r = (*updater)->download_and_install({version, std::nullopt, entry["url"], entry["signature"]}, {});
        ASSERT_FALSE(r) << version;
        EXPECT_EQ(r.error(), std::string("Version ") + version + " is not newer than the running version 1.0.0");
    }
    EXPECT_EQ(server.hits("/download/voxtrell"), 0u);
    expect_installation_untouched();
}

TEST_F(UpdateChannel, NothingOfferedMeansNoProgress) {
    serve_manifest(manifest("0.1.0", publish("0.1.0", "x")));
    test::RecordingApp app(options());
    auto r = app.call("install_update");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No update available");
    EXPECT_TRUE(app.events_named("update-progress").empty());
}

struct ProgressCase {
    const char* name;
    test::HttpRoute route;
    std::size_t size;
    std::vector<double> expected;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// Each event is the received part in percent: 8 bytes in pieces of 3 give 3/8, 6/8 and 8/8, which
// is 37.5, 75 and 100. Without a Content-Length there is no total, so three pieces of 1000 give
// three zeros.
const ProgressCase kProgress[] = {
    {"OneEventPerChunkEndingAt100", chunked(1000), 4000,
     {25, 50, 75, 100}},
    {"UnevenChunksUnrounded", chunked(3), 8,
     {37.5, 75, 100}},
    {"WithoutContentLengthEveryEventIsZero",
     chunked(1000, false), 3000,
     {0, 0, 0}},
};

class InstallProgress : public UpdateChannel, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(InstallProgress, ReportsReceivedShareOfThePackage) {
    const auto& c = GetParam();
    const std::string package(c.size, 'p');
    serve_manifest(manifest("2.0.0", publish("2.0.0", package, c.route)));
    test::RecordingApp app(options());
    auto r = app.call("install_update");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Compares the number of events too, which is why the route spaces its pieces: two that
    // arrived together could be reported as one.
    EXPECT_EQ(progress(app), c.expected);
    EXPECT_TRUE(app.restarted);
    EXPECT_EQ(test::read_file(target), package);
}

INSTANTIATE_TEST_SUITE_P(Download, InstallProgress, ::testing::ValuesIn(kProgress),
                         CaseName());

TEST_F(UpdateChannel, InstallReplacesTheProgramKeepingItsMode) {
    const std::string package = "#!/bin/sh\necho new\n";
    serve_manifest(manifest("1.1.0", publish("1.1.0", package)));
    test::RecordingApp app(options());
    ASSERT_TRUE(app.call("check_update").has_value());
    auto r = app.call("install_update");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, nullptr);
    EXPECT_TRUE(app.restarted);
    EXPECT_EQ(test::read_file(target), package);
    // The mode comes from the replaced program, not from the package.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
    // One entry: the staged file has become the program and none is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    auto requests = server.requests("/download/voxtrell");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["accept"], "application/octet-stream");
    // Servers see the same version that the update check compares.
    EXPECT_EQ(requests[0]["user-agent"], "Voxtrell/" + shipped_config().version);
    EXPECT_EQ(server.hits("/updates/latest.json"), 2u);  // the install asked again
}

// Where the package is an installer (Windows), it is kept beside the program once verified and run
// in place of a restart; the program stays for the installer to replace.
TEST_F(UpdateChannel, AnInstallerPackageIsKeptVerifiedAndRunInsteadOfARestart) {
    const std::string package = "an installer of 1.1.0";
    struct Case {
        const char* name;
        const test::SigningKey* signer;
        bool installed;
    };
    for (const Case& c :
         {Case{"signed by the release key", nullptr, true}, Case{"signed by a stranger", &keys().stranger, false}}) {
        SCOPED_TRACE(c.name);
        serve_manifest(manifest("1.1.0", publish("1.1.0", package, {}, c.signer)));
        AppOptions o = options();
        o.update_package_is_installer = true;
        test::RecordingApp app(o);
        auto r = app.call("install_update");
        EXPECT_FALSE(app.restarted);
        EXPECT_EQ(test::read_file(target), kOldProgram);
        if (!c.installed) {
            EXPECT_FALSE(r.has_value());
            EXPECT_FALSE(app.installer_run);
            expect_installation_untouched();
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, nullptr);
        ASSERT_TRUE(app.installer_run);
        EXPECT_EQ(app.installer_run->parent_path(), target.parent_path());
        EXPECT_TRUE(app.installer_run->filename().string().starts_with(".voxtrell.update-")) << *app.installer_run;
        EXPECT_EQ(test::read_file(*app.installer_run), package);
        // The folder must hold just the program again, or expect_installation_untouched() would
        // fail in the next round on this round's installer.
        fs::remove(*app.installer_run);
    }
}

struct PlaceCase {
    const char* name;
    const char* exe;  // relative to the test directory
    std::string error;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

// Three ways for the path to lead nowhere: its folder is missing, its folder is really the
// installed program's file, or the folder is there without such a program.
const PlaceCase kPlaces[] = {
    {"DirectoryMissing", "gone/voxtrell", "The installed program "},
    {"DirectoryIsAFile", "install/voxtrell/voxtrell", "The installed program "},
    {"ProgramMissing", "install/other", "The installed program "},
};

class InstallPlace : public UpdateChannel, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(InstallPlace, UnwritableInstallationFailsClearly) {
    serve_manifest(manifest("2.0.0", publish("2.0.0", "#!/bin/sh\n")));
    AppOptions o = options();
    o.exe = tmp / GetParam().exe;
    test::RecordingApp app(o);
    auto r = app.call("install_update");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(GetParam().error + (tmp / GetParam().exe).string())) << r.error();
    EXPECT_FALSE(app.restarted);
    EXPECT_EQ(server.hits("/download/voxtrell"), 0u);
    expect_installation_untouched();
}

INSTANTIATE_TEST_SUITE_P(Target, InstallPlace, ::testing::ValuesIn(kPlaces),
                         CaseName());

// What the release script publishes is what the updater installs.
TEST_F(UpdateChannel, ReleaseScriptOutputInstalls) {
    const fs::path package = tmp.write("release/voxtrell", "#!/bin/sh\necho 1.3.0\n");
    fs::permissions(package, fs::perms(0755));
    const fs::path manifest_file = tmp / "release/latest.json";
    // Runs the script itself, with notes as the last argument. publish() writes the trusted
    // comment through release_comment(); this one comes from the script, so the test also shows
    // that the two agree on its form.
    auto out = platform::run_capture(VOXTRELL_SOURCE_DIR "/scripts/sign-release.sh",
                                     {"-k", keys().release.secret_key().string(), "-o", manifest_file.string(),
                                      package.string(), "1.3.0", server.base_url() + "/download/voxtrell",
                                      "Better punctuation"});
    ASSERT_TRUE(out && out->exit_code == 0);
    server.route("/updates/latest.json", make_route([&](auto& r) { r.body = test::read_file(manifest_file); }));
    server.route("/download/voxtrell", make_route([&](auto& r) { r.body = test::read_file(package); }));

    test::RecordingApp app(options());
    auto offered = app.call("check_update");
    ASSERT_TRUE(offered.has_value()) << offered.error();
    EXPECT_EQ(offered->dump(), R"({"version":"1.3.0","notes":"Better punctuation"})");
    auto r = app.call("install_update");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(test::read_file(target), test::read_file(package));
}

// The whole road through the command-line front end: install, then the new program runs.
TEST_F(UpdateChannel, InvokeInstallsAndStartsTheNewProgram) {
    fs::copy_file("/bin/true", target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0755));
    const fs::path marker = tmp / "marker";
    // $# is the number of arguments, so "started 0" below shows that the new program was started
    // without the front end's own.
    const std::string package = "#!/bin/sh\necho \"started $#\" > '" + marker.string() + "'\n";
    serve_manifest(manifest("1.0.1", publish("1.0.1", package)));

    // A separate process, because a successful install ends in the new program; the recording app
    // just notes the restart.
    auto out = platform::run_capture(VOXTRELL_INVOKE, {"--update-endpoint", server.base_url() + "/updates/latest.json",
                                                       "--update-pubkey", keys().release.pubkey_setting(), "--exe",
                                                       target.string(), "install_update"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0) << out->out;
    // Progress lines only: a successful install never answers.
    EXPECT_EQ(out->out, "{\"event\":\"update-progress\",\"payload\":100.0}\n");
    // The restarted program shares our output pipe, so it has finished by now.
    EXPECT_EQ(test::read_file(marker), "started 0\n");
    EXPECT_EQ(test::read_file(target), package);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace vx
