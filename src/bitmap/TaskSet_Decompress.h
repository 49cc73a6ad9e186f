#pragma once

#include <cstdint>
#include <memory>

#include "bitmap/Bitmap.h"
#include "bitmap/TaskSet.h"

namespace vela {

// Unpacks a Bitpack12 bitmap into 16-bit samples on every worker. Into a
// bitmap of the same size, each task takes a contiguous range of pixel pairs
// of the one continuous packed stream; placed into a larger bitmap (a ROI
// unpacked straight onto its page), each task takes a band of lines.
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
        bool placed = false;
        uint16_t offsetX = 0;
        uint16_t offsetY = 0;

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
    // The same, placing the unpacked lines at (offsetX, offsetY) of a 16-bit
    // mono `destination` that the source fits in.
    void PrepareAt(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY);

    // Whether PrepareAt accepts the pair; it throws Exception exactly when
    // this is false.
    static bool CanPlace(const Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY);
    // Unpacks lines [firstLine, endLine) of `source` into `destination` at
    // (offsetX, offsetY) on the calling thread. Throws Exception, writing
    // nothing, for a pair CanPlace refuses.
    static void PlaceLines(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY,
                           uint64_t firstLine, uint64_t endLine);

private:
    void CreateTasks();
    static void CheckSource(const Bitmap& source);
};

} // namespace vela
