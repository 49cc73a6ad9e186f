/*
 * Wraps Linux and POSIX calls for libraries, signals, folders, processes, files, locks, memory and
 * the terminal, turning their failures into plain return values. Most functions are stateless and
 * pass a descriptor or handle straight to the system; where cleanup follows a failure, errno is
 * saved around it. The exception is console control, which keeps one receiving thread: the signals
 * are blocked first, then the thread takes them with sigwait and calls the handler, and stopping
 * wakes and joins it. Scratch files, locks and process start times need several steps each, with
 * fallbacks where a system feature is absent.
 */
#ifndef _WIN32

#include "platform/Platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace vela::platform {

// ---- error texts -----------------------------------------------------------

std::string ErrorText(int error)
{
    return OneLine(std::strerror(error));
}

// ---- run-time libraries ----------------------------------------------------

std::string LibraryFileName(const std::string& stem)
{
    return "lib" + stem + ".so";
}

// A shared library must match the word size of the process that loads it, so the pointer size
// decides.
bool Uses32BitDriver()
{
    return sizeof(void*) == 4;
}

void* OpenLibrary(const std::string& name)
{
    // Clears any earlier error, so that LastLibraryError afterwards speaks of this dlopen.
    dlerror();
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibrarySymbol(void* library, const char* name)
{
    return dlsym(library, name);
}

bool CloseLibrary(void* library)
{
    dlerror();
    return dlclose(library) == 0;
}

std::string LibraryPath(void* library)
{
    dlerror();
    errno = 0;
    link_map* map = nullptr;
    // The link map gives the name the loader used, which may be relative; it is empty for the main
    // program.
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name)
        return std::string();
    std::error_code error;
    const auto absolute = std::filesystem::absolute(map->l_name, error);
    // A relative name is completed from the current folder. If that fails, the loader's own name
    // is still returned.
    return error ? std::string(map->l_name) : absolute.string();
}

// dlerror forgets the error once it is read, so a second call in a row gives null. Callers need to
// keep the text from the first.
const char* LastLibraryError()
{
    return dlerror();
}

// ---- console control -------------------------------------------------------

namespace {

// SIGUSR2 is not a user signal here: StopConsoleControl sends it to wake the
// receiving thread so that it can end.
constexpr int kStopSignal = SIGUSR2;

// The one list of signals shared by the blocking mask and sigwait. Both must agree: a signal
// waited for but not blocked could take its default action and end the process.
sigset_t HandledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGXCPU);
    sigaddset(&set, kStopSignal);
    return set;
}

// Being joinable doubles as the "started" state for StartConsoleControl and StopConsoleControl. It
// must be joined before exit, since destroying a joinable std::thread terminates the process.
std::thread receiver;

void ReceiveSignals(ConsoleRequestHandler handler)
{
    const sigset_t set = HandledSignals();
    bool cpuLimitSeen = false;
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0)
            continue;
        if (signalNumber == kStopSignal)
            return;
        // The kernel repeats SIGXCPU every second past the soft limit: the
        // first one asks to stop, the rest are not a user insisting.
        if (signalNumber == SIGXCPU && std::exchange(cpuLimitSeen, true))
            continue;
        // This runs on an ordinary thread, not in a signal handler, so `handler` isn't limited to
        // async-signal-safe calls. Its result is not used. The type can't be -1 here, because each
        // signal in the set other than kStopSignal has a number.
        handler(static_cast<unsigned>(ControlTypeForSignal(signalNumber)));
    }
}

} // namespace

int ControlTypeForSignal(int signalNumber)
{
    // Numbered as the console events the signals stand for.
    switch (signalNumber) {
    case SIGINT: return 0;
    case SIGQUIT: return 1;
    case SIGHUP: return 2;
    case SIGTERM: return 6;
    case SIGXCPU: return 6; // the batch system's limit: as a shutdown
    default: return -1;
    }
}

bool PrepareConsoleControl()
{
    const sigset_t set = HandledSignals();
    // Adds to the calling thread's mask, which later threads inherit. A blocked signal stays
    // pending until the receiver takes it, so a request made before StartConsoleControl is not
    // lost.
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void IgnoreWriteSignals()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StartConsoleControl(ConsoleRequestHandler handler)
{
    // A second start keeps the running thread and its first handler.
    if (receiver.joinable())
        return true;
    try {
        receiver = std::thread(ReceiveSignals, handler);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void StopConsoleControl()
{
    if (!receiver.joinable())
        return;
    // The signal is blocked in the receiver, so it stays pending if the thread is busy in the
    // handler and is taken at its next sigwait. The join therefore waits for a handler call in
    // progress. Afterwards `receiver` is no longer joinable, and another stop does nothing.
    pthread_kill(receiver.native_handle(), kStopSignal);
    receiver.join();
}

// ---- folders and names -----------------------------------------------------

const char* PathSeparators()
{
    return "/";
}

size_t MaxNameLength()
{
    return NAME_MAX;
}

// The suffix is ignored here, and names are added to `names` without clearing it.
bool ListFiles(const std::string& folder, const std::string&, std::vector<std::string>& names,
               std::string& errorText)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), error);
    if (error) {
        errorText = error.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            errorText = error.message();
            return false;
        }
        // A separate error code keeps one entry's failed status from counting as a failed listing.
        // Such an entry is kept as a non-folder.
        std::error_code statusError;
        if (it->is_directory(statusError)) // follows symbolic links
            continue;
        names.push_back(it->path().filename().string());
    }
    return true;
}

