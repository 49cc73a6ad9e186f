/*
 * Keeps a growing sequence of bytes in memory and moves it to a scratch file whenever the memory
 * limit is reached. The first fileBytes bytes lie in the file and the rest in memory, so a
 * position means the same before and after a spill. The first failure is kept in error, which the
 * readers share, and it makes later appends and reads fail.
 */
#include "common/SpillStore.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vela {

namespace {

// Bytes of the scratch file a reader takes at once.
constexpr size_t kReadBytes = size_t(1) << 20;

} // namespace

SpillStore::SpillStore(std::string folder_, size_t memoryLimit_)
    : folder(std::move(folder_)), memoryLimit(std::max<size_t>(memoryLimit_, 1))
{
}

SpillStore::~SpillStore()
{
    if (fd >= 0)
        platform::CloseFile(fd);
}

bool SpillStore::Spill()
{
    if (fd < 0) {
        fd = platform::OpenScratch(folder);
        if (fd < 0) {
            // Zero means no failure, so a missing errno is replaced by EIO.
            error = errno != 0 ? errno : EIO;
            return false;
        }
    }
    const uint8_t* data = memory.data();
    size_t left = memory.size();
    uint64_t at = fileBytes;
    while (left > 0) {
        const int64_t written = platform::WriteAt(fd, data, left, at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
            return false;
        }
        data += written;
        left -= size_t(written);
        at += uint64_t(written);
    }
    // Advanced only after everything is written; a failure halfway leaves both the count and the
    // memory as they were.
    fileBytes = at;
    memory.clear();
    return true;
}

bool SpillStore::Append(const void* data, size_t size)
{
    if (error != 0)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With a limit of 100, appending 60 and then 60 bytes spills all 120 at once.
    memory.insert(memory.end(), bytes, bytes + size);
    // Once spilled, memory holds one write's worth at most.
    if (memory.size() >= memoryLimit && !Spill())
        return false;
    return true;
}

void SpillStore::Truncate(uint64_t size)
{
    if (size >= Size())
        return;
    // With 100 bytes in the file and 20 in memory, cutting to 110 keeps 10 in memory; cutting to
    // 40 drops them all and shortens the file.
    if (size >= fileBytes) {
        memory.resize(size_t(size - fileBytes));
        return;
    }
    // Into the scratch file: what is beyond it is dropped with what memory
    // holds; readers that buffered it read it again.
    memory.clear();
    fileBytes = size;
    if (fd >= 0 && !platform::SetLength(fd, size))
        error = errno != 0 ? errno : EIO;
}

bool SpillStore::Reader::Read(void* out, size_t size)
{
    SpillStore& s = *store;
    // Written as a subtraction, after checking size, so that a large position or size cannot
    // overflow.
    if (s.error != 0 || size > s.Size() || position > s.Size() - size)
        return false;
    auto* to = static_cast<uint8_t*>(out);
    while (size > 0) {
        // The range was checked above, so from here on all that is left lies in memory.
        if (position >= s.fileBytes) {
            std::memcpy(to, s.memory.data() + (position - s.fileBytes), size);
            position += size;
            return true;
        }
        // An empty buffer also fails this test and is filled.
        if (position < bufferAt || position >= bufferAt + buffer.size()) {
            buffer.resize(size_t(std::min<uint64_t>(kReadBytes, s.fileBytes - position)));
            size_t done = 0;
            while (done < buffer.size()) {
                const int64_t got = platform::ReadAt(s.fd, buffer.data() + done, buffer.size() - done, position + done);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    s.error = got < 0 ? errno : EIO;
                    // Emptied so that a partly filled buffer is not used as file content.
                    buffer.clear();
                    return false;
                }
                done += size_t(got);
            }
            bufferAt = position;
        }
        // With a buffer covering the first 1048576 bytes, 20 bytes at position 1048570 take 6 from
        // it and 14 after a refill or from memory.
        const size_t n = size_t(std::min<uint64_t>(size, bufferAt + buffer.size() - position));
        std::memcpy(to, buffer.data() + (position - bufferAt), n);
        to += n;
        position += n;
        size -= n;
    }
    return true;
}

} // namespace vela
