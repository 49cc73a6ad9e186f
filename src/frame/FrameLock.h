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

    // Who holds the lock and who waits, as one consistent picture: for tests
    // that must know where their threads are rather than guess from times.
    struct State {
        uint32_t readers = 0;       // inside
        bool writer = false;        // a writer inside or waiting for the readers to leave
        uint32_t queuedReaders = 0; // waiting to enter
    };
    State Peek();

private:
    std::mutex mutex;
    std::condition_variable gate;
    std::condition_variable readersGone;
    uint32_t readers = 0;
    bool writer = false;
    uint32_t queuedReaders = 0;
};

} // namespace vela
