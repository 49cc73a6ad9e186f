#include "bitmap/ThreadPool.h"

#include <algorithm>

#include "platform/UsableCpus.h"

namespace vela {

std::shared_ptr<ThreadPool> ThreadPool::Instance()
{
    // A function-local static is initialised once even when the first calls
    // race, and is retried when the constructor throws.
    static const std::shared_ptr<ThreadPool> instance =
        std::make_shared<ThreadPool>(std::max<size_t>(1, cpus::Usable()));
    return instance;
}

ThreadPool::ThreadPool(size_t threadCount)
{
    threadCount = std::max<size_t>(1, threadCount);
    workerCount = threadCount;
    threads.reserve(threadCount);
    try {
        for (size_t i = 0; i < threadCount; ++i)
            threads.emplace_back(&ThreadPool::WorkerLoop, this, i);
    } catch (...) {
        // The destructor does not run for a half-built pool, and a joinable
        // thread left behind would end the process.
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop.exchange(true);
        }
        condition.notify_all();
        for (auto& thread : threads)
            thread.join();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    {
        // Set under the lock so that a worker between its check and its wait
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        stop.exchange(true);
    }
    condition.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    queue.clear();
    threads.clear();
}

void ThreadPool::Enqueue(std::span<const std::unique_ptr<Task>> tasks)
{
    if (tasks.size() == 1) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop)
                return;
            queue.push_back(tasks.front().get());
        }
        condition.notify_one();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop)
            return;
        for (const auto& task : tasks)
            queue.push_back(task.get());
    }
    condition.notify_all();
}

void ThreadPool::WorkerLoop(size_t worker)
{
    while (!stop) {
        Task* task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [this] { return !queue.empty() || stop; });
            if (stop)
                return;
            task = TakeTask(worker);
        }
        task->Perform();
    }
}

Task* ThreadPool::TakeTask(size_t worker)
{
    // Task i of a set goes to worker i when it is among the next few queued
    // tasks: a set's part i then runs on the same thread from job to job,
    // which the system mostly keeps on one core, and its cache lines stay
    // there (a cache-resident frame split over whichever worker comes first
    // is filled slower than by one core alone). Otherwise the front of the
    // queue, so that a free worker never idles while work is queued.
    const size_t window = std::min(queue.size(), workerCount);
    for (size_t k = 0; k < window; ++k) {
        Task* candidate = queue[k];
        if (candidate->count == workerCount && candidate->index == worker) {
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(k));
            return candidate;
        }
    }
    Task* front = queue.front();
    queue.pop_front();
    return front;
}

} // namespace vela
