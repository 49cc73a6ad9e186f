// The parts of the platform layer that read the same on every system.
#include "platform/Platform.h"

#include <cerrno>

namespace vela::platform {

std::string LastErrorText()
{
    return ErrorText(errno);
}

std::string OneLine(const std::string& text)
{
    std::string oneLine;
    oneLine.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n')
            oneLine += c;
    return oneLine;
}

bool ReadToEnd(int fd, const std::function<void(const uint8_t* data, size_t size)>& take)
{
    // One 1 MiB block serves every read, so `take` must use or copy the bytes before it returns.
    // An empty file ends the loop without a call to `take`.
    std::vector<uint8_t> block(size_t(1) << 20);
    for (;;) {
        const int64_t got = Read(fd, block.data(), block.size());
        // An interrupted read has moved no data, so it is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        take(block.data(), size_t(got));
    }
}

bool ReadFileToEnd(const std::string& path, const std::function<void(const uint8_t* data, size_t size)>& take)
{
    int fd;
    do {
        fd = OpenForReading(path);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const bool read = ReadToEnd(fd, take);
    // CloseFile may change errno, so the value ReadToEnd left is put back for the caller.
    const int error = errno;
    CloseFile(fd);
    errno = error;
    return read;
}

} // namespace vela::platform
