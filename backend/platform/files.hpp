#pragma once
// File operations whose failures must surface as the system's own error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vx::platform {

struct ListedEntry {
    std::string name;         // raw bytes of the file name
    std::uint64_t size = 0;   // as the listing reports it; links are not followed
};
// The directory's own entries in the order the file system gives them, only those whose raw name
// `wanted` accepts (the others cost no metadata read); entries whose metadata cannot be read are
// left out. nullopt when the directory cannot be listed.
std::optional<std::vector<ListedEntry>> list_directory(const std::filesystem::path& dir,
                                                       const std::function<bool(std::string_view)>& wanted);

// A file opened for writing, created when absent and truncated when present.
class OutputFile {
public:
    static std::expected<OutputFile, std::string> create(const std::filesystem::path& p);
    std::expected<void, std::string> write_all(std::span<const char> data);
    // Flushes to the device and closes; the file is durable once this succeeds.
    std::expected<void, std::string> sync_and_close();

private:
    friend class StagedFile;
    explicit OutputFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Who may read a file that is new at its name; one that replaces a regular file keeps its
// permissions.
enum class NewFileAccess {
    owner,   // the user's own data: settings, history
    shared,  // as other programs make files (a transcript beside shared media)
};

// New content for `target`, written whole under a temporary name beside it and flushed to the
// device before anything under the target's name changes. The temporary is created afresh, so
// nothing already there (a link to a file elsewhere, another's file) is ever written through.
// commit() renames it over the target: a link there is replaced, not followed. Dropped before
// commit(), the temporary is removed.
class StagedFile {
public:
    static std::expected<StagedFile, std::string> write(const std::filesystem::path& target, std::string_view data,
                                                        NewFileAccess access);
    StagedFile(StagedFile&& o) noexcept : temp_(std::move(o.temp_)), target_(std::move(o.target_)) { o.temp_.clear(); }
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();
    std::expected<void, std::string> commit();

private:
    // Writes and flushes the opened temporary.
    static std::expected<StagedFile, std::string> fill(std::filesystem::path temp, const std::filesystem::path& target,
                                                       UniqueFd fd, std::string_view data);
    StagedFile(std::filesystem::path temp, std::filesystem::path target)
        : temp_(std::move(temp)), target_(std::move(target)) {}
    std::filesystem::path temp_;  // empty once committed
    std::filesystem::path target_;
};

// What tells two paths to one directory apart from two directories (device and inode here).
struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    auto operator<=>(const DirectoryIdentity&) const = default;
};
// Of the directory a path leads to, links followed; nullopt when it is none or cannot be read.
std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& dir);

// Whether a new file can be created in `dir`, found by creating one and removing it again: the
// permission bits alone say nothing about read-only mounts, and nothing for root.
std::expected<void, std::string> probe_writable(const std::filesystem::path& dir);

// Replaces `target` with `data` so that a crash at any moment leaves either the old file or the
// new one whole: a temporary file beside it, written, flushed to the device, renamed over it.
std::expected<void, std::string> replace_file_durably(const std::filesystem::path& target, std::string_view data);

// A file held open under an exclusive lock that every other opener sees at once: created when
// absent, never truncated by opening, so a second writer is refused instead of sharing it.
class LockedFile {
public:
    struct OpenError {
        bool busy = false;  // another holder has it
        std::string text;   // the system's description otherwise
    };
    static std::expected<LockedFile, OpenError> open(const std::filesystem::path& p);
    LockedFile(LockedFile&&) noexcept = default;
    LockedFile& operator=(LockedFile&&) = delete;
    LockedFile(const LockedFile&) = delete;
    ~LockedFile() = default;  // closing releases the lock

    std::expected<std::uint64_t, std::string> size() const;
    // Empties the file; writing goes on from its start.
    std::expected<void, std::string> truncate();
    // Writing goes on from the current end.
    std::expected<void, std::string> seek_end();
    std::expected<void, std::string> write_all(std::span<const char> data);
    // Reads up to `into.size()` bytes at `offset`; fewer only at the end of the file.
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<char> into) const;
    std::expected<void, std::string> sync();

private:
    explicit LockedFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Why a file was not read by read_regular_file.
struct ReadRefusal {
    enum class Kind { missing, not_regular, too_large, failed } kind = Kind::failed;
    std::string text;  // the system's description for `failed`, else what was found
};
// The whole content of a regular file of at most `limit` bytes, links followed. Anything else (a
// named pipe, a device, a folder) is refused without reading from it, so that nothing outside can
// block the reader or flood its memory.
std::expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& p, std::uint64_t limit);

// Removes a file (never a directory).
std::expected<void, std::string> remove_file(const std::filesystem::path& p);

// Renames, replacing an existing target.
std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vx::platform
