#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// MinGW's plain printf archetype is the Microsoft one, which knows neither
// %zu nor %llu; the messages are expanded by a C99 vsnprintf there too.
#if defined(__MINGW32__)
#define VELA_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define VELA_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#endif

namespace vela {

// Process-wide asynchronous log. Any thread queues an entry and returns at
// once; one worker thread delivers the entries, in queue order, to every
// registered listener.
class Log {
public:
    enum class Level : int32_t { Error = 0, Warning = 1, Info = 2, Debug = 3, Progress = 4 };

    struct Entry {
        Level level = Level::Error;
        std::string message = "UNINITIALIZED LOG ENTRY";
        // Another library's diagnostic, already in that library's own words:
        // shown as it is, without the level letter.
        bool verbatim = false;

        Entry() = default;
        Entry(Level l, std::string m, bool v = false) : level(l), message(std::move(m)), verbatim(v) {}
    };

    class IListener {
    public:
        virtual void OnLogEntry(const Entry& entry) = 0;
        virtual ~IListener() = default;
    };

    static Log& GetInstance();

    void AddListener(IListener* listener);
    void RemoveListener(IListener* listener);
    void Add(Level level, const std::string& message, bool verbatim = false);

    // While a Held object lives, what this thread logs is kept in it instead
    // of being delivered: work done ahead of its turn (a frame's particle
    // table while its page is written) adds its lines when its turn comes,
    // or never, when it is dropped.
    class Held {
    public:
        explicit Held(std::vector<Entry>& into);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        std::vector<Entry>* previous;
    };


    // Waits up to about one second until every entry added before the call
    // has been handed to the listeners; true when it was, false when a
    // listener held delivery up for longer.
    bool Flush();

    virtual ~Log();

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

private:
    Log();
    void WorkerLoop();

    std::vector<IListener*> listeners;
    std::mutex listenersMutex;
    std::deque<Entry> queue;
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    // Entries added and entries whose delivery has finished, both counted
    // under the queue mutex. An empty queue is not enough for Flush: the
    // worker may have taken the last entry without having delivered it yet,
    // and a listener unregistered in that gap would never see it.
    uint64_t addedCount = 0;
    uint64_t deliveredCount = 0;
    std::condition_variable deliveredCondition;
    std::atomic<bool> stop{false};
    // Last: the constructor starts the worker, which reads the members
    // above at once, so they must be constructed before it.
    std::thread worker;
};

// Letter shown in square brackets for a level: E, W, I, D, P.
char LevelLetter(Log::Level level);

// The printf-style expansion every log call makes: no length limit, the
// text ends at the first NUL, and a format that cannot be expanded gives the
// empty text. `args` is used up, as by vsnprintf.
std::string ExpandMessage(const char* format, va_list args);

// printf-style, without a length limit; a format that cannot be expanded
// gives the empty message.
void LogError(const char* format, ...) VELA_PRINTF_FORMAT(1, 2);
void LogWarning(const char* format, ...) VELA_PRINTF_FORMAT(1, 2);
void LogInfo(const char* format, ...) VELA_PRINTF_FORMAT(1, 2);

// An error line with the colour helper's last error text appended, when the
// colour helper is bound.
void LogColorError(const char* message);
// An error line for a failed system call on a file, with the system's
// reason: "Cannot <action> '<file name>': <reason for error>", e.g.
// "Cannot write './a.tiff': No space left on device".
void LogFileError(const char* action, const std::string& fileName, int error);

} // namespace vela
