/*
 * Turns running counts for the current file into a single status line. Starting a file resets the
 * counts and its clock and draws at once, while each finished frame adds to them and redraws only
 * when the interval has passed. Rate and time left are averages since the file's start.
 */
#include "app/ProgressDisplay.h"

#include "common/ConsoleLogger.h"
#include "platform/Platform.h"

#include <cmath>
#include <cstdio>

namespace vela {

namespace {

constexpr std::chrono::milliseconds kRedrawInterval{100};

size_t TerminalWidth()
{
    const size_t columns = platform::StandardErrorColumns();
    // Compose keeps one column free, so a width of 0 or 1 would leave no room for text.
    return columns > 1 ? columns : 80;
}

} // namespace

ProgressDisplay::ProgressDisplay(bool enabled_) : enabled(enabled_) {}

ProgressDisplay::~ProgressDisplay()
{
    Clear();
}

bool ProgressDisplay::StandardErrorIsTerminal()
{
    return platform::StandardErrorIsTerminal();
}

void ProgressDisplay::StartFile(uint32_t index, uint32_t count, uint32_t declaredFrames)
{
    fileIndex = index;
    fileCount = count;
    framesDeclared = declaredFrames;
    framesDone = 0;
    bytesDone = 0;
    fileStart = Clock::now();
    // Forced, so the new file shows even if the last redraw was a moment ago.
    Draw(true);
}

void ProgressDisplay::FrameDone(uint64_t bytes)
{
    ++framesDone;
    bytesDone += bytes;
    Draw(false);
}

void ProgressDisplay::Clear()
{
    if (drawn)
        ConsoleStatusLine::Clear();
    // With this unset, the next frame draws without waiting for the interval.
    drawn = false;
}

std::string ProgressDisplay::Compose(uint32_t fileIndex, uint32_t fileCount, uint32_t framesDone,
                                     uint32_t framesDeclared, double megabytesPerSecond, double secondsLeft,
                                     size_t width)
{
    char text[160];
    int n = std::snprintf(text, sizeof text, "file %u/%u  frame %u/%u", fileIndex, fileCount, framesDone,
                          framesDeclared);
    // snprintf returns the length it wanted, not what fitted, so n must be checked before it
    // serves as an offset.
    if (megabytesPerSecond > 0 && n > 0 && size_t(n) < sizeof text)
        n += std::snprintf(text + n, sizeof text - size_t(n), "  %.1f MB/s", megabytesPerSecond);
    if (secondsLeft >= 0 && std::isfinite(secondsLeft) && n > 0 && size_t(n) < sizeof text) {
        // Rounded to whole seconds: 3725.6 becomes 3726, shown as 1:02:06.
        const auto total = static_cast<unsigned long long>(secondsLeft + 0.5);
        std::snprintf(text + n, sizeof text - size_t(n), "  %llu:%02llu:%02llu left", total / 3600, total / 60 % 60,
                      total % 60);
    }
    std::string line = text;
    // Never wrap: a wrapped line cannot be erased with one carriage return.
    if (width > 1 && line.size() > width - 1)
        line.resize(width - 1);
    return line;
}

void ProgressDisplay::Draw(bool force)
{
    if (!enabled)
        return;
    const Clock::time_point now = Clock::now();
    if (!force && drawn && now - lastDraw < kRedrawInterval)
        return;
    const double seconds = std::chrono::duration<double>(now - fileStart).count();
    const double rate = seconds > 0 ? double(bytesDone) / 1e6 / seconds : 0;
    // Negative means unknown, and Compose then leaves the time out.
    double left = -1;
    // At 10 seconds for 4 of 20 frames, 2.5 seconds times 16 gives 40. Beyond the declared count
    // the unsigned subtraction would wrap, so no estimate is made.
    if (framesDone > 0 && framesDone <= framesDeclared)
        left = seconds / framesDone * (framesDeclared - framesDone);
    ConsoleStatusLine::Show(Compose(fileIndex, fileCount, framesDone, framesDeclared, rate, left, TerminalWidth()));
    lastDraw = now;
    drawn = true;
}

} // namespace vela
