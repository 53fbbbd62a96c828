/*
 * Watches a whole folder tree through one directory handle, with a thread that repeats an
 * overlapped ReadDirectoryChangesW. Each round waits on two events, one for a finished read and
 * one for the stop set by the destructor. The change records are not parsed, since the sink only
 * learns that something changed or that the folder is gone.
 */
#include "platform/folder_monitor.hpp"

#include <thread>

#include <windows.h>

#include "platform/win32_text.hpp"

namespace vx::platform {

namespace {

class Win32FolderMonitor final : public FolderMonitor {
public:
    Win32FolderMonitor(HANDLE dir, HANDLE stop, HANDLE done, Sink sink)
        : dir_(dir), stop_(stop), done_(done), sink_(std::move(sink)) {
        // Started in the body, once the handles and the sink are set, because run() uses them at
        // once.
        thread_ = std::thread([this] { run(); });
    }
    ~Win32FolderMonitor() override {
        ::SetEvent(stop_);
        thread_.join();
        ::CloseHandle(done_);
        ::CloseHandle(stop_);
        ::CloseHandle(dir_);
    }

private:
    void run() {
        alignas(DWORD) char buffer[64 * 1024];
        for (;;) {
            OVERLAPPED o{};
            o.hEvent = done_;
            ::ResetEvent(done_);
            if (!::ReadDirectoryChangesW(dir_, buffer, sizeof buffer, TRUE,
                                         FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                             FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE,
                                         nullptr, &o, nullptr)) {
                sink_(Change::gone);
                return;
            }
            // If both events are set the lower index wins: the change is reported, and stop_,
            // which stays set, ends the next round.
            HANDLE waits[2] = {done_, stop_};
            const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) {
                ::CancelIoEx(dir_, &o);
                // Cancelling only asks. The waiting call keeps this frame alive until the system
                // has finished with `buffer` and `o`, which live on this stack.
                DWORD ignored = 0;
                ::GetOverlappedResult(dir_, &o, &ignored, TRUE);
                return;
            }
            DWORD got = 0;
            if (!::GetOverlappedResult(dir_, &o, &got, FALSE)) {
                // The folder was removed (or its volume went away).
                sink_(Change::gone);
                return;
            }
            // Nothing read (the buffer overflowed) says as much as a full one: look again.
            sink_(Change::something);
        }
    }

    HANDLE dir_, stop_, done_;
    Sink sink_;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FolderMonitor>, std::string> FolderMonitor::start(const std::filesystem::path& dir,
                                                                                Sink sink) {
    // Backup semantics are required to open a folder, and sharing delete lets others remove or
    // rename it while it is watched.
    HANDLE h = ::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error_text());
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop || !done) {
        // Read before the CloseHandle calls, which could replace the last error.
        const auto error = win32::last_error_text();
        if (stop) ::CloseHandle(stop);
        if (done) ::CloseHandle(done);
        ::CloseHandle(h);
        return std::unexpected(error);
    }
    return std::make_unique<Win32FolderMonitor>(h, stop, done, std::move(sink));
}

}  // namespace vx::platform
