// Preloaded into the converter by the tests (LD_PRELOAD): once a write to
// one of the converter's temporary files has reached byte KSF_FLIP_AT of
// it, that byte is changed on the disk, as a faulty disk, controller or bus
// would change it after the write returned. --verify must find it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);

std::atomic<bool> flipped{false};

void FlipIfReached(Pwrite write, int fd, ssize_t written, off_t offset)
{
    const char* at = std::getenv("KSF_FLIP_AT");
    if (!at || written <= 0 || flipped.load())
        return;
    const unsigned long long target = std::strtoull(at, nullptr, 10);
    if (target < static_cast<unsigned long long>(offset) ||
        target >= static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(written))
        return;
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    if (!std::strstr(path, ".ksf2tiff-") || !std::strstr(path, ".part") || flipped.exchange(true))
        return;
    unsigned char byte = 0;
    if (pread(fd, &byte, 1, off_t(target)) != 1)
        return;
    byte ^= 0x01;
    write(fd, &byte, 1, off_t(target));
}

Pwrite Next(const char* name)
{
    return reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    static const Pwrite next = Next("pwrite");
    const ssize_t written = next(fd, buffer, size, offset);
    FlipIfReached(next, fd, written, offset);
    return written;
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset)
{
    static const Pwrite next = Next("pwrite64");
    const ssize_t written = next(fd, buffer, size, offset);
    FlipIfReached(next, fd, written, offset);
    return written;
}
