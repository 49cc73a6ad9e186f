#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Platform.h"

namespace vela::platform {

namespace {

// The system error code of this thread's last failed call, and the errno
// value it was given: ErrorText uses the code only while errno still holds
// that value, so an errno a caller sets later keeps its own text.
thread_local DWORD savedCode = 0;
thread_local int savedErrno = 0;
// Library calls keep theirs apart: a file call in between must not change
// what the loader reports.
thread_local DWORD libraryCode = 0;
thread_local std::string libraryText;

int ErrnoFor(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    default: return EIO;
    }
}

// Records the failure of the call just made; read GetLastError before
// anything else can overwrite it.
void Fail(DWORD code)
{
    savedCode = code;
    savedErrno = ErrnoFor(code);
    errno = savedErrno;
}

void FailWith(int error)
{
    savedCode = 0;
    savedErrno = 0;
    errno = error;
}

std::string SystemMessage(DWORD code)
{
    char buffer[4096];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    return length == 0 ? std::string("Unknown error") : std::string(buffer, length);
}

HANDLE HandleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A C runtime descriptor over `handle`, which it owns from now on; binary,
// so nothing translates line ends or stops at Ctrl+Z.
int Wrap(HANDLE handle)
{
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        FailWith(EMFILE);
    }
    return fd;
}

// Files stay open to renaming and removal by others, as on POSIX: the
// temporary output is renamed while a reader may hold it, and a recording may
// be deleted while it is converted.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One ReadFile or WriteFile moves at most this much.
constexpr size_t kMaxTransfer = size_t(1) << 30;

OVERLAPPED At(uint64_t offset)
{
    OVERLAPPED overlapped{};
    overlapped.Offset = DWORD(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = DWORD(offset >> 32);
    return overlapped;
}

int64_t Transfer(int fd, void* buffer, size_t size, OVERLAPPED* where, bool write)
{
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        FailWith(EBADF);
        return -1;
    }
    DWORD moved = 0;
    const DWORD chunk = DWORD(std::min(size, kMaxTransfer));
    const BOOL ok = write ? WriteFile(handle, buffer, chunk, &moved, where)
                          : ReadFile(handle, buffer, chunk, &moved, where);
    if (ok)
        return int64_t(moved);
    const DWORD code = GetLastError();
    if (!write && (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE))
        return 0;
    Fail(code);
    return -1;
}

bool ParseDecimal(const std::string& text, unsigned long long& value)
{
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    return true;
}

long long StampOf(const FILETIME& time)
{
    return (long long)((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

template <typename Text>
bool IsExtended(const Text& path)
{
    return path.size() >= 4 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\';
}

// The wide form of `path` that the system calls take. Beyond MAX_PATH the
// ANSI calls fail, and recordings often sit deep in dated folders under long
// experiment names: such a path goes as an absolute, extended-length path
// (\\?\C:\...), which has no such limit. A shorter path is passed as
// given, exactly what the ANSI call would have passed on.
std::wstring SystemPath(const std::string& path)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, path.data(), int(path.size()), nullptr, 0);
    std::wstring wide(size_t(std::max(length, 0)), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, path.data(), int(path.size()), wide.data(), length);
    // Folders must leave room for an 8.3 name below them.
    constexpr size_t kShortPath = MAX_PATH - 12;
    if (wide.empty() || IsExtended(wide))
        return wide;
    std::wstring full(wide.size() + MAX_PATH, L'\0');
    DWORD fullLength = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (fullLength >= full.size()) {
        full.resize(fullLength);
        fullLength = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    }
    if (fullLength == 0 || fullLength >= full.size() || fullLength < kShortPath)
        return wide;
    full.resize(fullLength);
    if (full.compare(0, 4, L"\\\\.\\") == 0) // a device: no such form
        return wide;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2); // \\server\share\...
    return L"\\\\?\\" + full;
}

std::string NarrowName(const wchar_t* name)
{
    const int length = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return std::string();
    std::string narrow(size_t(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, name, -1, narrow.data(), length, nullptr, nullptr);
    narrow.pop_back(); // the terminating NUL
    return narrow;
}

} // namespace

