/*
 * Checks the worker pool and the task sets that run on it, from outside: a job is started with
 * Execute, collected with Wait, and then judged by what its tasks left behind. ProbeSet supplies
 * tasks that count their passes and can be slowed, made to throw or made to meet, while the fill,
 * place and copy sets run the same cycle on real memory. Task fields are shared between test
 * thread and workers without a lock, so the tests touch them only while no job is in flight.
 * Several tests repeat with one worker and with more.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/TaskSet.h"
#include "bitmap/TaskSet_CopyMemory.h"
#include "bitmap/TaskSet_FillBitmap.h"
#include "bitmap/TaskSet_FillBitmapValue.h"
#include "bitmap/ThreadPool.h"
#include "platform/UsableCpus.h"
#include "common/Exception.h"
#include "BitmapTestUtil.h"

using namespace vela;
using vela::test::GuardedBitmap;
using vela::test::MakeFormat;
using vela::test::Pool;

namespace {

// Meeting point for tasks that must all be running at the same time.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable condition;
    // This only ever counts up, so one Rendezvous serves one job; in a second job the old arrivals
    // would already satisfy the wait.
    uint64_t arrived = 0;
    uint64_t required = 0;
};

// A set whose tasks record what the pool did with them. The counters are
// written by the workers and read after Wait, which orders the two.
class ProbeSet : public TaskSet {
public:
    class ATask : public Task {
    public:
        // Tasks whose index is below this do the work. It starts at count, which makes every task
        // active until a test lowers it.
        uint64_t activeCount;
        Rendezvous* rendezvous = nullptr;
        const char* failure = nullptr;
        std::chrono::milliseconds delay{0};  // a slow pass through the queue
        // Counts every pass, including those of inactive tasks; activeRuns counts only passes that
        // get beyond the index check.
        int runs = 0;
        int activeRuns = 0;
        int dones = 0;
        bool metAll = false;
        std::thread::id thread;

        ATask(std::shared_ptr<Semaphore> semaphore, uint64_t index, uint64_t count)
            : Task(std::move(semaphore), index, count), activeCount(count)
        {
        }

        void Run() override
        {
            // The sleep comes before the counters change, so a Wait that returned too early would
            // find runs one short.
            std::this_thread::sleep_for(delay);
            ++runs;
            if (index >= activeCount)
                return;
            // Counted before the throw below, so a failing pass is an active run too.
            ++activeRuns;
            thread = std::this_thread::get_id();
            if (failure)
                throw std::runtime_error(failure);
            if (rendezvous) {
                // The lock is held from the increment until wait_for releases it, so no arrival
                // can slip in between the check and the sleep.
                std::unique_lock<std::mutex> lock(rendezvous->mutex);
                ++rendezvous->arrived;
                rendezvous->condition.notify_all();
                // The time limit turns a pool that runs tasks one after another into a test
                // failure instead of a hang. With three such tasks the first two would time out at
                // 1 and 2 arrivals, and only the third would see 3.
                metAll = rendezvous->condition.wait_for(lock, std::chrono::seconds(10),
                                                        [&] { return rendezvous->arrived >= rendezvous->required; });
            }
        }

        void Done() override
        {
            // Counting comes before the base call, so dones is already written when the base class
            // reports anything about this task.
            ++dones;
            Task::Done();
        }
    };

    explicit ProbeSet(std::shared_ptr<ThreadPool> pool) : TaskSet(std::move(pool)) { CreateTasksOf<ATask>(); }

    // Hands out a changeable task even from a const set; i must be below Tasks().size().
    ATask& Get(size_t i) const { return TaskAs<ATask>(i); }
};

TEST(ThreadPoolTest, InstanceIsOnePoolWithOneWorkerPerUsableCpu)
{
    auto pool = ThreadPool::Instance();
    EXPECT_EQ(pool, ThreadPool::Instance());
    // The CPUs this process may run on (under taskset or a quota fewer than
    // the machine has; tests/app/ThreadCountTest.cpp counts them there).
    EXPECT_EQ(pool->ThreadCount(), size_t{vela::cpus::Usable()});
    // A pool without workers would leave every job undone.
    EXPECT_EQ(ThreadPool(0).ThreadCount(), 1u);
}

// One set runs four jobs in a row, so the counters add up across jobs. With a single worker the
// delayed last task is also task 0, and therefore active.
TEST(ThreadPoolTest, EveryTaskRunsAndIsCollectedOncePerJobWhateverTheActiveCount)
{
    for (size_t workers : {1, 4}) {
        ProbeSet set(Pool(workers));
        ASSERT_EQ(set.Tasks().size(), workers);
        int jobs = 0;
        // For 4 workers the counts are 0, 1, 4, 1. Dropping back to 1 after a full job shows
        // whether activity from the job before lingers.
        for (uint64_t active : {uint64_t{0}, uint64_t{1}, uint64_t{workers}, uint64_t{1}}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(active) + " active");
            std::vector<int> activeBefore;
            for (size_t i = 0; i < workers; ++i) {
                set.Get(i).activeCount = active;
                activeBefore.push_back(set.Get(i).activeRuns);
            }
            // The last task, inactive when only task 0 works, comes in late:
            // Wait must still collect it.
            set.Get(workers - 1).delay = std::chrono::milliseconds(active == 1 ? 30 : 0);
            set.Execute();
            set.Wait();
            ++jobs;
            for (size_t i = 0; i < workers; ++i) {
                const ProbeSet::ATask& task = set.Get(i);
                EXPECT_EQ(task.index, i);
                EXPECT_EQ(task.count, workers);
                // Wait came back only after every task, active or not, was done.
                EXPECT_EQ(task.runs, jobs);
                EXPECT_EQ(task.dones, jobs);
                // With 4 workers and 1 active, task 0 must have gained 1 since the snapshot and
                // tasks 1 to 3 nothing.
                EXPECT_EQ(task.activeRuns - activeBefore[i], i < active ? 1 : 0);
            }
        }
    }
}

TEST(ThreadPoolTest, TasksOfOneSetRunOnSeveralWorkersAtOnce)
{
    const size_t workers = 3;
    ProbeSet set(Pool(workers));
    Rendezvous rendezvous;
    rendezvous.required = workers;
    for (size_t i = 0; i < workers; ++i)
        set.Get(i).rendezvous = &rendezvous;
    set.Execute();
    set.Wait();
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < workers; ++i) {
        EXPECT_TRUE(set.Get(i).metAll) << "task " << i << " never saw the others running";
        threads.insert(set.Get(i).thread);
    }
    // A task waiting at the rendezvous occupies its thread, so three tasks that met must show
    // three different ids. The calling thread must not be among them.
    EXPECT_EQ(threads.size(), workers);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadPoolTest, FailureInRunReachesWaitAndTheSetStaysUsable)
{
    for (size_t workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        ProbeSet set(Pool(workers));
        // With 3 workers tasks 1 and 2 both fail and compete for the report; with 1 worker the
        // only task fails.
        set.Get(workers - 1).failure = "last task failed";
        if (workers > 1)
            set.Get(1).failure = "task 1 failed";
        set.Execute();
        try {
            // The tasks throw std::runtime_error, yet the catch below expects Exception; a failure
            // that arrived as another type would escape and fail the test.
            set.Wait();
            ADD_FAILURE() << "Wait did not throw";
        } catch (const Exception& e) {
            // The failure of the lowest task index wins.
            EXPECT_STREQ(e.what(), workers > 1 ? "task 1 failed" : "last task failed");
        }
        for (size_t i = 0; i < workers; ++i) {
            // Done must be called even for a task whose Run threw.
            EXPECT_EQ(set.Get(i).dones, 1);
            set.Get(i).failure = nullptr;
        }
        // The second job is free of failures, so a throw here would mean that the first job's
        // error had been kept. Each task then has two active runs, one that may have thrown and
        // one clean.
        set.Execute();
        EXPECT_NO_THROW(set.Wait());
        for (size_t i = 0; i < workers; ++i)
            EXPECT_EQ(set.Get(i).activeRuns, 2);
    }
}

TEST(ThreadPoolTest, UnsupportedDataTypeInsideBitmapTasksReachesWait)
{
    for (size_t workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        GuardedBitmap bad(8, 4, MakeFormat(BitmapPixelType::Mono, static_cast<BitmapDataType>(7)), 0, 64);
        GuardedBitmap good(8, 4, MakeFormat(BitmapPixelType::Mono, BitmapDataType::UInt16));
        good.FillPattern(1);

        TaskSet_FillBitmapValue fill(Pool(workers));
        // Prepare and Execute stand outside the try because the refusal is expected from the
        // tasks, and so only from Wait.
        fill.Prepare(bad.bitmap, 9.0);
        fill.Execute();
        try {
            fill.Wait();
            ADD_FAILURE() << "Wait did not throw";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Unsupported destination bitmap data type");
        }
        fill.Prepare(good.bitmap, 9.0);
        fill.Execute();
        EXPECT_NO_THROW(fill.Wait());
        // The 8x4 bitmap holds 32 samples of 2 bytes. Sample i is read at byte 2 * i, the last at
        // 62, which relies on rows that follow each other without padding.
        for (uint64_t i = 0; i < 32; ++i)
            ASSERT_EQ(vela::test::ReadSample(good.bitmap.data + 2 * i, 2), 9u);

        TaskSet_FillBitmap place(Pool(workers));
        // The destination comes first and the source second, as the expected texts show; the
        // second round swaps them.
        place.Prepare(good.bitmap, bad.bitmap, 0, 0);
        place.Execute();
        // The text is checked inside and the exception thrown on, so that EXPECT_THROW also sees
        // its type.
        EXPECT_THROW(
            {
                try {
                    place.Wait();
                } catch (const Exception& e) {
                    EXPECT_STREQ(e.what(), "Unsupported source bitmap data type");
                    throw;
                }
            },
            Exception);
        place.Prepare(bad.bitmap, good.bitmap, 0, 0);
        place.Execute();
        EXPECT_THROW(
            {
                try {
                    place.Wait();
                } catch (const Exception& e) {
                    EXPECT_STREQ(e.what(), "Unsupported destination bitmap data type");
                    throw;
                }
            },
            Exception);
    }
}

// Sizes on both sides of the 4096-byte split, and ones that leave a
// remainder for the last task.
TEST(TaskSetCopyMemoryTest, CopiesEveryByteAndNothingElse)
{
    struct Case {
        uint64_t bytes;
    };
    // 100003 leaves a remainder of 1 when divided among 3 workers, and 4097 leaves 2.
    const Case cases[] = {{0}, {1}, {4095}, {4096}, {4097}, {100003}};
    for (size_t workers : {1, 3}) {
        TaskSet_CopyMemory set(Pool(workers));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(c.bytes) + " bytes");
            std::vector<uint8_t> source(c.bytes);
            for (uint64_t i = 0; i < c.bytes; ++i)
                source[i] = static_cast<uint8_t>(vela::test::Pattern(i, 3));
            // The 64 extra bytes keep the value 0xA5 unless the copy runs past its end. With 0
            // bytes they are the whole buffer.
            std::vector<uint8_t> destination(c.bytes + 64, 0xA5);
            const std::vector<uint8_t> untouched(destination);

            // No active task: the job is still collected and nothing is written.
            set.Prepare(destination.data(), source.data(), c.bytes);
            for (size_t i = 0; i < workers; ++i)
                set.GetTask(i).activeCount = 0;
            set.Execute();
            set.Wait();
            EXPECT_EQ(destination, untouched);

            // A second Prepare has to make the tasks active again, because the counts were set to
            // 0 above.
            set.Prepare(destination.data(), source.data(), c.bytes);
            set.Execute();
            set.Wait();
            EXPECT_TRUE(std::equal(source.begin(), source.end(), destination.begin()));
            EXPECT_TRUE(std::all_of(destination.begin() + c.bytes, destination.end(),
                                    [](uint8_t b) { return b == 0xA5; }));
        }
    }
}

TEST(TaskSetCopyMemoryTest, WaitWithoutJobReturnsAndDestructionCollectsAJobInFlight)
{
    // 4194304 bytes make it likely that the copy is still running when the set goes out of scope.
    // Both buffers are declared outside the block, so they outlive it.
    const uint64_t bytes = uint64_t{1} << 22;
    std::vector<uint8_t> source(bytes, 0x3C);
    std::vector<uint8_t> destination(bytes, 0);
    {
        TaskSet_CopyMemory set(Pool(3));
        set.Wait();  // nothing in flight
        set.Prepare(destination.data(), source.data(), bytes);
        set.Execute();
        // Going away now must not leave the pool with tasks that point at a
        // destroyed set.
    }
    // No Wait came before this, so the comparison holds only if the destructor waited for the
    // copy.
    EXPECT_EQ(destination, source);
}

} // namespace
