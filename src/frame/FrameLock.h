#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vela {

// Writer-preferring reader-writer lock of a frame: a waiting writer raises
// its flag before it waits for the readers to leave, so new readers queue
// behind it. The member names let std::unique_lock and std::shared_lock
// manage it.
class FrameLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex mutex;
    std::condition_variable gate;
    std::condition_variable readersGone;
    uint32_t readers = 0;
    bool writer = false;
};

} // namespace vela
