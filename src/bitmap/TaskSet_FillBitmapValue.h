#pragma once

#include <cstdint>
#include <memory>

#include "bitmap/Bitmap.h"
#include "bitmap/TaskSet.h"

namespace vela {

// Sets every sample of a bitmap to one value on every worker, each active
// task one contiguous band of lines.
class TaskSet_FillBitmapValue : public TaskSet {
public:
    class ATask : public Task {
    public:
        uint64_t activeCount;
        Bitmap* destination = nullptr;
        double value = 0.0;

        ATask(std::shared_ptr<Semaphore> semaphore, uint64_t index, uint64_t count)
            : Task(std::move(semaphore), index, count), activeCount(count)
        {
        }

        void Run() override;
    };

    explicit TaskSet_FillBitmapValue(std::shared_ptr<ThreadPool> pool = ThreadPool::Instance());

    ATask& GetTask(size_t i) const { return TaskAs<ATask>(i); }

    // Writes the job into every task, one active task per line at most.
    // Compression is the caller's to check; the data type is checked by the
    // tasks and a mismatch comes back from Wait.
    void Prepare(Bitmap& destination, double value);

private:
    void CreateTasks();
};

} // namespace vela
