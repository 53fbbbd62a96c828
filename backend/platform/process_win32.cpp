#include "platform/process.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <thread>
#include <utility>

#include <windows.h>
#include <shellapi.h>

#include "platform/handle.hpp"
#include "platform/paths.hpp"
#include "platform/pipe.hpp"
#include "platform/win32_text.hpp"

namespace vx::platform {

namespace fs = std::filesystem;

namespace {
void close_handle(HANDLE h) noexcept { ::CloseHandle(h); }
}  // namespace

// A handle owned here, closed when dropped; INVALID_HANDLE_VALUE (what CreateFileW fails with)
// is taken as none.
class OwnedHandle : public UniqueValue<HANDLE, close_handle, HANDLE{}> {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) noexcept : UniqueValue(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
};

// A console program without a console of its own has no polite way to be asked to end: a stop
// ends it at once, and the grace does not apply.
struct ChildState {
    OwnedHandle process;
};

void StopHandle::stop(std::chrono::milliseconds) const {
    if (state_ && state_->process) ::TerminateProcess(state_->process.get(), 1);
}

namespace {
// ntdll's suspension of every thread of a process; Windows documents no other whole-process form.
using ProcessCall = LONG(NTAPI*)(HANDLE);
ProcessCall ntdll_call(const char* name) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<ProcessCall>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name))) : nullptr;
}
}  // namespace

void StopHandle::hold() const {
    static const ProcessCall suspend = ntdll_call("NtSuspendProcess");
    if (state_ && state_->process && suspend) suspend(state_->process.get());
}

void StopHandle::release() const {
    static const ProcessCall resume = ntdll_call("NtResumeProcess");
    if (state_ && state_->process && resume) resume(state_->process.get());
}

StopHandle Process::stop_handle() const {
    StopHandle h;
    h.state_ = state_;
    return h;
}

namespace {

// The command-line form of one argument, as CommandLineToArgvW and the C runtime read it back:
// quoted when it holds blanks or quotes or is empty; backslashes doubled only before a quote.
std::wstring quote_windows_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
    out.push_back(L'"');
    return out;
}

// CreateProcessW's limit, with the terminating NUL.
constexpr std::size_t kLongestCommandLine = 32767;

// Children are put into one job that ends them all when this process ends, however it ends.
HANDLE children_job() {
    static HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (j) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
        }
        return j;
    }();
    return job;
}

// Inheritable handles are handed to every child created meanwhile: spawns take turns.
std::mutex g_spawn_mutex;

// A handle the child may inherit, duplicated from one of ours; null when there is none.
OwnedHandle inheritable_copy(HANDLE source) {
    if (!source || source == INVALID_HANDLE_VALUE) return {};
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return {};
    return OwnedHandle(dup);
}

OwnedHandle open_null_device(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return OwnedHandle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &sa, OPEN_EXISTING, 0, nullptr));
}

// A pipe whose write end the child inherits; the read end becomes a C runtime descriptor.
bool make_output_pipe(OwnedHandle& child_end, UniqueFd& parent_end) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &sa, 0)) return false;
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    child_end = OwnedHandle(write);
    const int parent_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY);
    parent_end.reset(parent_fd);
    if (parent_fd < 0) {
        ::CloseHandle(read);
        return false;
    }
    return true;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The inherited environment with the overrides on top; names compare without case, as Windows does.
std::wstring environment_block(const std::map<std::string, std::string>& overrides) {
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [k, v] : overrides) wide.emplace_back(win32::widen(k), win32::widen(v));
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            std::wstring_view entry(e);
            // Entries such as "=C:=C:\\dir" start with '=': their name runs to the second '='.
            auto eq = entry.find(L'=', 1);
            std::wstring_view name = entry.substr(0, eq);
            bool replaced = std::ranges::any_of(wide, [&](const auto& kv) { return same_name(kv.first, name); });
            if (!replaced) block.append(entry).push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : wide) block.append(k).append(L"=").append(v).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

