#include "bitmap/Semaphore.h"

namespace vela {

void Semaphore::Release(uint64_t n)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        count += n;
    }
    condition.notify_one();
}

void Semaphore::Acquire(uint64_t n)
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return count >= n; });
    count -= n;
}

} // namespace vela
