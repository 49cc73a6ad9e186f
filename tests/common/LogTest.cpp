/*
 * Checks the logger from both ends: what callers put in, and what the listeners and the console
 * get out. Entries pass through a queue to a worker that hands them to the listeners, so a test
 * has to capture or flush before it judges the result. Two listeners hold up that worker on
 * purpose to make both answers of Flush visible. The tests share one Log instance, so a listener
 * that is a local variable must be removed before it goes out of scope.
 */
#include "common/ConsoleLogger.h"
#include "common/Log.h"
#include "support/ConsoleCapture.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace vela;
using vela::test::CaptureConsole;
using vela::test::LogCapture;

// Info and Warning go to standard output and Error to standard error, each with its letter in
// front. The prefix is written once per entry, so the second line of "two\nlines" has none. The
// streams are compared separately, so order is checked only within each.
TEST(Log, ConsoleLinesGoToTheStreamOfTheirLevel)
{
    const auto [out, err] = CaptureConsole([] {
        LogInfo("Path '%s'", "abc");
        LogError("Path '%s'", "abc");
        LogWarning("%s", "");
        LogInfo("two\nlines");
        LogInfo("%d%%", 100);
        // Another library's lines: bare, and on standard error at any level.
        Log::GetInstance().Add(Log::Level::Warning, "Module: Warning, text.", true);
        Log::GetInstance().Add(Log::Level::Error, "Module: text.", true);
        LogError("last");
    });
    EXPECT_EQ(out, "[I] Path 'abc'\n[W] \n[I] two\nlines\n[I] 100%\n");
    EXPECT_EQ(err, "[E] Path 'abc'\nModule: Warning, text.\nModule: text.\n[E] last\n");
}

TEST(Log, LongMessagesAreNotCut)
{
    LogCapture capture;
    const std::string big(100000, 'x');
    // The brackets mark both ends: losing either the first or the last of the 100002 characters
    // would show.
    LogInfo("<%s>", big.c_str());
    const auto messages = capture.Messages(Log::Level::Info);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "<" + big + ">");
}

TEST(Log, EntriesArriveInOrderOnce)
{
    LogCapture capture;
    Log::GetInstance().AddListener(&capture); // a second registration is ignored
    for (int i = 0; i < 500; ++i)
        LogWarning("entry %d", i);
    // The capture was registered twice, so 500 entries and not 1000 prove that the second
    // registration had no effect.
    const auto messages = capture.Messages(Log::Level::Warning);
    ASSERT_EQ(messages.size(), 500u);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(messages[i], "entry " + std::to_string(i));

    LogCapture other;
    Log::GetInstance().RemoveListener(&other); // not registered twice: no effect on others
    Log::GetInstance().RemoveListener(&other);
    LogWarning("after");
    EXPECT_EQ(capture.Messages(Log::Level::Warning).back(), "after");
    EXPECT_EQ(other.Messages(Log::Level::Warning).size(), 0u);
}

TEST(Log, ConcurrentProducersGiveWholeLinesInPerThreadOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    const auto [out, err] = CaptureConsole([] {
        std::vector<std::thread> threads;
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i)
                    LogInfo("thread %d message %d with some padding to make lines longer", t, i);
            });
        // Joining inside the captured function ensures that all messages have been logged before
        // the capture ends.
        for (auto& th : threads)
            th.join();
    });
    EXPECT_TRUE(err.empty());

    std::istringstream lines(out);
    std::string line;
    // Holds the number expected next from each thread, starting at zero on first access. A line
    // lost, repeated or swapped within a thread breaks the sequence, while lines of different
    // threads may mix freely.
    std::map<int, int> next;
    // One digit is enough for threads 0 to 3; more than ten threads would need a wider pattern.
    const std::regex pattern(R"(\[I\] thread (\d) message (\d+) with some padding to make lines longer)");
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << "torn line: " << line;
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        ++count;
    }
    // Catches lines missing from the end of a thread's output, which the sequence check cannot
    // notice.
    EXPECT_EQ(count, kThreads * kPerThread);
}

namespace {

// Holds the worker inside its first delivery until released.
class BlockingListener : public Log::IListener {
public:
    void OnLogEntry(const Log::Entry&) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, so Release can take it. The flag stays set afterwards, and
        // later deliveries pass straight through.
        changed.wait(lock, [this] { return released; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

} // namespace

TEST(Log, FlushReportsWhetherTheQueueDrained)
{
    EXPECT_TRUE(Log::GetInstance().Flush());

    BlockingListener blocker;
    Log::GetInstance().AddListener(&blocker);
    LogInfo("first");
    // Makes sure the worker is held inside "first" before the second entry is queued behind it.
    blocker.WaitEntered();
    LogInfo("stuck behind the first");
    EXPECT_FALSE(Log::GetInstance().Flush()); // gives up after its bounded wait

    blocker.Release();
    EXPECT_TRUE(Log::GetInstance().Flush());
    // The blocker is a local variable, so it has to be unregistered before it is destroyed.
    Log::GetInstance().RemoveListener(&blocker);
}

namespace {

// Takes its time over each delivery, like a console on a slow terminal.
class SlowListener : public Log::IListener {
public:
    void OnLogEntry(const Log::Entry& entry) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entered = true;
        }
        changed.notify_all();
        // The mutex is not held while sleeping, so WaitEntered can return during the delivery. The
        // message is recorded only afterwards, which leaves about 300 ms in which it is taken but
        // not yet delivered.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(entry.message);
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    std::vector<std::string> Delivered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    std::vector<std::string> delivered;
};

} // namespace

// The worker has already taken the entry off the queue while the listener is
// still busy with it: Flush must wait for the delivery, or a listener removed
// right after it (the console at shutdown) misses the run's last line.
TEST(Log, FlushWaitsForAnEntryStillInDelivery)
{
    SlowListener slow;
    Log::GetInstance().AddListener(&slow);
    LogError("last line of the run");
    // Puts the Flush inside that interval; without this wait the entry might still be in the
    // queue, which is the simpler case.
    slow.WaitEntered();
    EXPECT_TRUE(Log::GetInstance().Flush());
    EXPECT_EQ(slow.Delivered(), std::vector<std::string>{"last line of the run"});
    Log::GetInstance().RemoveListener(&slow);
}
