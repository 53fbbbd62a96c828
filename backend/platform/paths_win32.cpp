#include "platform/paths.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <io.h>
#include <system_error>

#include <windows.h>
#include <shlobj.h>

#include "platform/win32_text.hpp"

namespace vx::platform {

namespace fs = std::filesystem;

std::optional<std::string> get_env(const char* name) {
    const std::wstring wname = win32::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);
    }
    std::string out;
    if (!win32::narrow_strict(value, out)) return std::nullopt;  // not Unicode text: as if unset
    return out;
}

void set_env(const char* name, const std::optional<std::string>& value) {
    const std::wstring wname = win32::widen(name);
    const std::wstring wvalue = value ? win32::widen(*value) : std::wstring();
    // The C runtime keeps its own copy, which std::getenv reads. Set second, an empty value would
    // remove the variable from the process: the C runtime takes "NAME=" as removal.
    ::_wputenv_s(wname.c_str(), wvalue.c_str());
    ::SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

std::optional<fs::path> executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

namespace {
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && raw && *raw) out = fs::path(raw);
    ::CoTaskMemFree(raw);
    return out;
}

}  // namespace

std::optional<fs::path> home_dir() { return known_folder(FOLDERID_Profile); }

// %APPDATA% names the roaming folder; where it is unset or not a full path, the system is asked.
std::optional<fs::path> user_data_root() {
    if (auto v = get_env("APPDATA"); v && !v->empty())
        if (fs::path p = path_from_utf8(*v); p.is_absolute()) return p;
    return known_folder(FOLDERID_RoamingAppData);
}

// Settings roam with the user, as the data does.
std::optional<fs::path> user_config_root() { return user_data_root(); }

fs::path temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
    return fs::path(std::wstring(buf, n));
}

namespace {

// The owner file inside a private directory, held open without sharing while its process lives:
// the system closes it when the process ends, however it ends.
constexpr const wchar_t* kOwnerFile = L".owner";
// A directory without an owner file is taken as abandoned only after this long.
constexpr auto kUnownedAge = std::chrono::hours(24);

bool is_temp_dir_name(const std::wstring& name, const std::wstring& prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'); });
}

bool abandoned(const fs::path& dir) {
    HANDLE h = ::CreateFileW((dir / kOwnerFile).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;  // nobody holds it
    }
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    std::error_code ec;
    const auto written = fs::last_write_time(dir, ec);
    return !ec && fs::file_time_type::clock::now() - written > kUnownedAge;
}

}  // namespace

std::optional<PrivateTempDir> PrivateTempDir::create(const std::string& prefix) {
    // The user's temporary folder is the user's own; the directory takes its access rules.
    const fs::path base = temp_dir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = base / (win32::widen(prefix) + win32::random_name(6));
        if (!::CreateDirectoryW(p.c_str(), nullptr)) {
            if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
            continue;
        }
        HANDLE owner = ::CreateFileW((p / kOwnerFile).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (owner == INVALID_HANDLE_VALUE) {
            std::error_code ec;
            fs::remove_all(p, ec);
            return std::nullopt;
        }
        return PrivateTempDir(std::move(p), reinterpret_cast<std::intptr_t>(owner));
    }
    return std::nullopt;
}

PrivateTempDir::~PrivateTempDir() {
    // Closed first: a folder with an open file in it cannot be removed here.
    if (owner_ != -1 && owner_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(owner_));
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void remove_abandoned_temp_dirs(const std::string& prefix) {
    const std::wstring wide_prefix = win32::widen(prefix);
    std::error_code ec;
    for (fs::directory_iterator it(temp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& dir = it->path();
        if (!is_temp_dir_name(dir.filename().native(), wide_prefix)) continue;
        // Only real folders: never a link or junction to somewhere else.
        const DWORD attrs = ::GetFileAttributesW(dir.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
            (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (!abandoned(dir)) continue;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

bool fsync_file(int fd) { return ::_commit(fd) == 0; }

fs::path path_from_utf8(std::string_view utf8) { return fs::path(win32::widen(utf8)); }
std::string path_to_utf8(const fs::path& p) { return win32::narrow(p.native()); }

fs::path default_app_home() { return fs::path(L"C:\\Voxtrell"); }

fs::path program_file_name(std::string_view name) { return path_from_utf8(std::string(name) + ".exe"); }

fs::path build_tree_bin_dir() { return fs::path(L"bin\\Release"); }

const CudaRuntimeLayout& cuda_runtime_layout() {
    // CUDA 13 keeps its runtime in bin\x64; the toolkits before it kept theirs in bin.
    static const CudaRuntimeLayout layout{fs::path(L"C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA"), "",
                                          {fs::path(L"bin\\x64"), fs::path(L"bin")}, "cudart64_13.dll", "PATH", ';'};
    return layout;
}

}  // namespace vx::platform
