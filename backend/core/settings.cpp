#include "settings.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "json_util.hpp"
#include "platform/files.hpp"

namespace vx {

namespace {

// A few remembered choices take a few hundred bytes; anything near this is not ours.
constexpr std::uint64_t kMaxSettingsBytes = 1u << 20;
// Another process holds the lock only for one read-merge-write and its flush to the disk, which a
// busy disk can make slow; the window waits on it.
constexpr std::chrono::seconds kLockWait{10};

fs::path lock_path(const fs::path& file) { return fs::path(file) += ".lock"; }

// The stored object, or nullopt when the file is there but cannot be used: not a regular file, too
// large, unreadable, not JSON, nested deeper than anything is copied, or not an object.
std::optional<ojson> read_stored(const fs::path& file) {
    auto text = platform::read_regular_file(file, kMaxSettingsBytes);
    if (!text) {
        if (text.error().kind == platform::ReadRefusal::Kind::missing) return ojson::object();
        return std::nullopt;
    }
    auto parsed = parse_bounded<ojson>(*text);
    if (parsed.too_deep || !parsed.value.is_object()) return std::nullopt;
    return std::move(parsed.value);
}

// Held across a read-merge-write so that two processes saving at once both keep their members.
std::expected<platform::LockedFile, std::string> take_lock(const fs::path& file) {
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        auto lock = platform::LockedFile::open(lock_path(file));
        if (lock) return std::move(*lock);
        if (!lock.error().busy) return std::unexpected(lock.error().text);
        if (std::chrono::steady_clock::now() >= until)
            return std::unexpected(std::string("another program holds them"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Kept for the user to look at or mend; the next save starts afresh.
void set_aside(const fs::path& file) { (void)platform::rename_replace(file, fs::path(file) += ".bad"); }

}  // namespace

std::optional<fs::path> settings_path(const AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

std::expected<ojson, std::string> load_settings(AppHandle& app) {
    auto file = settings_path(app);
    if (!file) return ojson::object();
    if (auto stored = read_stored(*file)) return std::move(*stored);
    // Under the lock, so that a file another process has just saved whole is not the one moved;
    // without one to be had the bad file is still moved, as it would block every later start.
    [[maybe_unused]] auto lock = take_lock(*file);
    if (auto again = read_stored(*file)) return std::move(*again);
    set_aside(*file);
    return ojson::object();
}

std::expected<void, std::string> save_settings(AppHandle& app, json settings) {
    if (!settings.is_object()) return std::unexpected(std::string("Settings must be a JSON object"));
    auto file = settings_path(app);
    if (!file) return std::unexpected(std::string("Cannot save settings: no configuration directory"));
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected("Cannot save settings: " + ec.message());
    auto lock = take_lock(*file);
    if (!lock) return std::unexpected("Cannot save settings: " + lock.error());
    auto stored = read_stored(*file);
    if (!stored) {
        set_aside(*file);
        stored = ojson::object();
    }
    for (auto& [key, value] : settings.items())
        (*stored)[key] = ojson::parse(value.dump());
    auto written = platform::replace_file_durably(*file, stored->dump(2) + "\n");
    if (!written) return std::unexpected("Cannot save settings: " + written.error());
    return {};
}

}  // namespace vx
