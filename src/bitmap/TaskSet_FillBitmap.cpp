/*
 * Copies a source bitmap into a destination by bands of source lines, with the sample types chosen
 * at run time. Prepare only stores the job and checks nothing. Run resolves the destination type,
 * then the source type, so that each pair of types gets its own PlaceLines.
 */
#include "bitmap/TaskSet_FillBitmap.h"

#include <algorithm>

#include "bitmap/PixelOps.h"
#include "bitmap/SampleDispatch.h"

namespace vela {

void TaskSet_FillBitmap::ATask::Run()
{
    if (index >= activeCount)
        return;
    DispatchSampleType(destination->format.dataType, "Unsupported destination bitmap data type", [&](auto d) {
        DispatchSampleType(source->format.dataType, "Unsupported source bitmap data type", [&](auto s) {
            const pixel::LineBand band = pixel::BandOfLines(source->height, index, activeCount);
            pixel::PlaceLines<typename decltype(d)::type, typename decltype(s)::type>(
                *destination, *source, offsetX, offsetY, band.first, band.end);
        });
    });
}

TaskSet_FillBitmap::TaskSet_FillBitmap(std::shared_ptr<ThreadPool> pool) : TaskSet(std::move(pool))
{
    CreateTasks();
}

void TaskSet_FillBitmap::CreateTasks()
{
    CreateTasksOf<ATask>();
}

void TaskSet_FillBitmap::Prepare(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY)
{
    for (size_t i = 0; i < tasks.size(); ++i) {
        ATask& task = GetTask(i);
        // A source without lines makes every task inactive, so Run returns before it looks at
        // either data type.
        task.activeCount = std::min<uint64_t>(source.height, task.count);
        task.destination = &destination;
        task.source = &source;
        task.offsetX = offsetX;
        task.offsetY = offsetY;
    }
}

} // namespace vela
