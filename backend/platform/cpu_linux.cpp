/*
 * Counts physical cores by walking the CPU folders in sysfs and collecting distinct package and
 * core pairs: eight logical CPUs running two to a core leave four pairs.
 */
#include "platform/cpu.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace vx::platform {

std::optional<std::size_t> physical_core_count() {
    namespace fs = std::filesystem;
    // Every online logical CPU names its package and core; hyper-threads share both.
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (fs::directory_iterator it("/sys/devices/system/cpu", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Lets through "cpu12" but not "cpu" or "cpufreq", which sit in the same folder.
        if (!name.starts_with("cpu") || name.size() == 3 || name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        std::ifstream package(it->path() / "topology/physical_package_id"), core(it->path() / "topology/core_id");
        std::string p, c;
        if (package >> p && core >> c) cores.emplace(p, c);
    }
    // An unreadable folder ends up here too.
    if (cores.empty()) return std::nullopt;
    return cores.size();
}

}  // namespace vx::platform
