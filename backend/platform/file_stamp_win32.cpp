#include "platform/file_stamp.hpp"

#include <windows.h>

namespace vx::platform {

namespace {
// FILETIME-style 100 ns ticks to nanoseconds; only differences and equality matter here.
std::int64_t ticks_ns(LARGE_INTEGER t) { return t.QuadPart * 100; }
}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
    // Opened for its attributes only, sharing everything, so a writer elsewhere is not disturbed.
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const bool ok = ::GetFileInformationByHandle(h, &info) &&
                    ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return FileStamp{info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                     (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     ticks_ns(basic.LastWriteTime), ticks_ns(basic.ChangeTime)};
}

}  // namespace vx::platform
