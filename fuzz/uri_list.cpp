// Text dropped on the window as a text/uri-list: anything may arrive from another program.
// Only local paths come out, one per file: URI at most.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/gtk/file_drop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view list(reinterpret_cast<const char*>(data), size);
    // A scheme is read without regard to case ("FILE:" is "file:").
    std::string lower(list);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t file_uris = 0;
    for (std::size_t at = 0; (at = lower.find("file:", at)) != std::string::npos; ++at)
        ++file_uris;
    auto paths = vx::shell::paths_from_uri_list(list);
    if (paths.size() > file_uris) std::abort();
    for (const auto& path : paths)
        if (path.empty() || path.front() != '/') std::abort();
    return 0;
}
