#pragma once

#include "common/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace vela::test {

// Registers itself with the log and keeps every entry delivered to it.
// Entries() drains the queue first, so everything logged before the call is
// in the result.
class LogCapture : public Log::IListener {
public:
    // Lines queued before the capture starts belong to someone else: they are
    // delivered first.
    LogCapture()
    {
        Log::GetInstance().Flush();
        Log::GetInstance().AddListener(this);
    }
    ~LogCapture() override { Log::GetInstance().RemoveListener(this); }

    void OnLogEntry(const Log::Entry& entry) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }

    std::vector<Log::Entry> Entries()
    {
        // Flush returns once everything logged so far has been delivered.
        Log::GetInstance().Flush();
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

    // The messages at `level`, in order.
    std::vector<std::string> Messages(Log::Level level)
    {
        std::vector<std::string> result;
        for (const auto& e : Entries())
            if (e.level == level)
                result.push_back(e.message);
        return result;
    }

    bool Contains(Log::Level level, const std::string& message)
    {
        for (const auto& m : Messages(level))
            if (m == message)
                return true;
        return false;
    }

    void Clear()
    {
        Entries();
        std::lock_guard<std::mutex> lock(mutex);
        entries.clear();
    }

private:
    std::mutex mutex;
    std::vector<Log::Entry> entries;
};

} // namespace vela::test
