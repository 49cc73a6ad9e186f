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

// Whether a status line is on the terminal now; guarded by the console mutex.
bool statusShown = false;

// Carriage return and erase to the end of the line.
constexpr char kEraseLine[] = "\r\033[K";

void EraseStatusLocked()
{
    if (!statusShown)
        return;
    std::fputs(kEraseLine, stderr);
    std::fflush(stderr);
    statusShown = false;
}

} // namespace

void ConsoleStatusLine::Show(const std::string& text)
{
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    std::string line = kEraseLine;
    line += text;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    statusShown = true;
}

void ConsoleStatusLine::Clear()
{
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    EraseStatusLocked();
}

ConsoleLogger::~ConsoleLogger() { Log::GetInstance().RemoveListener(this); }

void ConsoleLogger::OnLogEntry(const Log::Entry& entry)
{
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    EraseStatusLocked();

    std::string line;
    line.reserve(entry.message.size() + 5);
    if (!entry.verbatim) {
        line += '[';
        line += LevelLetter(entry.level);
        line += "] ";
    }
    line += entry.message;
    line += '\n';

    // Another library's diagnostics stay on standard error, where that
    // library has always printed them, warnings included.
    FILE* stream = errorStreamOnly || entry.level == Log::Level::Error || entry.verbatim ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace vela