// ---- error texts -----------------------------------------------------------

namespace {

// A system message as the callers' texts use it: one line and, like
// strerror's texts, without a closing full stop (the lines built around it
// add their own).
std::string AsErrorText(DWORD code)
{
    std::string text = OneLine(SystemMessage(code));
    while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

} // namespace

std::string ErrorText(int error)
{
    if (savedCode != 0 && error == savedErrno)
        return AsErrorText(savedCode);
    return OneLine(std::strerror(error));
}

// ---- run-time libraries ----------------------------------------------------

std::string LibraryFileName(const std::string& stem)
{
    return stem + ".dll";
}

bool Uses32BitDriver()
{
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

void* OpenLibrary(const std::string& name)
{
    const HMODULE module = LoadLibraryA(name.c_str());
    if (!module)
        libraryCode = GetLastError();
    return reinterpret_cast<void*>(module);
}

void* LibrarySymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool CloseLibrary(void* library)
{
    if (FreeLibrary(static_cast<HMODULE>(library)))
        return true;
    libraryCode = GetLastError();
    return false;
}

std::string LibraryPath(void* library)
{
    char buffer[4096];
    const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(library), buffer, sizeof buffer);
    if (length == 0) {
        libraryCode = GetLastError();
        return std::string();
    }
    return std::string(buffer, length);
}

const char* LastLibraryError()
{
    libraryText = SystemMessage(libraryCode);
    return libraryText.c_str();
}

// ---- console control -------------------------------------------------------

namespace {

std::atomic<ConsoleRequestHandler> consoleHandler{nullptr};
HANDLE runOver = nullptr; // set once the run has cleaned up

// Windows ends the process as soon as the handler returns from a close,
// logoff or shutdown event: wait (bounded, the system allows about five
// seconds) until the conversion has removed its half-written output.
constexpr DWORD kCleanupWaitMs = 4000;

BOOL WINAPI OnConsoleEvent(DWORD controlType)
{
    const ConsoleRequestHandler handler = consoleHandler.load();
    if (!handler || !handler(unsigned(controlType)))
        return FALSE;
    if ((controlType == CTRL_CLOSE_EVENT || controlType == CTRL_LOGOFF_EVENT ||
         controlType == CTRL_SHUTDOWN_EVENT) &&
        runOver)
        WaitForSingleObject(runOver, kCleanupWaitMs);
    return TRUE;
}

} // namespace

bool PrepareConsoleControl()
{
    return true;
}

void IgnoreWriteSignals()
{
}

bool StartConsoleControl(ConsoleRequestHandler handler)
{
    if (!runOver)
        runOver = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!runOver)
        return false;
    ResetEvent(runOver);
    consoleHandler.store(handler);
    return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
}

void StopConsoleControl()
{
    if (!consoleHandler.load())
        return;
    if (runOver)
        SetEvent(runOver);
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    consoleHandler.store(nullptr);
}

// ---- folders and names -----------------------------------------------------

const char* PathSeparators()
{
    return "/\\";
}

size_t MaxNameLength()
{
    return 255;
}

