#pragma once

#include <cstdint>
#include <memory>

#include "bitmap/TaskSet.h"

namespace vela {

// Copies one block of bytes on every worker, each task a contiguous range.
class TaskSet_CopyMemory : public TaskSet {
public:
    // Copies below this many bytes are not worth waking the other workers.
    static constexpr uint64_t ParallelThreshold = 4096;

    class ATask : public Task {
    public:
        uint64_t activeCount;
        uint8_t* destination = nullptr;
        const uint8_t* source = nullptr;
        uint64_t byteCount = 0;

        ATask(std::shared_ptr<Semaphore> semaphore, uint64_t index, uint64_t count)
            : Task(std::move(semaphore), index, count), activeCount(count)
        {
        }

        void Run() override;
    };

    explicit TaskSet_CopyMemory(std::shared_ptr<ThreadPool> pool = ThreadPool::Instance());

    ATask& GetTask(size_t i) const { return TaskAs<ATask>(i); }

    // Writes the job into every task: all tasks active from
    // ParallelThreshold bytes on, else one. Execute and Wait follow.
    void Prepare(uint8_t* destination, const uint8_t* source, uint64_t byteCount);

    // Prepare, Execute and Wait in one call.
    void Copy(uint8_t* destination, const uint8_t* source, uint64_t byteCount);

private:
    void CreateTasks();
};

} // namespace vela
