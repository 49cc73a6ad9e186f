#pragma once

// What the converter needs from the operating system, in one place, so that
// the subsystems read the same on Linux and on Windows. PlatformPosix.cpp and
// PlatformWin32.cpp implement it, each compiling to nothing on the other
// system; Platform.cpp holds what both share.
//
// Files are plain int descriptors on both systems (on Windows a C runtime
// descriptor over the system handle, always binary), so the classes that
// hold them keep one shape. A failing call returns -1, nullptr or false with
// errno set; on Windows errno is derived from the system's error code, and
// ErrorText gives that code's own text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vela::platform {

// ---- error texts -----------------------------------------------------------

// The text for errno value `error` after a failed call below, on one line.
// POSIX: strerror. Windows: the system's message for the error code of the
// last failed call of this thread when `error` is what that failure set,
// strerror otherwise (for errno values the callers set themselves).
std::string ErrorText(int error);
// ErrorText(errno).
std::string LastErrorText();
// `text` without its carriage returns and line feeds.
std::string OneLine(const std::string& text);

// ---- run-time libraries ----------------------------------------------------

// "lib<stem>.so" / "<stem>.dll".
std::string LibraryFileName(const std::string& stem);
// Whether the camera driver to load is the 32-bit one: a 32-bit build on
// POSIX, a process under WOW64 on Windows.
bool Uses32BitDriver();
// dlopen(RTLD_NOW | RTLD_LOCAL) / LoadLibraryA; null on failure.
void* OpenLibrary(const std::string& name);
// dlsym / GetProcAddress; null when not exported.
void* LibrarySymbol(void* library, const char* name);
// dlclose / FreeLibrary; false on failure.
bool CloseLibrary(void* library);
// The absolute path the library was loaded from; empty on failure.
std::string LibraryPath(void* library);
// The raw error text of the library call that failed last: dlerror() (null
// when none), or on Windows the system's message for the code saved right
// after the failing call ("Unknown error" when there is none).
const char* LastLibraryError();

// ---- console control -------------------------------------------------------

// Receives a console control request (0 Ctrl+C, 1 Ctrl+Break, 2 close,
// 5 logoff, 6 shutdown); false for a type it does not handle.
using ConsoleRequestHandler = bool (*)(unsigned controlType);

// POSIX: blocks the handled signals; must run before the first thread
// starts, so that every thread inherits the mask. Windows: nothing to do.
// SIGINT, SIGQUIT, SIGHUP and SIGTERM are stop requests, and so is SIGXCPU
// (a CPU time limit, as batch systems set): its repeats, once a second
// until the hard limit, are one request, not the second that ends the
// process at once.
bool PrepareConsoleControl();
// POSIX: ignores SIGXFSZ and SIGPIPE for the whole process, so that a write
// beyond a file size limit fails with EFBIG, and one to a closed pipe with
// EPIPE, through the writer's own failure path (its messages, the output
// removed) instead of ending the process with a temporary file left.
// Windows: nothing to do.
void IgnoreWriteSignals();
// POSIX: starts the thread that receives the signals with sigwait.
// Windows: SetConsoleCtrlHandler. False when it cannot be set up.
bool StartConsoleControl(ConsoleRequestHandler handler);
// The run is over and its outputs are cleaned up. POSIX: ends the receiving
// thread (the signals stay blocked). Windows: removes the handler and lets a
// handler waiting for the cleanup (close, logoff, shutdown) return.
void StopConsoleControl();
#ifndef _WIN32
// Which control type a signal stands for; -1 for signals not handled.
int ControlTypeForSignal(int signalNumber);
#endif

// ---- folders and names -----------------------------------------------------

// The characters that separate path components.
const char* PathSeparators();
// The longest name of one path component.
size_t MaxNameLength();

// The names of the entries of `folder` that are not folders (a link counts
// as what it leads to), in the system's order. POSIX: every entry. Windows:
// those FindFirstFileA finds for "*<suffix>" (short names and longer
// extensions included: callers check the suffix). False with `errorText`
// when the folder cannot be read.
bool ListFiles(const std::string& folder, const std::string& suffix, std::vector<std::string>& names,
               std::string& errorText);
// Every name in `folder`, "." and ".." included where the system lists
// them; false when the folder cannot be read.
bool ListNames(const std::string& folder, std::vector<std::string>& names);

// What a path names, without following a final symbolic link (or reparse
// point, which counts as Other).
enum class PathKind { Missing, Directory, Regular, Other };
PathKind InspectPath(const std::string& path);
// Whether this user may write the existing file `path`; false with errno set.
bool MayWrite(const std::string& path);
// unlink / DeleteFileA.
bool RemoveFile(const std::string& path);
// Gives `from` the name `to` in one step, replacing a file there (a link is
// replaced, not followed): rename / MoveFileExA(REPLACE_EXISTING).
bool RenameOver(const std::string& from, const std::string& to);
// Flushes the file at `path` (its data and size) to the disk; false with
// errno set when the system reports that it could not.
bool SyncFile(const std::string& path);
// Flushes the folder holding `path` (its entries: a rename into it) to the
// disk. Windows has no such flush; a rename there writes through already.
bool SyncFolderOf(const std::string& path);

