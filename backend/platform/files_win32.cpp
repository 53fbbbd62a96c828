/*
 * Implements the file operations on Win32 calls, with C runtime descriptors where shared code
 * writes and flushes through them. Replacing a file runs in steps: write() creates a temporary
 * beside the target, fill() writes, flushes and closes it, and commit() renames it over the
 * target. Errors come from two sources that must not be mixed: runtime calls leave theirs in
 * errno, Win32 calls in GetLastError(), and each is read before another call can overwrite it.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <system_error>

#include <windows.h>

#include "platform/error_text.hpp"
#include "platform/win32_text.hpp"

namespace vx::platform {


std::optional<std::vector<ListedEntry>> list_directory(const std::filesystem::path& dir,
                                                       const std::function<bool(std::string_view)>& wanted) {
    WIN32_FIND_DATAW found{};
    const std::filesystem::path pattern = dir / L"*";
    // FindExInfoBasic leaves out the short 8.3 names, which nothing here uses.
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        // An empty directory still has "." and ".."; only a missing or unreadable one gets here.
        return std::nullopt;
    }
    std::vector<ListedEntry> out;
    do {
        std::wstring_view wname = found.cFileName;
        // In a do-while loop, continue jumps to the condition, so a skipped entry still moves on
        // to the next one.
        if (wname == L"." || wname == L"..") continue;
        const std::string name = win32::narrow(wname);
        if (!wanted(name)) continue;
        // The listing holds the entry's own size: a link is not followed.
        out.push_back({name, (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
    } while (::FindNextFileW(h, &found));
    // Read before FindClose, which may overwrite it. An end other than ERROR_NO_MORE_FILES means
    // the listing broke off, and the partial result is dropped.
    const DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return std::nullopt;
    return out;
}

std::expected<OutputFile, std::string> OutputFile::create(const std::filesystem::path& p) {
    // Binary mode keeps the runtime from turning "\n" into "\r\n", and _O_NOINHERIT keeps the
    // descriptor out of child processes.
    UniqueFd fd(::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
    if (!fd) return std::unexpected(error_text(errno));
    return OutputFile(std::move(fd));
}

std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which could be seen half done.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(win32::last_error_text());
    return {};
}

}  // namespace vx::platform

namespace vx::platform {

std::expected<void, std::string> probe_writable(const std::filesystem::path& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path probe = dir / (L".voxtrell-probe-" + win32::random_name(8));
        // CREATE_NEW refuses a name already in use, so an existing file is never opened and then
        // deleted on close. Only that clash is worth another random name; any other error is the
        // answer to the probe.
        HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);  // removes it
            return {};
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(win32::last_error_text());
    }
    return std::unexpected(win32::last_error_text());
}

std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& dir) {
    // A directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT
    // is not given, so a link is followed and two paths to one directory yield the same identity.
    HANDLE h = ::CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    // The file index arrives in two 32-bit halves; high 1 and low 2 make 0x100000002. It is unique
    // only within a volume, hence the serial number beside it.
    return DirectoryIdentity{info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::expected<StagedFile, std::string> StagedFile::write(const std::filesystem::path& target, std::string_view data,
                                                         NewFileAccess) {
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    // A missing target gives INVALID_FILE_ATTRIBUTES and passes. A real directory is refused now,
    // before a temporary is written for nothing.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::unexpected(error_text(EISDIR));
    // A bare name such as "notes.txt" has no parent path and means the current directory. The
    // temporary must share the target's directory so that the final rename stays on one volume.
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(L".");
    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        // Named for its target where that fits, so that one a crash leaves says whose it was.
        std::wstring name = L"." + target.filename().native();
        const std::wstring suffix = L"." + win32::random_name(8);
        // MAX_PATH is 260, so name and suffix together stay within 255 characters, the usual limit
        // for one path component. Only the name is cut, because the random suffix is what makes a
        // retry differ.
        if (name.size() + suffix.size() > MAX_PATH - 5) name.resize(MAX_PATH - 5 - suffix.size());
        temp = dir / (name + suffix);
        // Exclusive: a name someone placed here, a link included, is never ours to write.
        fd = UniqueFd(
            ::_wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
        if (!fd && errno != EEXIST) return std::unexpected(error_text(errno));
    }
    if (!fd) return std::unexpected(error_text(EEXIST));
    // fill() closes the descriptor before returning; the runtime opens files without delete
    // sharing, so a temporary still open could not be renamed or deleted.
    return fill(std::move(temp), target, std::move(fd), data);
}

// An empty temp_ marks an object that was committed or moved from and has nothing to remove.
StagedFile::~StagedFile() {
    if (!temp_.empty()) ::DeleteFileW(temp_.c_str());
}

// MoveFileEx works on the name: symbolic links change nothing in what it does, so a link at the
// target is replaced, not written through (and the write-through flag makes the rename durable).
std::expected<void, std::string> StagedFile::commit() {
    // On failure temp_ stays set, so the destructor still removes the temporary.
    if (auto r = rename_replace(temp_, target_); !r) return r;
    temp_.clear();
    return {};
}

}  // namespace vx::platform

namespace vx::platform {

// The lock is the share mode: opened sharing nothing but deletion (so the holder may still rename
// or remove it), every other opener is refused with a sharing violation while it is held.
std::expected<LockedFile, LockedFile::OpenError> LockedFile::open(const std::filesystem::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // Only a sharing or lock violation counts as another holder; a denied access, for example,
        // is reported with busy false.
        return std::unexpected(OpenError{err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION,
                                         win32::error_text(err)});
    }
    // On success the descriptor owns the handle and closing it closes both. On failure the handle
    // is still ours and must be closed here.
    UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY));
    if (!fd) {
        ::CloseHandle(h);
        return std::unexpected(OpenError{false, error_text(errno)});
    }
    return LockedFile(std::move(fd));
}

std::expected<std::uint64_t, std::string> LockedFile::size() const {
    LARGE_INTEGER n{};
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_.get())), &n)) return std::unexpected(win32::last_error_text());
    return static_cast<std::uint64_t>(n.QuadPart);
}

std::expected<void, std::string> LockedFile::truncate() {
    // Changing the size does not rewind the position. Without the seek, the next write would land
    // at the old offset and leave a gap of zeros before it.
    if (::_chsize_s(fd_.get(), 0) != 0 || ::_lseeki64(fd_.get(), 0, SEEK_SET) < 0) return std::unexpected(error_text(errno));
    return {};
}

std::expected<void, std::string> LockedFile::seek_end() {
    if (::_lseeki64(fd_.get(), 0, SEEK_END) < 0) return std::unexpected(error_text(errno));
    return {};
}

// Reads by offset; the file position is left where the read ended (writers seek_end() first).
std::expected<std::size_t, std::string> LockedFile::read_at(std::uint64_t offset, std::span<char> into) const {
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_.get()));
    std::size_t got = 0;
    while (got < into.size()) {
        OVERLAPPED at{};
        // ReadFile takes the offset in two halves: position 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1.
        const std::uint64_t pos = offset + got;
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        const std::size_t left = into.size() - got;
        DWORD n = 0;
        // The length is a DWORD, so a large buffer is filled in pieces of at most 1 GiB; 2.5 GiB
        // takes at least three reads. Reading at or past the end may fail with ERROR_HANDLE_EOF,
        // which here just ends the loop.
        if (!::ReadFile(h, into.data() + got, left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left), &n, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(win32::last_error_text());
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Checks the attributes by name, then the opened handle's type and size, and last the running
// total while reading.
std::expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& p, std::uint64_t limit) {
    using Kind = ReadRefusal::Kind;
    auto refused = [](Kind kind, std::string text) { return std::unexpected(ReadRefusal{kind, std::move(text)}); };
    auto failed = [&]() {
        const DWORD err = ::GetLastError();
        const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
        return refused(missing ? Kind::missing : Kind::failed, win32::error_text(err));
    };
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return refused(Kind::not_regular, "not a regular file");
    // Sharing everything lets other programs go on writing, renaming or deleting the file during
    // the read.
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed();
    // Closes the handle on every return below. The returned refusal is built first, so failed()
    // reads the error before CloseHandle runs.
    struct Closer {
        HANDLE h;
        ~Closer() { ::CloseHandle(h); }
    } closer{h};
    // Pipes and character devices (NUL, CON, COM1) answer with another type than a disk file.
    if (::GetFileType(h) != FILE_TYPE_DISK) return refused(Kind::not_regular, "not a regular file");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size)) return failed();
    if (static_cast<std::uint64_t>(size.QuadPart) > limit) return refused(Kind::too_large, "larger than the limit");
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return failed();
        if (n == 0) break;
        // The size checked above may be outdated if the file grows. With a limit of 100000, two
        // full reads of 65536 would make 131072, so the second is refused before it is appended.
        // Exactly the limit is still accepted.
        if (out.size() + n > limit) return refused(Kind::too_large, "larger than the limit");
        out.append(buf, n);
    }
    return out;
}

std::expected<void, std::string> remove_file(const std::filesystem::path& p) {
    // For a symbolic link this deletes the link and not the file it points to.
    if (!::DeleteFileW(p.c_str())) return std::unexpected(win32::last_error_text());
    return {};
}

}  // namespace vx::platform