std::optional<fs::path> find_on_path(const std::string& name) {
    auto path = get_env("PATH");
    if (!path) return std::nullopt;
    const fs::path file = path_from_utf8(name);
    std::vector<fs::path> names{file};
    if (!file.has_extension()) names.push_back(path_from_utf8(name + ".exe"));
    std::size_t start = 0;
    while (start <= path->size()) {
        std::size_t end = path->find(';', start);
        if (end == std::string::npos) end = path->size();
        std::string dir = path->substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        for (const auto& n : names) {
            fs::path candidate = path_from_utf8(dir) / n;
            DWORD attrs = ::GetFileAttributesW(candidate.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> installed_program_candidates(const std::string& name) {
    std::vector<fs::path> out;
    if (auto where = run_capture("where", {name}); where && where->exit_code == 0) {
        std::string line = where->out.substr(0, where->out.find('\n'));
        auto b = line.find_first_not_of(" \t\r");
        auto e = line.find_last_not_of(" \t\r");
        if (b != std::string::npos) {
            line = line.substr(b, e - b + 1);
            // `where` writes in the console's code page when that is not UTF-8.
            std::string utf8;
            const bool is_utf8 = win32::narrow_strict(win32::widen(line), utf8) && utf8 == line &&
                                 win32::widen(line).find(L'\uFFFD') == std::wstring::npos;
            if (is_utf8) out.push_back(path_from_utf8(line));
            else {
                const int n = ::MultiByteToWideChar(CP_OEMCP, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
                std::wstring w(static_cast<std::size_t>(n), L'\0');
                ::MultiByteToWideChar(CP_OEMCP, 0, line.data(), static_cast<int>(line.size()), w.data(), n);
                out.push_back(fs::path(w));
            }
        }
    }
    if (auto local = get_env("LOCALAPPDATA"))
        out.push_back(path_from_utf8(*local) / L"Microsoft" / L"WinGet" / L"Links" / program_file_name(name));
    return out;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

namespace {
HANDLE stop_requests() {
    static HANDLE sem = ::CreateSemaphoreW(nullptr, 0, 1024, nullptr);
    return sem;
}
BOOL WINAPI on_console_control(DWORD) {
    ::ReleaseSemaphore(stop_requests(), 1, nullptr);
    return TRUE;  // handled: the watcher decides how the program ends
}
}  // namespace

void take_stop_requests() {
    stop_requests();
    ::SetConsoleCtrlHandler(&on_console_control, TRUE);
}

// A console has no job control to take part in.
bool take_job_control() { return false; }
JobSignal wait_for_job_signal() {
    for (;;)
        ::Sleep(INFINITE);
}
void stop_self() {}

void wait_for_stop_request() { ::WaitForSingleObject(stop_requests(), INFINITE); }

std::optional<std::size_t> stderr_terminal_columns() {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return std::nullopt;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(h, &info) && info.srWindow.Right > info.srWindow.Left)
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}

void prepare_standard_streams() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void Process::finish() noexcept {
    out_.reset();
    err_.reset();
    if (state_ && !waited_) wait();
}

std::optional<int> Process::wait() {
    if (!state_ || waited_) return std::nullopt;
    waited_ = true;
    if (::WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(state_->process.get(), &code)) return std::nullopt;
    return static_cast<int>(code);
}

std::expected<Process, std::string> spawn(const ProcessSpec& spec) {
    const std::wstring program = spec.program.native();
    if (program.empty()) return std::unexpected(win32::error_text(ERROR_FILE_NOT_FOUND));
    // A bare name is left to the system's own search (application directory, system folders, PATH,
    // ".exe" added); a path is started as it is.
    const bool bare = spec.program.parent_path().empty() && !spec.program.has_root_name();
    std::wstring command_line = quote_windows_argument(program);
    for (const auto& a : spec.args) command_line.append(L" ").append(quote_windows_argument(win32::widen(a)));
    // Windows refuses a longer one (Wine would pass it on), so every system gives the same answer.
    if (command_line.size() >= kLongestCommandLine) return std::unexpected(win32::error_text(ERROR_FILENAME_EXCED_RANGE));
    std::wstring env;
    if (!spec.env_overrides.empty()) env = environment_block(spec.env_overrides);

    std::lock_guard lock(g_spawn_mutex);
    Process p;
    OwnedHandle in, out, err;
    if (spec.null_stdin) in = open_null_device(false);
    else in = inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE));
    if (spec.capture_stdout) {
        if (!make_output_pipe(out, p.out_)) return std::unexpected(win32::last_error_text());
    } else {
        out = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
    }
    if (spec.merge_stderr && spec.capture_stdout) {
        err = inheritable_copy(out.get());  // one pipe: the two streams keep their order
    } else if (spec.capture_stderr) {
        if (!make_output_pipe(err, p.err_)) return std::unexpected(win32::last_error_text());
    } else if (spec.discard_stderr) {
        err = open_null_device(true);
    } else {
        err = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.get();
    si.StartupInfo.hStdError = err.get();
    // Only these three handles reach the child, whatever else is inheritable at the moment.
    std::vector<HANDLE> inherit;
    for (HANDLE h : {in.get(), out.get(), err.get()})
        if (h && std::ranges::find(inherit, h) == inherit.end()) inherit.push_back(h);
    std::vector<char> attr_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
    if (!inherit.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attr_storage.resize(size);
        attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
        if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
            !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                         inherit.size() * sizeof(HANDLE), nullptr, nullptr))
            attrs = nullptr;
    }
    si.lpAttributeList = attrs;

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (spec.no_console_window) flags |= CREATE_NO_WINDOW;
    if (spec.detached) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(bare ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                               env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi);
    if (!ok && spec.detached && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // Inside a job that forbids breaking away: start it there all the same.
        flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
        ok = ::CreateProcessW(bare ? nullptr : program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                              env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi);
    }
    const DWORD create_error = ok ? 0 : ::GetLastError();
    if (attrs) ::DeleteProcThreadAttributeList(attrs);
    if (!ok) return std::unexpected(win32::error_text(create_error));
    if (!spec.detached) {
        if (HANDLE job = children_job()) ::AssignProcessToJobObject(job, pi.hProcess);
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    p.pid_ = static_cast<int>(pi.dwProcessId);
    if (spec.detached) {
        ::CloseHandle(pi.hProcess);
        p.waited_ = true;
    } else {
        p.state_ = std::make_shared<ChildState>();
        p.state_->process.reset(pi.hProcess);
    }
    return p;
}

std::optional<Captured> run_capture(const fs::path& program, const std::vector<std::string>& args,
                                    std::optional<std::chrono::milliseconds> limit) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.capture_stdout = true;
    spec.discard_stderr = true;
    spec.null_stdin = true;
    spec.no_console_window = true;
    auto p = spawn(spec);
    if (!p) return std::nullopt;
    // Read on a thread of its own, so that the limit holds even when the output never ends (a
    // grandchild may keep the pipe open); past the limit the reader is left to finish alone.
    struct Reading {
        std::mutex m;
        std::condition_variable cv;
        std::string out;
        bool done = false;
    };
    auto reading = std::make_shared<Reading>();
    std::thread([reading, pipe = PipeReader(p->take_stdout())] {
        std::string out = pipe.read_to_end();
        std::lock_guard lock(reading->m);
        reading->out = std::move(out);
        reading->done = true;
        reading->cv.notify_all();
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    std::unique_lock lock(reading->m);
    if (limit) reading->cv.wait_until(lock, deadline, [&] { return reading->done; });
    else reading->cv.wait(lock, [&] { return reading->done; });
    const bool read_all = reading->done;
    std::string out = reading->out;
    lock.unlock();
    bool expired = !read_all;
    if (!expired && limit) {
        // Output closed, but the program may linger: it is not waited for past the limit either.
        if (OwnedHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(p->pid()))); h) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            expired = ::WaitForSingleObject(h.get(), static_cast<DWORD>(std::max<long long>(left.count(), 0))) ==
                      WAIT_TIMEOUT;
        }
    }
    if (expired) p->stop_handle().stop(std::chrono::milliseconds(0));
    auto code = p->wait();
    if (!code || expired) return std::nullopt;
    return Captured{*code, std::move(out)};
}

void kill_all_children() {
    if (HANDLE job = children_job()) ::TerminateJobObject(job, 1);
}

}  // namespace vx::platform
