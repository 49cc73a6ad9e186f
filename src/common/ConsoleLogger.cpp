#include "common/ConsoleLogger.h"

#include <cstdio>
#include <mutex>

namespace vela {

namespace {

// Shared by every console listener, so that lines of different listeners do
// not interleave either.
std::mutex& ConsoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

ConsoleLogger::~ConsoleLogger() { Log::GetInstance().RemoveListener(this); }

void ConsoleLogger::OnLogEntry(const Log::Entry& entry)
{
    std::lock_guard<std::mutex> lock(ConsoleMutex());

    std::string line;
    line.reserve(entry.message.size() + 5);
    line += '[';
    line += LevelLetter(entry.level);
    line += "] ";
    line += entry.message;
    line += '\n';

    FILE* stream = entry.level == Log::Level::Error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace vela
