#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "bitmap/Task.h"

namespace vela {

// Fixed set of worker threads taking tasks from one first-in, first-out
// queue. Tasks are not owned by the pool: they belong to their task sets,
// which wait for them before they run again or go away.
class ThreadPool {
public:
    // The process-wide pool with one worker per hardware thread (at least
    // one), made on first use. A failure to start a thread is thrown to the
    // caller; a later call tries again.
    static std::shared_ptr<ThreadPool> Instance();

    // Starts `threadCount` workers (at least one, so that no job can be
    // left without anyone to run it). Throws std::system_error when the
    // platform cannot start a thread; workers already started are stopped.
    explicit ThreadPool(size_t threadCount);

    // Lets running tasks finish, stops every worker and drops what is still
    // queued.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the tasks in list order under one lock. One task wakes one
    // worker, a whole set wakes them all. Dropped once the pool is stopping.
    // Workers take tasks in queue order, except that worker i picks task i
    // of a set first when it is among the next ThreadCount() queued tasks.
    void Enqueue(std::span<const std::unique_ptr<Task>> tasks);

    size_t ThreadCount() const { return threads.size(); }

private:
    void WorkerLoop(size_t worker);
    Task* TakeTask(size_t worker);

    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::deque<Task*> queue;
    std::mutex mutex;
    std::condition_variable condition;
    // Fixed before the first worker starts; workers read it without the
    // threads list, which is still growing while they start.
    size_t workerCount = 0;
};

} // namespace vela
