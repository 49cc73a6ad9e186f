#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vela {

// Counts task completions for one task set. A set has a single waiter (the
// thread that owns it), so waking one waiter per Release is enough.
class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Release(uint64_t n);
    void Acquire(uint64_t n);

private:
    uint64_t count = 0;
    std::mutex mutex;
    std::condition_variable condition;
};

} // namespace vela
