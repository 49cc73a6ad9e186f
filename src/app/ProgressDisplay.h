#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vela {

// A one-line progress display on standard error while a folder is worked
// through: file i of n, frames done of the file's declared count, MB/s and
// the time left for the file. Only when standard error is a terminal, so
// logs, pipes and scripts see exactly the log lines; redrawn at most ten
// times a second, and erased before every log line and when it goes.
class ProgressDisplay {
public:
    // `enabled`: draw at all; by default when standard error is a terminal.
    explicit ProgressDisplay(bool enabled = StandardErrorIsTerminal());
    ~ProgressDisplay();

    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void StartFile(uint32_t index, uint32_t count, uint32_t declaredFrames);
    // One stored frame handled (written or skipped), with the bytes read.
    void FrameDone(uint64_t bytes);
    void Clear();

    static bool StandardErrorIsTerminal();

    // The text for the given state; public so that its layout can be tested
    // without a terminal.
    static std::string Compose(uint32_t fileIndex, uint32_t fileCount, uint32_t framesDone, uint32_t framesDeclared,
                               double megabytesPerSecond, double secondsLeft, size_t width);

private:
    void Draw(bool force);

    using Clock = std::chrono::steady_clock;
    bool enabled;
    uint32_t fileIndex = 0;
    uint32_t fileCount = 0;
    uint32_t framesDeclared = 0;
    uint32_t framesDone = 0;
    uint64_t bytesDone = 0;
    Clock::time_point fileStart;
    Clock::time_point lastDraw;
    bool drawn = false;
};

} // namespace vela
