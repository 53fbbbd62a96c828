#include "support/system.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
std::string file_in_place_of_folder_text() { return std::strerror(ENOTDIR); }
std::string why_not_here() { return "the call failed"; }

}  // namespace vx::test
