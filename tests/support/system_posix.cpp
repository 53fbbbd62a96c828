#include "support/system.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <set>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vx::test {

const bool kWindows = false;

bool make_fifo(const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }
bool permission_bits_stop_reading() { return ::geteuid() != 0; }
bool make_pipe(int (&fds)[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }
bool descriptor_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool send_interrupt(int pid) { return ::kill(pid, SIGINT) == 0; }
bool fits_on_a_command_line(const std::vector<std::string>& args) {
    const std::size_t longest_argument = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));  // with its NUL
    for (const auto& a : args)
        if (a.size() >= longest_argument) return false;
    return true;
}
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}
void set_env_not_text(const char* name) { ::setenv(name, "/opt/\xff\xfe", 1); }
std::filesystem::path file_name_not_text(const std::string& before, const std::string& after) {
    return before + "\xff" + after;
}
std::optional<platform::ProcessSpec> with_file_size_limit(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          std::optional<int> blocks) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "ulimit -f " + (blocks ? std::to_string(*blocks) : "unlimited") + "; exec \"$0\" \"$@\"",
                 program.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.null_stdin = true;
    spec.discard_stderr = true;
    return spec;
}
std::filesystem::path config_root_fallback(const std::filesystem::path& home) { return home / ".config"; }
bool installed_program_search_works() { return true; }
std::string missing_program_text() { return std::strerror(ENOENT); }
std::string engine_program_text() { return "whisper-cli"; }
std::string file_in_place_of_folder_text() { return std::strerror(ENOTDIR); }
bool make_socket_file(const std::filesystem::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}
std::optional<std::filesystem::path> device_file() { return "/dev/zero"; }
bool shell_scripts_run() { return true; }
bool stop_asks_first() { return true; }
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
bool process_held(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The state follows the name, which may itself hold parentheses.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't');
}
void kill_at_once(int pid) { ::kill(-pid, SIGKILL); }
int physical_cores() {
    std::set<std::pair<std::string, std::string>> cores;
    std::ifstream info("/proc/cpuinfo");
    std::string package = "0";
    for (std::string line; std::getline(info, line);) {
        auto value = [&] { return line.substr(line.find(':') + 2); };
        if (line.starts_with("physical id")) package = value();
        if (line.starts_with("core id")) cores.emplace(package, value());
    }
    return static_cast<int>(cores.size());
}

ReadOnlyFolder::ReadOnlyFolder(const std::filesystem::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        chmodded_ = true;
        return;
    }
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted_ = true;
    // A bind mount does not take the read-only flag when it is first made, hence this second call.
    // If it fails, ok() is false but mounted_ stays set, so the destructor still detaches the
    // mount.
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return;
    read_only_ = true;
}
ReadOnlyFolder::~ReadOnlyFolder() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (chmodded_) std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
}

SmallDisk::SmallDisk(const std::filesystem::path& dir) : dir_(dir) {
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
}
SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}
void SmallDisk::fill() const {
    // The filler stays in place after the close and holds the space until the mount goes.
    const int fd = ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Big writes first, then single bytes for the last partial block.
    const std::string block(4096, 'x');
    for (std::size_t size : {block.size(), std::size_t{1}})
        while (::write(fd, block.data(), size) > 0) {
        }
    ::close(fd);
}

std::string why_not_here() { return "the call failed (mount refused, or no such file here)"; }

}  // namespace vx::test
