/*
 * Turns text from the configured endpoints into an installed package, passing each stage only when
 * the one before succeeded. A manifest is fetched and parsed, its version is ordered against the
 * running one, and a newer release is downloaded into a staged file while its hash is computed.
 * The signature's comment is compared before the download and its hash after it, and only then
 * does the staged file take effect. Failures travel as text in std::expected up to the two
 * commands, which also report progress and finish with a restart or an installer run.
 */
#include "updates.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include "contract.hpp"
#include "json_util.hpp"
#include "platform/http.hpp"
#include "platform/install.hpp"
#include "platform/signature.hpp"

namespace vx {

namespace {

// Compares against the literal range, so the result doesn't depend on the locale and a negative
// char is simply not a digit. Empty text is refused, which is what makes "1..2" fail further up.
bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Numbers in versions carry no leading zeros ("0" itself excepted).
bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Keeps empty parts, so callers can reject them: "a..b" gives "a", "" and "b", and empty text
// gives one empty part. The views point into the caller's text and live no longer than it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Orders one pre-release identifier. Two numbers compare by value, a number ranks below a word,
// and two words compare byte by byte. So "9" < "10" because one digit is fewer than two, and "10"
// < "alpha". This relies on parse_semver() having refused leading zeros.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool na = is_digits(a), nb = is_digits(b);
    if (na && nb) {
        // Without leading zeros a longer number is the larger one; no overflow possible.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // With equal lengths, the order of the digits as text is also their numeric order.
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    // Build metadata goes first because it may itself contain '-'. In "1.0.0+a-b" the search for a
    // dash would otherwise find a pre-release that isn't there. The metadata is still checked
    // before it is dropped.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!is_identifier(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    // The first dash ends the core and later ones belong to the identifiers: "1.0.0-x-y.2" gives
    // the pre-release parts "x-y" and "2".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // A word such as "0a" may start with zero, but a purely numeric "01" may not. The
            // length comparison in compare_identifier() needs that.
            if (!is_identifier(id) || (is_digits(id) && !is_number(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto part = core[static_cast<std::size_t>(i)];
        if (!is_number(part)) return std::nullopt;
        // is_number() has left only digits, so what can still fail here is the range: a part above
        // the largest 64-bit value makes the version invalid instead of wrapping.
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    }
    return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A pre-release ranks below its release.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // The first differing identifier decides. If all the shared ones are equal, the longer list
    // ranks higher: 1.0.0-rc < 1.0.0-rc.1 < 1.0.0.
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    return a.pre.size() <=> b.pre.size();
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body, std::string_view current,
                                                                 std::string_view platform) {
    auto bad = [](std::string why) { return std::unexpected("The update manifest is not valid: " + why); };
    // The false turns exceptions off, so malformed text comes back as a discarded value and is
    // reported like the other faults.
    json m = json::parse(body, nullptr, false);
    if (m.is_discarded()) return bad("it is not JSON");
    if (!m.is_object()) return bad("it is not a JSON object");
    if (!m.contains("version") || !m["version"].is_string()) return bad("\"version\" is missing or not text");
    const std::string version = m["version"].get<std::string>();
    auto offered = parse_semver(version);
    if (!offered) return bad("\"" + version + "\" is not a semantic version");
    std::optional<std::string> notes;
    if (m.contains("notes") && !m["notes"].is_null()) {
        if (!m["notes"].is_string()) return bad("\"notes\" is not text");
        notes = m["notes"].get<std::string>();
    }
    // The date is checked for type only; nothing from it reaches the Release.
    if (m.contains("pub_date") && !m["pub_date"].is_null() && !m["pub_date"].is_string())
        return bad("\"pub_date\" is not text");
    if (!m.contains("platforms") || !m["platforms"].is_object()) return bad("\"platforms\" is missing or not an object");

    // The general fields are checked before the versions are compared, so a manifest broken there
    // is an error even when it offers nothing new. The platform's entry is checked only for a
    // newer version.
    auto running = parse_semver(current);
    if (!running) return std::unexpected("The program's own version \"" + std::string(current) + "\" is not valid");
    // An equal version counts as nothing to offer, as does an older one.
    if (!(*offered > *running)) return std::optional<Release>();
    const json& platforms = m["platforms"];
    auto entry = platforms.find(std::string(platform));
    if (entry == platforms.end()) return std::optional<Release>();
    if (!entry->is_object()) return bad("the entry for " + std::string(platform) + " is not an object");
    for (const char* key : {"url", "signature"})
        if (!entry->contains(key) || !(*entry)[key].is_string())
            return bad("the entry for " + std::string(platform) + " has no \"" + key + "\" text");
    return Release{version, notes, (*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>()};
}

// download_and_install() compares this text for exact equality with the signed comment, so a
// change in spacing or order makes existing signatures stop matching.
std::string release_comment(std::string_view version, std::string_view platform) {
    return "voxtrell " + std::string(version) + " " + std::string(platform);
}

namespace {

// 4 MiB, or 4,194,304 bytes.
constexpr std::size_t kManifestLimit = 4u << 20;

// Only `s` is lowered, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Plain http is only for a test channel on this machine.
bool is_loopback_http(std::string_view url) {
    if (!starts_with_nocase(url, "http://")) return false;
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Text before '@' is user information, not the host. Cutting at the first ':' below could
    // otherwise take a user name "localhost" for the host.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    // An IPv6 host contains colons, so it is cut after its bracket instead of at a port. With no
    // closing bracket, npos + 1 wraps to 0 and leaves an empty host, which is refused.
    if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool is_allowed_url(std::string_view url, bool allow_loopback_http) {
    return starts_with_nocase(url, "https://") || (allow_loopback_http && is_loopback_http(url));
}

// make_updater() has checked the endpoints and the key before one is built, so check() has at
// least one endpoint to try.
class HttpUpdater final : public Updater {
public:
    HttpUpdater(UpdaterSetup setup, platform::MinisignKey key) : setup_(std::move(setup)), key_(key) {}

    std::expected<std::optional<Release>, std::string> check() override {
        std::string last_error;
        // Endpoints are tried in order; the first that answers with a readable manifest decides.
        for (const auto& url : setup_.settings.endpoints) {
            auto body = fetch_manifest(url);
            if (!body) {
                last_error = body.error();
                continue;
            }
            auto release = read_manifest(*body, setup_.current_version, platform::update_platform_key());
            // "Nothing newer" is also an answer and ends the search. Only a failed fetch or an
            // unreadable manifest moves on, and if all fail the caller sees the last endpoint's
            // error.
            if (release) return release;
            last_error = release.error();
        }
        return std::unexpected(last_error);
    }

    std::expected<void, std::string> download_and_install(const Release& release,
                                                          const UpdateProgress& progress) override {
        if (!is_allowed_url(release.url, setup_.allow_loopback_http))
            return std::unexpected("The update package must be an https address: " + release.url);
        // The release comes from the caller, so its version is compared again here instead of
        // relying on check().
        auto offered = parse_semver(release.version);
        auto running = parse_semver(setup_.current_version);
        if (!offered || !running || !(*offered > *running))
            return std::unexpected("Version " + release.version + " is not newer than the running version " +
                                   setup_.current_version);
        auto sig = platform::read_signature(release.signature);
        if (!sig) return std::unexpected(sig.error());
        if (auto ok = platform::check_applicable(key_, *sig); !ok) return ok;
        // The signature must name this version and platform, or a validly signed older package
        // could be offered under a newer version. verify_prehashed() below authenticates the comment.
        if (sig->trusted_comment != release_comment(release.version, platform::update_platform_key()))
            return std::unexpected("Update signature does not match version " + release.version);

        auto staged = platform::StagedReplacement::begin(setup_.target);
        if (!staged) return std::unexpected(staged.error());
        // Each chunk is hashed as it is written, so the package need not be held in memory to be
        // verified.
        platform::Blake2b512 hasher;
        std::optional<std::uint64_t> total;
        std::optional<std::string> failure;  // set by our own handlers, reported as is

        platform::HttpRequest req;
        req.url = release.url;
        req.headers = {"Accept: application/octet-stream"};
        req.fail_on_error = false;
        limit(req);
        req.on_head = [&](const platform::HttpHead& head) -> std::optional<std::string> {
            if (head.status < 200 || head.status > 299)
                failure = "Download request failed with status: " + std::to_string(head.status);
            else total = platform::parse_content_length(head.header("content-length"));
            return failure;
        };
        req.on_data = [&](std::span<const char> chunk) -> std::optional<std::string> {
            hasher.update(chunk);
            // Progress is reported only for a chunk that was written. `total` stays empty when the
            // response gave no usable length.
            if (auto w = staged->write(chunk); !w) failure = w.error();
            else if (progress) progress(chunk.size(), total);
            return failure;
        };
        auto got = platform::http_get(req);
        if (!got) return std::unexpected(failure.value_or("Could not download the update: " + got.error().text));

        // Must come before keep() and commit(): until the hash is verified, the staged file is
        // neither run nor put in place of the target.
        if (auto ok = platform::verify_prehashed(key_, *sig, hasher.finish()); !ok) return ok;
        if (setup_.package_is_installer) {
            auto kept = staged->keep();
            if (!kept) return std::unexpected(kept.error());
            // install_update() reads this path through installer() to choose between running a
            // package and restarting.
            installer_ = std::move(*kept);
            return {};
        }
        return staged->commit();
    }

    std::optional<fs::path> installer() const override { return installer_; }

private:
    void limit(platform::HttpRequest& req) const {
        req.stall_timeout = setup_.stall_limit;
        // A stall limit shorter than the usual connect limit also shortens connecting.
        req.connect_timeout = std::min(platform::kConnectLimit, setup_.stall_limit);
    }

    std::expected<std::string, std::string> fetch_manifest(const std::string& url) {
        std::string body;
        bool too_large = false;
        platform::HttpRequest req;
        req.url = url;
        req.headers = {"Accept: application/json"};
        limit(req);
        req.on_data = [&](std::span<const char> piece) -> std::optional<std::string> {
            // Checked before appending, so `body` never grows past the limit, whatever length the
            // server announces.
            if (body.size() + piece.size() > kManifestLimit) {
                too_large = true;
                return "too large";
            }
            body.append(piece.data(), piece.size());
            return std::nullopt;
        };
        auto got = platform::http_get(req);
        // Looked at before `got`, so the caller reads the real reason and not a general transfer
        // error.
        if (too_large) return std::unexpected(std::string("The update manifest is not valid: it is too large"));
        if (!got) return std::unexpected("Could not fetch the update manifest: " + got.error().text);
        return body;
    }

    UpdaterSetup setup_;
    platform::MinisignKey key_;
    std::optional<fs::path> installer_;
};

ojson update_info(const Release& r) {
    ojson info = ojson::object();
    info["version"] = r.version;
    info["notes"] = r.notes ? ojson(*r.notes) : ojson(nullptr);
    return info;
}

}  // namespace

std::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterSetup setup) {
    if (setup.settings.endpoints.empty()) return std::unexpected(std::string("No update endpoint is configured"));
    // One unacceptable endpoint refuses the whole configuration, even if others would work.
    for (const auto& url : setup.settings.endpoints)
        if (!is_allowed_url(url, setup.allow_loopback_http))
            return std::unexpected("The update endpoint must be an https address: " + url);
    auto key = platform::read_public_key(setup.settings.pubkey);
    if (!key) return std::unexpected(key.error());
    return std::make_unique<HttpUpdater>(std::move(setup), *key);
}

std::expected<ojson, std::string> check_update(AppHandle& app) {
    auto updater = app.updater();
    if (!updater) return std::unexpected(updater.error());
    auto release = (*updater)->check();
    if (!release) return std::unexpected(release.error());
    // The outer result holds the error and the inner optional says whether there is a release.
    if (!*release) return ojson(nullptr);
    return update_info(**release);
}

std::expected<ojson, std::string> install_update(AppHandle& app) {
    auto updater = app.updater();
    if (!updater) return std::unexpected(updater.error());
    auto release = (*updater)->check();  // an earlier check is not reused
    if (!release) return std::unexpected(release.error());
    if (!*release) return std::unexpected(std::string("No update available"));

    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto installed = (*updater)->download_and_install(
        **release, [received, &app](std::uint64_t chunk, std::optional<std::uint64_t> total) {
            // fetch_add() returns the sum before this chunk, so the chunk is added again to get
            // the current one. With 25 of 200 bytes received, the event carries 12.5; with an
            // unknown or zero total it stays at 0.
            const std::uint64_t count = received->fetch_add(chunk) + chunk;
            const double percent =
                total && *total > 0 ? static_cast<double>(count) / static_cast<double>(*total) * 100.0 : 0.0;
            app.emit(contract::kEventUpdateProgress, float_json(static_cast<float>(percent)));
        });
    if (!installed) return std::unexpected(installed.error());
    if (auto installer = (*updater)->installer()) app.run_installer(*installer);
    else app.restart();
    return ojson(nullptr);
}

}  // namespace vx
