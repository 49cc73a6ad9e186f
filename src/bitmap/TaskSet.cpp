/*
 * Queues a group of tasks on a thread pool and collects them through one semaphore. The pending
 * flag links the two halves: Execute sets it, and Wait and the destructor check it before taking
 * one completion per task.
 */
#include "bitmap/TaskSet.h"

#include <string>

#include "common/Exception.h"

namespace vela {

TaskSet::TaskSet(std::shared_ptr<ThreadPool> pool)
    : pool(std::move(pool)), semaphore(std::make_shared<Semaphore>())
{
}

TaskSet::~TaskSet()
{
    // Wait is not used here because it can throw, and an exception leaving a destructor ends the
    // program.
    if (pending)
        semaphore->Acquire(tasks.size());
    DeleteTasks();
    semaphore.reset();
    pool.reset();
}

void TaskSet::Execute()
{
    if (pending)
        Wait();
    pending = true;
    pool->Enqueue(tasks);
}

void TaskSet::Wait()
{
    // Nothing in flight: waiting for completions that never come would hang.
    if (!pending)
        return;
    semaphore->Acquire(tasks.size());
    // Cleared before any throw: the completions are used up, so acquiring them again would block.
    pending = false;

    const Task* failed = nullptr;
    for (const auto& task : tasks) {
        if (task->Failed()) {
            failed = task.get();
            break;
        }
    }
    if (!failed)
        return;
    // Copied before the loop below empties the stored texts.
    std::string message = failed->Error().empty() ? std::string("Task failed") : failed->Error();
    for (auto& task : tasks)
        task->ClearError();
    throw Exception(message);
}

bool TaskSet::ProvideTasks(std::shared_ptr<Semaphore>, std::vector<std::unique_ptr<Task>>&)
{
    return false;
}

void TaskSet::DeleteTasks()
{
    tasks.clear();
}

} // namespace vela
