/*
 * Queues log entries from any thread and hands them to the listeners on one worker thread, so that
 * a slow listener does not block the callers. The LogError family expands its text and calls Add,
 * which either queues the entry or, under a Held object, stores it for the calling thread. The
 * added and delivered counters let Flush wait for delivery. Listeners are called with the
 * listeners mutex held, while the queue has its own mutex.
 */
#include "common/Log.h"

#include "platform/Platform.h"
#include "runtime/ColorRuntimeLoader.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace vela {

// The first vsnprintf only measures, and it uses up its argument list, so it works on a copy and
// leaves args for the second. The extra byte is for the terminating NUL.
std::string ExpandMessage(const char* format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return std::string();

    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    // The message ends at the first NUL, as a C string would.
    return std::string(buffer.data());
}

Log& Log::GetInstance()
{
    static Log instance;
    return instance;
}

Log::Log() : worker(&Log::WorkerLoop, this) {}

// The worker leaves its loop as soon as it sees the flag, so entries still queued are dropped;
// call Flush first when they matter.
Log::~Log()
{
    {
        // Set under the queue mutex so the flag cannot slip in between the
        // worker's check of its wait condition and its wait.
        std::lock_guard<std::mutex> lock(queueMutex);
        stop = true;
    }
    queueCondition.notify_all();
    if (worker.joinable())
        worker.join();
}

void Log::AddListener(IListener* listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex);
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back(listener);
}

// Delivery holds the same mutex, so once this returns the listener is no longer being called and
// may be destroyed. For the same reason it must not be called from within OnLogEntry: the mutex is
// not recursive.
void Log::RemoveListener(IListener* listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex);
    const auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end())
        listeners.erase(it);
}

namespace {

// One pointer for each thread, null while that thread holds nothing back, so it needs no lock.
thread_local std::vector<Log::Entry>* heldEntries = nullptr;

} // namespace

Log::Held::Held(std::vector<Entry>& into) : previous(heldEntries)
{
    heldEntries = &into;
}

Log::Held::~Held()
{
    // Restoring the outer target allows nesting, provided the objects are destroyed in reverse
    // order on the thread that made them.
    heldEntries = previous;
}

void Log::Add(Level level, const std::string& message, bool verbatim)
{
    Entry entry(level, message, verbatim);
    if (heldEntries) {
        // Held entries are not counted in addedCount, so Flush does not wait for them.
        heldEntries->push_back(std::move(entry));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(std::move(entry));
        ++addedCount;
    }
    queueCondition.notify_one();
}

bool Log::Flush()
{
    std::unique_lock<std::mutex> lock(queueMutex);
    // Entries leave the queue in order, so a count is enough: with 5 added and 3 delivered, this
    // waits for two more and ignores what is added meanwhile. A listener calling Flush would wait
    // out the full second, because its own entry is not yet counted.
    const uint64_t target = addedCount;
    // Woken by each finished delivery, so the wait ends as soon as the last
    // entry is out rather than at the next polling step.
    return deliveredCondition.wait_for(lock, std::chrono::seconds(1),
                                       [this, target] { return deliveredCount >= target; });
}

void Log::WorkerLoop()
{
    while (!stop) {
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [this] { return stop.load() || !queue.empty(); });
            if (stop)
                break;
            // Moved out so that the queue mutex is free during delivery and other threads can go
            // on logging.
            entry = std::move(queue.front());
            queue.pop_front();
        }
        {
            std::lock_guard<std::mutex> lock(listenersMutex);
            for (IListener* listener : listeners)
                listener->OnLogEntry(entry);
        }
        // Counted only once the listeners mutex is released: the queue mutex
        // is never held together with it.
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            ++deliveredCount;
        }
        deliveredCondition.notify_all();
    }
}

char LevelLetter(Log::Level level)
{
    switch (level) {
    case Log::Level::Error: return 'E';
    case Log::Level::Warning: return 'W';
    case Log::Level::Info: return 'I';
    case Log::Level::Debug: return 'D';
    case Log::Level::Progress: return 'P';
    }
    // Reached only by a value outside the enumeration.
    return '?';
}

namespace {

void LogV(Log::Level level, const char* format, va_list args)
{
    Log::GetInstance().Add(level, ExpandMessage(format, args));
}

} // namespace

void LogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(Log::Level::Error, format, args);
    va_end(args);
}

void LogWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(Log::Level::Warning, format, args);
    va_end(args);
}

void LogInfo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(Log::Level::Info, format, args);
    va_end(args);
}

void LogColorError(const char* message)
{
    const ColorSymbols* symbols = ColorRuntimeLoader::LoadedSymbols();
    // The message goes through "%s" in both branches, so a '%' in it is printed as it is.
    if (symbols && symbols->oz_color_get_last_error_message)
        LogError("%s (%s)", message, ColorRuntimeLoader::LastErrorText(*symbols).c_str());
    else
        LogError("%s", message);
}

void LogFileError(const char* action, const std::string& fileName, int error)
{
    // The error number is a parameter because errno could change before the text is built. The
    // temporary strings live until the call has returned.
    LogError("Cannot %s '%s': %s", action, fileName.c_str(), platform::ErrorText(error).c_str());
}

} // namespace vela
