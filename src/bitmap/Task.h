#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bitmap/Semaphore.h"

namespace vela {

// One share of a job, owned by its task set and reused for every job of that
// set. Concrete tasks are the ATask classes nested in the sets.
class Task {
public:
    std::shared_ptr<Semaphore> semaphore;
    uint64_t index;
    uint64_t count;

    Task(std::shared_ptr<Semaphore> semaphore, uint64_t index, uint64_t count)
        : semaphore(std::move(semaphore)), index(index), count(count)
    {
    }
    virtual ~Task() = default;

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    virtual void Run() = 0;
    virtual void Done();

    // What a worker calls: Run, then Done, whatever Run did. A failure inside
    // Run cannot travel across the worker thread, so its text is kept here
    // for the set's Wait to rethrow on the owner's thread.
    void Perform() noexcept;

    // Whether Run failed in the last job, and why. Written by the worker
    // before Done, read by the owner after Wait's Acquire, so the semaphore
    // orders the two.
    bool Failed() const { return failed; }
    const std::string& Error() const { return error; }
    void ClearError();

private:
    bool failed = false;
    std::string error;
};

} // namespace vela