bool ListNames(const std::string& folder, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
}

// lstat looks at a final link itself, so a link to a folder is Other, not Directory. Whatever
// makes lstat fail gives Missing.
PathKind InspectPath(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return PathKind::Missing;
    if (S_ISDIR(status.st_mode))
        return PathKind::Directory;
    if (S_ISREG(status.st_mode))
        return PathKind::Regular;
    return PathKind::Other;
}

bool MayWrite(const std::string& path)
{
    // AT_EACCESS checks with the effective user and group, which also decide whether an open
    // succeeds; plain access() would use the real ones.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool RenameOver(const std::string& from, const std::string& to)
{
    // rename works only within one file system, so `from` has to be on the same one as `to`.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

bool SyncPath(const std::string& path, int flags)
{
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    // close may overwrite errno, and the caller needs the reason fsync failed.
    const int error = errno;
    close(fd);
    errno = error;
    return synced;
}

} // namespace

bool SyncFile(const std::string& path)
{
    // Any descriptor of the file flushes all of its written data.
    return SyncPath(path, O_RDONLY | O_NOFOLLOW);
}

bool SyncFolderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // "a.tif" gives ".", "/a.tif" gives "/", and "/out/a.tif" gives "/out". Without the middle
    // case, a file in the root would give an empty folder name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return SyncPath(folder, O_RDONLY | O_DIRECTORY);
}

// ---- this process and others -----------------------------------------------

namespace {

// The start time of process `pid` in clock ticks since boot (field 22 of
// its stat file), or -1 when there is no such process or no /proc.
long long ProcessStart(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return -1;
    // The command name in field 2 may hold spaces and parentheses: count
    // fields after its closing parenthesis.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    size_t at = close + 1;
    // The scan starts just after the parenthesis, so the first word found is field 3. For "12 (a
    // b) S 1 ..." that is "S", and "1" is field 4. Each pass skips spaces and finds the word's
    // end; the pass for field 22 converts it. A line that ends sooner gives -1.
    for (int field = 3; field <= 22; ++field) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const size_t end = line.find(' ', at);
        if (field == 22) {
            try {
                return std::stoll(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            } catch (...) {
                return -1;
            }
        }
        if (end == std::string::npos)
            return -1;
        at = end;
    }
    return -1;
}

} // namespace

std::string HostName()
{
    // The zeroed last byte is never offered to gethostname, so the name is terminated even if it
    // was cut short.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return std::string();
    return buffer;
}

uint64_t ProcessId()
{
    return uint64_t(getpid());
}

long long OwnProcessStart()
{
    // /proc/self leads to the calling process, so no id is needed.
    return ProcessStart("self");
}

bool ProcessStillRuns(const std::string& pid, const std::string& start)
{
    const long long current = ProcessStart(pid);
    if (current >= 0)
        return std::to_string(current) == start;
    if (ProcessStart("self") >= 0)
        return false; // /proc works and has no such process
    // Without /proc, any process with the id counts.
    long long id = 0;
    try {
        id = std::stoll(pid);
    } catch (...) {
        return true;
    }
    // kill treats 0 and negative ids as process groups, and a larger id would not survive the cast
    // to pid_t. Neither can be checked, so the answer is true.
    if (id <= 0 || id > INT_MAX)
        return true;
    // Signal 0 only tests for existence. A refusal with EPERM means the process exists under
    // another user, so only ESRCH counts as gone.
    return !(kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH);
}

// ---- files -----------------------------------------------------------------

