#include "platform/install.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include <windows.h>

#include "platform/error_text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/win32_text.hpp"

namespace vx::platform {

namespace fs = std::filesystem;

std::string_view update_platform_key() { return "windows-x86_64"; }

// VoxtrellSetup-<version>.exe: it waits for this program to end, replaces it and starts the new one.
bool update_package_is_installer() { return true; }

// NSIS's silent mode, and the installer's own request to start the installed program when done.
std::vector<std::string> installer_arguments() { return {"/S", "/LAUNCH"}; }

namespace {

bool move_replacing(const fs::path& from, const fs::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace

void StagedReplacement::remove_stale(const fs::path& target, std::chrono::hours age) {
    std::error_code ec;
    fs::path real = fs::canonical(target, ec);
    if (ec) return;
    // Staged copies, and programs moved aside by an update while they still ran.
    const std::wstring base = L"." + real.filename().native();
    const std::wstring prefixes[] = {base + L".update-", base + L".old-"};
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(real.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::wstring name = it->path().filename().native();
        const bool ours = std::ranges::any_of(prefixes, [&](const std::wstring& prefix) {
            return name.size() == prefix.size() + 6 && name.starts_with(prefix);
        });
        if (!ours) continue;
        const DWORD attrs = ::GetFileAttributesW(it->path().c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        if (time_ec || now - written <= age) continue;
        ::DeleteFileW(it->path().c_str());  // a program still running stays, as it must
    }
}

std::expected<StagedReplacement, std::string> StagedReplacement::begin(const fs::path& target) {
    std::error_code ec;
    fs::path real = fs::canonical(target, ec);
    if (ec)
        return std::unexpected("The installed program " + path_to_utf8(target) + " cannot be found: " + ec.message());
    if (!fs::is_regular_file(real, ec))
        return std::unexpected("The installed program " + path_to_utf8(real) + " is not a regular file");
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path staged = real.parent_path() / (L"." + real.filename().native() + L".update-" + win32::random_name(6));
        UniqueFd fd(::_wopen(staged.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                             _S_IREAD | _S_IWRITE));
        if (fd) return StagedReplacement(std::move(real), std::move(staged), std::move(fd), 0);
        if (errno != EEXIST) break;
    }
    return std::unexpected("Cannot write to the installation directory " + path_to_utf8(real.parent_path()) + ": " +
                           error_text(errno));
}

std::expected<void, std::string> StagedReplacement::commit() {
    if (!fd_ || committed_) return std::unexpected(std::string("The update file is already closed"));
    auto fail = [this](const std::string& what, const std::string& why) {
        discard();
        return std::unexpected("Cannot install the update: " + what + ": " + why);
    };
    if (auto synced = fd_.sync(); !synced) return fail("flushing it to disk", error_text(synced.error()));
    if (auto closed = fd_.close(); !closed) return fail("closing it", error_text(closed.error()));
    // A running program cannot be overwritten or deleted, but it can be renamed: move it aside
    // first, then put the new file at its name.
    const fs::path aside = target_.parent_path() / (L"." + target_.filename().native() + L".old-" + win32::random_name(6));
    if (!move_replacing(target_, aside)) return fail("moving " + path_to_utf8(target_) + " aside", win32::last_error_text());
    if (!move_replacing(staged_, target_)) {
        const std::string why = win32::last_error_text();
        move_replacing(aside, target_);  // the installed program stays what it was
        return fail("replacing " + path_to_utf8(target_), why);
    }
    committed_ = true;
    // The old program may still be running (this very process): then it goes at the next restart
    // of the system, where that is allowed; a leftover is harmless.
    if (!::DeleteFileW(aside.c_str())) ::MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return {};
}

}  // namespace vx::platform
