#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.hpp"

namespace vx::test {

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // `rel` is UTF-8 with '/' between its parts; the path has the system's own separators.
    std::filesystem::path operator/(const std::string& rel) const;
    // Writes a file (creating parents) and returns its path.
    std::filesystem::path write(const std::string& rel, const std::string& content = "") const;
    std::filesystem::path write_sized(const std::string& rel, std::uintmax_t bytes) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace vx::test