namespace {

// FindFirstFileA over `folder` with `pattern` (its wide form when the path is
// too long for it); false with the system's text when the folder cannot be
// read (no match at all is no failure).
template <typename Visit>
bool FindEach(const std::string& folder, const std::string& pattern, std::string* errorText, Visit visit)
{
    const std::string where = (folder.empty() ? std::string(".") : folder) + "/" + pattern;
    const std::wstring systemWhere = SystemPath(where);
    const bool extended = IsExtended(systemWhere) && !IsExtended(where);
    WIN32_FIND_DATAA found;
    WIN32_FIND_DATAW foundWide;
    const HANDLE search =
        extended ? FindFirstFileW(systemWhere.c_str(), &foundWide) : FindFirstFileA(where.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return true;
        if (errorText)
            *errorText = AsErrorText(code);
        Fail(code);
        return false;
    }
    do {
        if (extended)
            visit(NarrowName(foundWide.cFileName), foundWide.dwFileAttributes);
        else
            visit(std::string(found.cFileName), found.dwFileAttributes);
    } while (extended ? FindNextFileW(search, &foundWide) : FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

} // namespace

bool ListFiles(const std::string& folder, const std::string& suffix, std::vector<std::string>& names,
               std::string& errorText)
{
    return FindEach(folder, "*" + suffix, &errorText, [&](std::string name, DWORD attributes) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(std::move(name));
    });
}

bool ListNames(const std::string& folder, std::vector<std::string>& names)
{
    return FindEach(folder, "*", nullptr, [&](std::string name, DWORD) { names.push_back(std::move(name)); });
}

PathKind InspectPath(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data))
        return PathKind::Missing;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PathKind::Other;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return PathKind::Directory;
    return PathKind::Regular;
}

bool MayWrite(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        Fail(GetLastError());
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        Fail(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool RemoveFile(const std::string& path)
{
    if (DeleteFileW(SystemPath(path).c_str()))
        return true;
    Fail(GetLastError());
    return false;
}

bool RenameOver(const std::string& from, const std::string& to)
{
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), flags))
        return true;
    Fail(GetLastError());
    return false;
}

bool SyncFile(const std::string& path)
{
    const HANDLE handle = CreateFileW(SystemPath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return false;
    }
    const bool flushed = FlushFileBuffers(handle) != 0;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!flushed)
        Fail(error);
    return flushed;
}

bool SyncFolderOf(const std::string&)
{
    return true; // MOVEFILE_WRITE_THROUGH: the rename is on the disk when it returns
}

// ---- this process and others -----------------------------------------------

std::string HostName()
{
    char buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof buffer;
    if (!GetComputerNameA(buffer, &size))
        return std::string();
    return std::string(buffer, size);
}

uint64_t ProcessId()
{
    return GetCurrentProcessId();
}

long long OwnProcessStart()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1;
    return StampOf(created);
}

bool ProcessStillRuns(const std::string& pid, const std::string& start)
{
    unsigned long long id = 0;
    if (!ParseDecimal(pid, id) || id > 0xFFFFFFFFull)
        return true;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(id));
    if (!process)
        return GetLastError() != ERROR_INVALID_PARAMETER; // that one means: no such process
    bool runs = true;
    FILETIME created, exited, kernel, user;
    DWORD exitCode = 0;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user))
        runs = std::to_string(StampOf(created)) == start;
    if (runs && GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE)
        runs = false;
    CloseHandle(process);
    return runs;
}

// ---- files -----------------------------------------------------------------