// ---- this process and others -----------------------------------------------

// The host's name; empty when it cannot be told.
std::string HostName();
uint64_t ProcessId();
// This process's start time in the system's units (clock ticks since boot /
// 100 ns since 1601); -1 when it cannot be told.
long long OwnProcessStart();
// Whether process `pid` (decimal) still runs and started at `start` (as
// OwnProcessStart gives it); true when it cannot be told.
bool ProcessStillRuns(const std::string& pid, const std::string& start);

// ---- files -----------------------------------------------------------------

// For reading from the start on: O_RDONLY / GENERIC_READ, sequential. Only
// a regular file (a link to one included): anything else (a FIFO, a device,
// a folder) fails at once with errno EINVAL or EISDIR, without waiting.
int OpenForReading(const std::string& path);
// Read and write, created or truncated: O_RDWR | O_CREAT | O_TRUNC, 0666.
int CreateOrTruncate(const std::string& path);
// Read and write, created here and now and never through a symbolic link:
// O_EXCL | O_NOFOLLOW / CREATE_NEW; others may delete or rename it.
int CreateExclusive(const std::string& path);
// An existing file for reading and writing, not through a symbolic link.
int OpenExistingForUpdate(const std::string& path);
// A file without a name for reading and writing, in `folder` (the system's
// temporary folder when empty), gone when closed or when the process ends:
// O_TMPFILE, or a name removed at once / FILE_FLAG_DELETE_ON_CLOSE.
int OpenScratch(const std::string& folder);
// close / CloseHandle; false when the system reports a late failure.
bool CloseFile(int fd);

// read / write at the current position and pread / pwrite at `offset`: the
// bytes moved (0 at the end of the file), -1 on failure. On POSIX EINTR
// reaches the caller, as from the system call.
int64_t Read(int fd, void* buffer, size_t size);
int64_t Write(int fd, const void* buffer, size_t size);
int64_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset);
// Reads `fd` from its offset to the end, in blocks handed to `take` in
// order, through interrupted calls. False (errno set) when a read fails.
bool ReadToEnd(int fd, const std::function<void(const uint8_t* data, size_t size)>& take);
// The same for the file at `path`, opened for reading and closed again.
bool ReadFileToEnd(const std::string& path, const std::function<void(const uint8_t* data, size_t size)>& take);
int64_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset);
bool Seek(int fd, uint64_t offset);
// The file's length; -1 when it cannot be told.
int64_t FileLength(int fd);
// Makes the file hold room for [offset, offset + length): fallocate /
// FileAllocationInfo. False with errno EOPNOTSUPP or ENOSYS where the file
// system cannot.
bool Reserve(int fd, uint64_t offset, uint64_t length);
bool SetLength(int fd, uint64_t length);
// Copies up to `size` bytes from `in` at `inOffset` to `out` at `outOffset`
// inside the kernel, moving both offsets on: copy_file_range. -1 with errno
// ENOSYS where the system has no such copy (Windows).
int64_t CopyRange(int in, uint64_t& inOffset, int out, uint64_t& outOffset, size_t size);
// The file systems on which the fastest way of copying a recording's pixels
// into a new file was measured to differ (KsfFileLoad::PixelCopyFor).
enum class FileSystemKind { Other, Ext4, Xfs, Tmpfs };
// The kind of file system that holds the open file `fd`: statfs's f_type on
// Linux (ext2 and ext3 count as ext4, whose driver serves them). Other where
// it cannot be told, and always on Windows.
FileSystemKind FileSystemOf(int fd);
// A read-only shared map of the first `size` bytes of `fd`; null on failure.
const uint8_t* MapReadOnly(int fd, uint64_t size);
void Unmap(const uint8_t* map, uint64_t size);

// An exclusive lock on the file `path`, which is created when missing and
// never opened through a symbolic link: the descriptor, or -1 with errno
// set. Waits while another process holds the lock, calling `waiting` once
// first. Runs that share a folder take turns through it. The system drops
// the lock when the process ends, however it ends, so a killed run leaves
// no lock behind. POSIX: flock. Windows: LockFileEx.
int LockExclusive(const std::string& path, const std::function<void()>& waiting);
// Releases the lock and closes its descriptor.
void Unlock(int fd);

// Text as a text-mode stream writes it: unchanged on POSIX, every line feed
// preceded by a carriage return on Windows.
std::string TextModeLines(std::string text);

// ---- memory ----------------------------------------------------------------

// posix_memalign / _aligned_malloc; null on failure. Free with AlignedFree.
void* AlignedAlloc(size_t size, size_t alignment);
void AlignedFree(void* block);

// ---- console ---------------------------------------------------------------

bool StandardErrorIsTerminal();
// Columns of the terminal on standard error; 0 when it cannot be told.
size_t StandardErrorColumns();

} // namespace vela::platform
