/*
 * Carries a staged file from its first written byte to being either kept or deleted, and hands
 * over to another program. write() can be called repeatedly while the descriptor is open; keep()
 * ends that phase and discards the file if it fails. The committed_ flag tells the destructor
 * whether the file is still its to delete. Both ways of starting a program end in start_and_end(),
 * which never returns.
 */
#include "platform/install.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

// The parts of a staged replacement that are the same on every system.
namespace vx::platform {

// The source is marked committed, so its destructor cannot delete the file that now belongs to the
// new object.
StagedReplacement::StagedReplacement(StagedReplacement&& o) noexcept
    : target_(std::move(o.target_)),
      staged_(std::move(o.staged_)),
      fd_(std::move(o.fd_)),
      mode_(o.mode_),
      committed_(std::exchange(o.committed_, true)) {}

StagedReplacement::~StagedReplacement() { discard(); }

void StagedReplacement::discard() {
    fd_.reset();
    if (!committed_ && !staged_.empty()) {
        std::error_code ignored;  // a file that cannot be removed stays under its temporary name only
        std::filesystem::remove(staged_, ignored);
    }
    // Makes a second call harmless, such as the destructor's after a failed keep().
    committed_ = true;
}

std::expected<void, std::string> StagedReplacement::write(std::span<const char> data) {
    if (!fd_) return std::unexpected(std::string("The update file is already closed"));
    if (auto written = fd_.write_all(data); !written)
        return std::unexpected("Cannot write the update: " + error_text(written.error()));
    return {};
}

std::expected<std::filesystem::path, std::string> StagedReplacement::keep() {
    if (!fd_ || committed_) return std::unexpected(std::string("The update file is already closed"));
    auto fail = [this](const std::string& what, int error) {
        discard();
        return std::unexpected("Cannot keep the installer: " + what + ": " + error_text(error));
    };
    if (auto synced = fd_.sync(); !synced) return fail("flushing it to disk", synced.error());
    if (auto closed = fd_.close(); !closed) return fail("closing it", closed.error());
    // Set only once the close succeeded; from here the destructor leaves the file for the
    // installer start.
    committed_ = true;
    return staged_;
}

namespace {

[[noreturn]] void start_and_end(const std::filesystem::path& program, std::vector<std::string> args) {
    kill_all_children();
    // _Exit() does not promise to flush stdio buffers, so pending output is written here.
    std::fflush(nullptr);
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.detached = true;
    if (auto started = spawn(spec); !started) {
        std::fprintf(stderr, "could not start %s: %s\n", path_to_utf8(program).c_str(), started.error().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::_Exit(0);
}

}  // namespace

void restart_into(const std::filesystem::path& program) { start_and_end(program, {}); }

void run_installer(const std::filesystem::path& installer) { start_and_end(installer, installer_arguments()); }

}  // namespace vx::platform
