#include "bitmap/Semaphore.h"

namespace vela {

void Semaphore::Release(uint64_t n)
{
    // Wake while still holding the lock: the waiter may return from Acquire
    // and destroy this semaphore (with its task set) as soon as the lock is
    // free, so nothing may touch the condition after the unlock.
    std::lock_guard<std::mutex> lock(mutex);
    count += n;
    condition.notify_one();
}

void Semaphore::Acquire(uint64_t n)
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return count >= n; });
    count -= n;
}

} // namespace vela
