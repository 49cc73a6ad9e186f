#pragma once

#include "common/Log.h"

namespace vela {

// Prints each log entry as one line, "[L] message": errors on standard error,
// everything else on standard output. A verbatim entry (another library's
// diagnostic) is printed as its bare message, on standard error.
class ConsoleLogger : public Log::IListener {
public:
    ConsoleLogger() = default;
    // With `errorStreamOnly`, every line goes to standard error: standard
    // output then carries a report of the run's own (--info) and nothing else.
    explicit ConsoleLogger(bool errorStreamOnly_) : errorStreamOnly(errorStreamOnly_) {}
    ~ConsoleLogger() override;

    void OnLogEntry(const Log::Entry& entry) override;

private:
    bool errorStreamOnly = false;
};

// A transient status line (progress) at the bottom of a terminal's standard
// error. Log lines are printed above it: the line is erased before every
// log line and comes back with the next Show. It shares the console listener's
// lock, so a log line and the status line never mix.
class ConsoleStatusLine {
public:
    // Replaces the status line with `text` (no line feed).
    static void Show(const std::string& text);
    // Erases the status line if one is shown.
    static void Clear();
};

} // namespace vela
