#pragma once

#include <cstdint>
#include <memory>

#include "bitmap/Bitmap.h"
#include "bitmap/TaskSet.h"

namespace vela {

// Places a source bitmap into a larger destination at an offset, converting
// sample widths, on every worker; each active task takes one contiguous
// band of source lines.
class TaskSet_FillBitmap : public TaskSet {
public:
    class ATask : public Task {
    public:
        uint64_t activeCount;
        Bitmap* destination = nullptr;
        const Bitmap* source = nullptr;
        uint16_t offsetX = 0;
        uint16_t offsetY = 0;

        ATask(std::shared_ptr<Semaphore> semaphore, uint64_t index, uint64_t count)
            : Task(std::move(semaphore), index, count), activeCount(count)
        {
        }

        void Run() override;
    };

    explicit TaskSet_FillBitmap(std::shared_ptr<ThreadPool> pool = ThreadPool::Instance());

    ATask& GetTask(size_t i) const { return TaskAs<ATask>(i); }

    // Writes the job into every task, one active task per source line at
    // most. Pixel types, compression and fit are the caller's to check (as
    // FillFromBitmap does); the data types are checked by the tasks and a
    // mismatch comes back from Wait.
    void Prepare(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY);

private:
    void CreateTasks();
};

} // namespace vela
