/*
 * Splits one memcpy into contiguous byte ranges that run as pool tasks: Prepare stores the same
 * job in each task, and Run derives its own range from its index, so that no two active tasks
 * write the same byte.
 */
#include "bitmap/TaskSet_CopyMemory.h"

#include <cstring>

namespace vela {

void TaskSet_CopyMemory::ATask::Run()
{
    if (index >= activeCount)
        return;
    const uint64_t chunk = byteCount / activeCount;
    uint64_t bytes = chunk;
    // The last active task also takes the remainder: 4099 bytes over 4 tasks make ranges of 1024,
    // 1024, 1024 and 1027 bytes.
    if (index == activeCount - 1)
        bytes += byteCount % activeCount;
    if (bytes != 0)
        std::memcpy(destination + index * chunk, source + index * chunk, bytes);
}

TaskSet_CopyMemory::TaskSet_CopyMemory(std::shared_ptr<ThreadPool> pool) : TaskSet(std::move(pool))
{
    CreateTasks();
}

void TaskSet_CopyMemory::CreateTasks()
{
    CreateTasksOf<ATask>();
}

void TaskSet_CopyMemory::Prepare(uint8_t* destination, const uint8_t* source, uint64_t byteCount)
{
    for (size_t i = 0; i < tasks.size(); ++i) {
        ATask& task = GetTask(i);
        task.activeCount = byteCount >= ParallelThreshold ? task.count : 1;
        task.destination = destination;
        task.source = source;
        task.byteCount = byteCount;
    }
}

void TaskSet_CopyMemory::Copy(uint8_t* destination, const uint8_t* source, uint64_t byteCount)
{
    Prepare(destination, source, byteCount);
    Execute();
    Wait();
}

} // namespace vela
