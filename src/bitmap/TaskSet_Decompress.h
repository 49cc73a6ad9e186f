#pragma once

#include <cstdint>
#include <memory>

#include "bitmap/Bitmap.h"
#include "bitmap/TaskSet.h"

namespace vela {

// Unpacks a Bitpack12 bitmap into 16-bit samples on every worker; each task
// takes a contiguous range of pixel pairs of the one continuous packed
// stream.
class TaskSet_Decompress : public TaskSet {
public:
    // Fewer pixels than this run on one task, and every active task gets at
    // least this many.
    static constexpr uint64_t MinPixelsPerTask = 20;

    class ATask : public Task {
    public:
        uint64_t activeCount;
        Bitmap* destination = nullptr;
        const Bitmap* source = nullptr;

        ATask(std::shared_ptr<Semaphore> semaphore, uint64_t index, uint64_t count)
            : Task(std::move(semaphore), index, count), activeCount(count)
        {
        }

        void Run() override;
    };

    explicit TaskSet_Decompress(std::shared_ptr<ThreadPool> pool = ThreadPool::Instance());

    ATask& GetTask(size_t i) const { return TaskAs<ATask>(i); }

    // Checks the pair and writes the job into every task; throws Exception
    // before touching any task when the pair cannot be unpacked. Both
    // bitmaps must stay alive until Wait has returned.
    void Prepare(Bitmap& destination, const Bitmap& source);

private:
    void CreateTasks();
};

} // namespace vela
