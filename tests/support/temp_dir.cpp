/*
 * Claims a new folder below the system's temporary directory, fills it with files on request and
 * removes it with all its contents at the end. The writing methods build their paths through
 * operator/, so names are converted in one place.
 */
#include "support/temp_dir.hpp"

#include <random>
#include <sstream>
#include <stdexcept>

namespace vx::test {

TempDir::TempDir() {
    // Seeded once per thread; later objects in the thread draw on from the same sequence and so
    // get other names.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "vxtest-";
        for (int i = 0; i < 8; ++i) name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36]);
        // create_directory is false for a name that is taken: another try gets another name.
        if (std::filesystem::create_directory(base / name)) {
            path_ = base / name;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
    // Errors go into ec because a destructor must not throw.
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::operator/(const std::string& rel) const {
    return path_ / platform::path_from_utf8(rel).make_preferred();
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
    auto p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary: it closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::filesystem::path TempDir::write_sized(const std::string& rel, std::uintmax_t bytes) const {
    auto p = write(rel);
    // Growing the empty file fills it with zeros without writing them from here.
    std::filesystem::resize_file(p, bytes);
    return p;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vx::test