int OpenForReading(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO named like a recording waits for a
    // writer that may never come, where no stop request can reach the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat status {};
    const bool known = ::fstat(fd, &status) == 0;
    if (!known || !S_ISREG(status.st_mode)) {
        // The reason is chosen before close can change errno. A folder gives EISDIR, and a FIFO or
        // device EINVAL.
        const int error = !known ? errno : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Reads of a regular file never wait on O_NONBLOCK anyway; the flag
    // goes so that nothing later depends on that.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#ifdef POSIX_FADV_SEQUENTIAL
    if (fd >= 0)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return fd;
}

int CreateOrTruncate(const std::string& path)
{
    // The umask narrows mode 0666. Unlike CreateExclusive, this follows a link and empties what it
    // leads to.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int CreateExclusive(const std::string& path)
{
    // O_EXCL makes the check and the creation one step: if the name exists, even as a dangling
    // link, the call fails with EEXIST. Of two runs racing for a name, one gets it.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int OpenExistingForUpdate(const std::string& path)
{
    // Without O_CREAT and O_TRUNC, a missing file is an error and existing content stays.
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
}

int OpenScratch(const std::string& folder)
{
    std::string where = folder;
    if (where.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        where = tmp && *tmp ? tmp : "/tmp";
    }
#ifdef O_TMPFILE
    int fd;
    do {
        fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // File systems without unnamed files refuse with one of these; a
    // missing or unwritable folder is an answer already.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
#endif
    // mkostemp replaces the six X's in `name` itself, so the unlink below removes the name really
    // made. The data lives on until the descriptor is closed.
    std::string name = where + "/.ksf2tiff-scratch-XXXXXX";
    const int made = ::mkostemp(name.data(), O_CLOEXEC);
    if (made >= 0)
        ::unlink(name.c_str());
    return made;
}

bool CloseFile(int fd)
{
    // close is not repeated after EINTR: Linux has released the descriptor by then, and its number
    // may already belong to a file opened by another thread.
    return ::close(fd) == 0;
}

int LockExclusive(const std::string& path, const std::function<void()>& waiting)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Another user's lock file may be read-only to this one; flock locks a
    // file opened for reading too.
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The first try does not block, so `waiting` is called only when another holder is really in
    // the way.
    int result = ::flock(fd, LOCK_EX | LOCK_NB);
    if (result != 0 && errno == EWOULDBLOCK) {
        waiting();
        do
            result = ::flock(fd, LOCK_EX);
        while (result != 0 && errno == EINTR);
    }
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The lock file stays in the folder. Removing it could let one run lock the old file while another
// locks a new one of the same name.
void Unlock(int fd)
{
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// May return fewer bytes than asked before the end of the file; only 0 marks the end.
int64_t Read(int fd, void* buffer, size_t size)
{
    return ::read(fd, buffer, size);
}

// A write may be partial, so the caller has to go on with the remaining bytes.
int64_t Write(int fd, const void* buffer, size_t size)
{
    return ::write(fd, buffer, size);
}

int64_t ReadAt(int fd, void* buffer, size_t size, uint64_t offset)
{
    // pread leaves the descriptor's position alone, so it does not disturb Read, Write or Seek on
    // the same descriptor.
    return ::pread(fd, buffer, size, off_t(offset));
}

int64_t WriteAt(int fd, const void* buffer, size_t size, uint64_t offset)
{
    return ::pwrite(fd, buffer, size, off_t(offset));
}

bool Seek(int fd, uint64_t offset)
{
    return ::lseek(fd, off_t(offset), SEEK_SET) >= 0;
}

int64_t FileLength(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return -1;
    return int64_t(info.st_size);
}

bool Reserve(int fd, uint64_t offset, uint64_t length)
{
    // Mode 0 also lengthens the file when the range passes its end; the new part reads as zeros.
    return ::fallocate(fd, 0, off_t(offset), off_t(length)) == 0;
}

bool SetLength(int fd, uint64_t length)
{
    return ::ftruncate(fd, off_t(length)) == 0;
}

int64_t CopyRange(int in, uint64_t& inOffset, int out, uint64_t& outOffset, size_t size)
{
    loff_t from = loff_t(inOffset);
    loff_t to = loff_t(outOffset);
    // Given explicit offsets, the kernel advances `from` and `to` by the bytes copied and leaves
    // both descriptors' positions alone. A call may copy less than `size`, so callers repeat it
    // with the updated offsets; 0 means `in` has ended.
    const ssize_t copied = ::copy_file_range(in, &from, out, &to, size, 0);
    inOffset = uint64_t(from);
    outOffset = uint64_t(to);
    return copied;
}

FileSystemKind FileSystemOf(int fd)
{
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return FileSystemKind::Other;
    // The magic numbers of linux/magic.h.
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL: return FileSystemKind::Ext4;
    case 0x58465342UL: return FileSystemKind::Xfs;
    case 0x01021994UL: return FileSystemKind::Tmpfs;
    default: return FileSystemKind::Other;
    }
}

const uint8_t* MapReadOnly(int fd, uint64_t size)
{
    void* mapped = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    // mmap reports failure as MAP_FAILED, which is not null; a `size` of 0 fails this way too. The
    // map outlives the closing of `fd`, but touching pages wholly beyond the file's end raises
    // SIGBUS.
    return mapped == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(mapped);
}

void Unmap(const uint8_t* map, uint64_t size)
{
    ::munmap(const_cast<uint8_t*>(map), size_t(size));
}

std::string TextModeLines(std::string text)
{
    return text;
}

// ---- memory ----------------------------------------------------------------

void* AlignedAlloc(size_t size, size_t alignment)
{
    void* block = nullptr;
    // `alignment` must be a power of two and a multiple of the pointer size, or the call is
    // refused.
    if (posix_memalign(&block, alignment, size) != 0)
        return nullptr;
    return block;
}

void AlignedFree(void* block)
{
    std::free(block);
}

// ---- console ---------------------------------------------------------------

bool StandardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

size_t StandardErrorColumns()
{
    winsize size{};
    // Fails when standard error is not a terminal, for example when redirected to a file.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

} // namespace vela::platform

#endif // _WIN32
