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
        const uint64_t samples = destination->size / sizeof(T);
        const uint64_t chunk = samples / activeCount;
        const uint64_t mine = chunk + (index == activeCount - 1 ? samples % activeCount : 0);
        if (mine != 0)
            pixel::FillSamples<T>(destination->data, index * chunk, mine, pixel::FillValueSample<T>(value));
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