int OpenForReading(const std::string& path)
{
    const int fd = Wrap(CreateFileW(SystemPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    // A device name (CON, a pipe) would be read as a recording and wait.
    if (fd >= 0 && GetFileType(HandleOf(fd)) != FILE_TYPE_DISK) {
        _close(fd);
        Fail(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return fd;
}

int CreateOrTruncate(const std::string& path)
{
    return Wrap(CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

int CreateExclusive(const std::string& path)
{
    return Wrap(CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

int OpenExistingForUpdate(const std::string& path)
{
    const int fd = Wrap(CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (fd < 0)
        return fd;
    // Opened as itself, a link is not the file it leads to: refuse it.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(HandleOf(fd), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        _close(fd);
        Fail(ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

int OpenScratch(const std::string& folder)
{
    std::wstring where;
    if (folder.empty()) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        if (n == 0 || n > MAX_PATH) {
            Fail(GetLastError());
            return -1;
        }
        where.assign(temp, n);
    } else {
        where = SystemPath(folder);
    }
    wchar_t name[MAX_PATH + 1];
    if (GetTempFileNameW(where.c_str(), L"ksf", 0, name) == 0) {
        Fail(GetLastError());
        return -1;
    }
    return Wrap(CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

bool CloseFile(int fd)
{
    return _close(fd) == 0;
}

int LockExclusive(const std::string& path, const std::function<void()>& waiting)
{
    const std::wstring name = SystemPath(path);
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Another user's lock file may be read-only to this one; LockFileEx
    // locks a handle opened for reading too.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        handle = CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(GetLastError());
        return -1;
    }
    // The first byte stands for the whole file; the handle is synchronous,
    // so a lock without LOCKFILE_FAIL_IMMEDIATELY waits until granted.
    OVERLAPPED first = At(0);
    BOOL locked = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first);
    if (!locked && GetLastError() == ERROR_LOCK_VIOLATION) {
        waiting();
        first = At(0);
        locked = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first);
    }
    if (!locked) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        Fail(code);
        return -1;
    }
    return Wrap(handle);
}

void Unlock(int fd)
{
    // Closing alone releases the lock only some time later.
    OVERLAPPED first = At(0);
    UnlockFileEx(HandleOf(fd), 0, 1, 0, &first);
    _close(fd);
}

int64_t Read(int fd, void* buffer, size_t size)
{
    return Transfer(fd, buffer, size, nullptr, false);
}

int64_t Write(int fd, const void* buffer, size_t size)
{
    return Transfer(fd, const_cast<void*>(buffer), size, nullptr, true);
}

int64_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset)
{
    OVERLAPPED where = At(offset);
    return Transfer(fd, buffer, size, &where, false);
}

int64_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset)
{
    OVERLAPPED where = At(offset);
    return Transfer(fd, const_cast<void*>(buffer), size, &where, true);
}

bool Seek(int fd, uint64_t offset)
{
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(offset);
    if (SetFilePointerEx(HandleOf(fd), to, nullptr, FILE_BEGIN))
        return true;
    Fail(GetLastError());
    return false;
}

int64_t FileLength(int fd)
{
    LARGE_INTEGER size;
    if (GetFileSizeEx(HandleOf(fd), &size))
        return int64_t(size.QuadPart);
    Fail(GetLastError());
    return -1;
}

bool Reserve(int fd, uint64_t offset, uint64_t length)
{
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = LONGLONG(offset + length);
    if (SetFileInformationByHandle(HandleOf(fd), FileAllocationInfo, &info, sizeof info))
        return true;
    Fail(GetLastError());
    return false;
}

bool SetLength(int fd, uint64_t length)
{
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(length);
    const HANDLE handle = HandleOf(fd);
    if (SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) && SetEndOfFile(handle))
        return true;
    Fail(GetLastError());
    return false;
}

int64_t CopyRange(int, uint64_t&, int, uint64_t&, size_t)
{
    // No copy between two files inside the kernel: the caller writes the
    // bytes from its map instead.
    FailWith(ENOSYS);
    return -1;
}

FileSystemKind FileSystemOf(int)
{
    return FileSystemKind::Other;
}

const uint8_t* MapReadOnly(int fd, uint64_t size)
{
    const HANDLE mapping = CreateFileMappingA(HandleOf(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        Fail(GetLastError());
        return nullptr;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, SIZE_T(size));
    if (!view)
        Fail(GetLastError());
    // The view keeps the mapping alive.
    CloseHandle(mapping);
    return static_cast<const uint8_t*>(view);
}

void Unmap(const uint8_t* map, uint64_t)
{
    UnmapViewOfFile(map);
}

std::string TextModeLines(std::string text)
{
    std::string lines;
    lines.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    return lines;
}

// ---- memory ----------------------------------------------------------------

void* AlignedAlloc(size_t size, size_t alignment)
{
    return _aligned_malloc(size, alignment);
}

void AlignedFree(void* block)
{
    _aligned_free(block);
}

// ---- console ---------------------------------------------------------------

bool StandardErrorIsTerminal()
{
    // The status line is erased with an escape sequence, which a console
    // understands only in virtual-terminal mode.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == INVALID_HANDLE_VALUE || !error || !GetConsoleMode(error, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
           SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

size_t StandardErrorColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return size_t(info.srWindow.Right - info.srWindow.Left + 1);
}

} // namespace vela::platform

#endif // _WIN32
