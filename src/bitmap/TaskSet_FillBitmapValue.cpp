/*
 * Fills a bitmap with one value, split into bands of lines that are counted in samples of the
 * destination's type. Prepare only stores the job; Run finds the type and converts the value to
 * it.
 */
#include "bitmap/TaskSet_FillBitmapValue.h"

#include <algorithm>

#include "bitmap/PixelOps.h"
#include "bitmap/SampleDispatch.h"

namespace vela {

void TaskSet_FillBitmapValue::ATask::Run()
{
    if (index >= activeCount)
        return;
    DispatchSampleType(destination->format.dataType, "Unsupported destination bitmap data type", [&](auto t) {
        using T = typename decltype(t)::type;
        // Whole lines per task; a trailing partial sample of the buffer is
        // left alone, as the serial fill does.
        const uint64_t samples = destination->size / sizeof(T);
        const pixel::LineBand band = pixel::BandOfLines(destination->height, index, activeCount);
        const uint64_t lineSamples = destination->stride / sizeof(T);
        const uint64_t first = std::min(samples, band.first * lineSamples);
        // The last band runs to the end of the buffer, not of the last line: 3 lines of stride 8
        // in 28 bytes of 16-bit samples end at sample 12, yet the fill goes on to 14.
        const uint64_t end = band.end == destination->height ? samples : std::min(samples, band.end * lineSamples);
        if (end > first)
            pixel::FillSamples<T>(destination->data, first, end - first, pixel::FillValueSample<T>(value));
    });
}

TaskSet_FillBitmapValue::TaskSet_FillBitmapValue(std::shared_ptr<ThreadPool> pool) : TaskSet(std::move(pool))
{
    CreateTasks();
}

void TaskSet_FillBitmapValue::CreateTasks()
{
    CreateTasksOf<ATask>();
}

void TaskSet_FillBitmapValue::Prepare(Bitmap& destination, double value)
{
    for (size_t i = 0; i < tasks.size(); ++i) {
        ATask& task = GetTask(i);
        task.activeCount = std::min<uint64_t>(destination.height, task.count);
        task.destination = &destination;
        task.value = value;
    }
}

} // namespace vela
