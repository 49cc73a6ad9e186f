/*
 * One mutex guards the counts and the writer flag. Readers and further writers wait at gate, while
 * readersGone wakes the one writer that has already raised the flag.
 */
#include "frame/FrameLock.h"

#include <limits>

namespace vela {

namespace {
constexpr uint32_t kMaxReaders = std::numeric_limits<uint32_t>::max();
}

void FrameLock::lock()
{
    std::unique_lock<std::mutex> guard(mutex);
    gate.wait(guard, [this] { return !writer; });
    writer = true;
    // Waiting releases the mutex, so readers inside can leave while the raised flag keeps new ones
    // out.
    readersGone.wait(guard, [this] { return readers == 0; });
}

void FrameLock::unlock()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        writer = false;
    }
    gate.notify_all();
}

void FrameLock::lock_shared()
{
    std::unique_lock<std::mutex> guard(mutex);
    ++queuedReaders;
    gate.wait(guard, [this] { return !writer && readers != kMaxReaders; });
    --queuedReaders;
    ++readers;
}

FrameLock::State FrameLock::Peek()
{
    std::lock_guard<std::mutex> guard(mutex);
    return {readers, writer, queuedReaders};
}

void FrameLock::unlock_shared()
{
    uint32_t before;
    bool writerWaiting;
    {
        std::lock_guard<std::mutex> guard(mutex);
        before = readers--;
        writerWaiting = writer;
    }
    // Only the last reader out wakes the writer. Without a writer, gate needs a signal only when
    // the count was full.
    if (writerWaiting && before == 1)
        readersGone.notify_one();
    else if (!writerWaiting && before == kMaxReaders)
        gate.notify_all();
}

} // namespace vela
