#include "support/system.hpp"

#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include "platform/win32_text.hpp"

namespace vx::test {

const bool kWindows = true;

bool make_fifo(const std::filesystem::path&) { return false; }
bool permission_bits_stop_reading() { return false; }
bool make_pipe(int (&fds)[2]) { return ::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0; }
bool descriptor_is_open(int fd) { return ::_get_osfhandle(fd) != -1; }
bool send_interrupt(int) { return false; }
bool fits_on_a_command_line(const std::vector<std::string>& args) {
    // Room for the program's path; each argument may be quoted and is set off by a blank.
    std::size_t length = 260;
    for (const auto& a : args) length += a.size() + 3;
    return length < 32767;
}
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    if (std::filesystem::is_directory(target, ec)) std::filesystem::create_directory_symlink(target, link, ec);
    else std::filesystem::create_symlink(target, link, ec);
    return !ec;
}
void set_env_not_text(const char* name) {
    const std::wstring wname = platform::win32::widen(name);
    const std::wstring lone_surrogate = {L'C', L':', L'\\', static_cast<wchar_t>(0xD800)};
    ::_wputenv_s(wname.c_str(), lone_surrogate.c_str());
    ::SetEnvironmentVariableW(wname.c_str(), lone_surrogate.c_str());
}
std::filesystem::path file_name_not_text(const std::string& before, const std::string& after) {
    return std::filesystem::path(platform::win32::widen(before) + static_cast<wchar_t>(0xD800) +
                                 platform::win32::widen(after));
}
std::optional<platform::ProcessSpec> with_file_size_limit(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          std::optional<int> blocks) {
    if (blocks) return std::nullopt;
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.null_stdin = true;
    spec.discard_stderr = true;
    return spec;
}
std::filesystem::path config_root_fallback(const std::filesystem::path&) {
    PWSTR raw = nullptr;
    std::filesystem::path root;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw)) && raw) root = raw;
    ::CoTaskMemFree(raw);
    return root;
}
bool installed_program_search_works() {
    // Asked for a program every Windows has, in the system folder named directly (DIR:PATTERN), so
    // that the caller's PATH does not matter.
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    auto found = platform::run_capture("where", {platform::win32::narrow(std::wstring(dir, n)) + ":cmd.exe"},
                                       std::chrono::seconds(60));
    return found && found->exit_code == 0 && found->out.find("cmd.exe") != std::string::npos;
}
std::string missing_program_text() { return platform::win32::error_text(ERROR_FILE_NOT_FOUND); }
std::string engine_program_text() { return "whisper-cli.exe"; }
std::string file_in_place_of_folder_text() { return platform::win32::error_text(ERROR_PATH_NOT_FOUND); }
bool make_socket_file(const std::filesystem::path&) { return false; }
std::optional<std::filesystem::path> device_file() { return std::nullopt; }
bool shell_scripts_run() { return false; }
bool stop_asks_first() { return false; }
bool process_gone(int pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;
    const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}
bool process_held(int pid) {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    bool any = false, all_held = true;
    for (BOOL more = ::Thread32First(snap, &t); more; more = ::Thread32Next(snap, &t)) {
        if (t.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
        HANDLE th = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID);
        if (!th) continue;
        // The count before this suspension tells whether it was held; then it is as it was.
        const DWORD before = ::SuspendThread(th);
        if (before != static_cast<DWORD>(-1)) {
            ::ResumeThread(th);
            any = true;
            all_held = all_held && before > 0;
        }
        ::CloseHandle(th);
    }
    ::CloseHandle(snap);
    return any && all_held;
}
void kill_at_once(int pid) {
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(h, 1);
        ::CloseHandle(h);
    }
}
int physical_cores() {
    DWORD size = 0;
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size);
    std::vector<char> buf(size);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
    if (size == 0 || !::GetLogicalProcessorInformationEx(RelationProcessorCore, info, &size)) return 0;
    int cores = 0;
    for (DWORD at = 0; at < size; ++cores) at += reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + at)->Size;
    return cores;
}

ReadOnlyFolder::ReadOnlyFolder(const std::filesystem::path& dir) : dir_(dir) {}
ReadOnlyFolder::~ReadOnlyFolder() = default;
SmallDisk::SmallDisk(const std::filesystem::path& dir) : dir_(dir) {}
SmallDisk::~SmallDisk() = default;
void SmallDisk::fill() const {}

std::string why_not_here() {
    return "Windows has no FIFOs or Unix sockets in its file system, Wine's C runtime takes NUL for a missing "
           "file, folder permissions are not POSIX bits (and Wine enforces no access lists), Ctrl-C reaches only "
           "processes that share the sender's console, a command line holds at most 32767 characters, symbolic "
           "links need a privilege (and Wine makes none), Wine's `where` finds nothing, no process has a limit "
           "on the size of the files it writes, no file system can be mounted, and a shell script is no program (the "
           "Unix process Wine starts "
           "for one cannot be waited for)";
}

}  // namespace vx::test
