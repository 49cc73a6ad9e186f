// Preloaded into the converter by the tests (LD_PRELOAD): every fsync and
// rename the converter makes is written, in order, to the file named by
// KSF_SYNC_LOG: "fsync <path of the descriptor>" and "rename <from> <to>",
// so that a test sees what --sync flushes and when; and a rename to the name
// KSF_FAIL_RENAME_TO fails.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Note(const std::string& line)
{
    const char* log = std::getenv("KSF_SYNC_LOG");
    if (!log)
        return;
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

std::string PathOf(int fd)
{
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string("?");
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    Note("fsync " + PathOf(fd));
    return next(fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    Note("fsync " + PathOf(fd));
    return next(fd);
}

extern "C" int rename(const char* from, const char* to)
{
    static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    // KSF_FAIL_RENAME_TO=<name>: a rename to a path ending in it fails, as
    // one to a file system that fails it would.
    const char* refused = std::getenv("KSF_FAIL_RENAME_TO");
    const size_t toSize = std::strlen(to);
    if (refused && *refused && toSize >= std::strlen(refused) &&
        std::strcmp(to + toSize - std::strlen(refused), refused) == 0) {
        errno = EIO;
        return -1;
    }
    const int result = next(from, to);
    if (result == 0) {
        // Absolute, as the descriptors' paths are.
        char cwd[PATH_MAX];
        const std::string folder = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
        const auto absolute = [&](const char* p) {
            if (p[0] == '/')
                return std::string(p);
            return folder + "/" + (std::strncmp(p, "./", 2) == 0 ? p + 2 : p);
        };
        Note("rename " + absolute(from) + " " + absolute(to));
    }
    return result;
}
