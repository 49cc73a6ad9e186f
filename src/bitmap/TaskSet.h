#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "bitmap/Semaphore.h"
#include "bitmap/Task.h"
#include "bitmap/ThreadPool.h"

namespace vela {

// One kind of job split over every worker of a pool: one task per worker,
// made once and reused. Before each job the owner writes the job's
// parameters into every task, then calls Execute and later Wait. Only the
// owning thread calls Execute and Wait.
class TaskSet {
public:
    explicit TaskSet(std::shared_ptr<ThreadPool> pool);

    // Waits for a job still in flight (its tasks sit in the pool's queue and
    // point back here), then destroys the tasks.
    virtual ~TaskSet();

    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Queues every task. A job still in flight is collected first (through
    // Wait, so its failure is thrown here): a task must never sit in the
    // queue twice.
    virtual void Execute();

    // Returns once every task, active or not, has run (at once when no job
    // is in flight). When a task failed,
    // the failure of the lowest task index is thrown as Exception after all
    // tasks are collected; the set is then ready for the next job.
    virtual void Wait();

    // Lets a set fill its task list itself; true means it did.
    virtual bool ProvideTasks(std::shared_ptr<Semaphore> semaphore, std::vector<std::unique_ptr<Task>>& tasks);

    virtual void DeleteTasks();

    const std::vector<std::unique_ptr<Task>>& Tasks() const { return tasks; }
    const std::shared_ptr<ThreadPool>& Pool() const { return pool; }

    // True between Execute and the end of the matching Wait.
    bool Pending() const { return pending; }

protected:
    // The construction step shared by every concrete set: one T per pool
    // thread, T built with (semaphore, index, count). A task that cannot be
    // allocated fails the whole set with std::bad_alloc, because every job
    // split assumes a task for each index.
    template <typename T>
    void CreateTasksOf()
    {
        if (ProvideTasks(semaphore, tasks))
            return;
        DeleteTasks();
        const size_t n = pool->ThreadCount();
        tasks.reserve(n);
        for (size_t i = 0; i < n; ++i)
            tasks.push_back(std::make_unique<T>(semaphore, i, n));
    }

    // The concrete task at `i`; the sets only ever hold their own ATask.
    template <typename T>
    T& TaskAs(size_t i) const
    {
        return static_cast<T&>(*tasks[i]);
    }

    std::shared_ptr<ThreadPool> pool;
    std::vector<std::unique_ptr<Task>> tasks;
    std::shared_ptr<Semaphore> semaphore;

private:
    bool pending = false;
};

} // namespace vela
