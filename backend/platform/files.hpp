#pragma once
// File operations whose failures must surface as the system's own error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
    OutputFile(OutputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();

    std::expected<void, std::string> write_all(std::span<const char> data);
    // Flushes to the device and closes; the file is durable once this succeeds.
    std::expected<void, std::string> sync_and_close();

private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Renames, replacing an existing target.
std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vx::platform
