#pragma once

#include <atomic>

namespace vela {

// Set when the user asks to stop (Ctrl+C, Ctrl+\, terminal closed, SIGTERM);
// the conversion loops finish the current frame and stop.
extern std::atomic<bool> abortRequested;

// Control types, numbered as the console events they stand for.
enum ConsoleControlType : unsigned {
    kCtrlC = 0,
    kCtrlBreak = 1,
    kCtrlClose = 2,
    kCtrlLogoff = 5,
    kCtrlShutdown = 6,
};

// Logs the abort request and sets abortRequested; false for an unknown type.
bool ConsoleCtrlHandler(unsigned controlType);

// Delivers the system's stop requests to ConsoleCtrlHandler; a second
// request while an abort is pending ends the process with exit code 3.
// On POSIX the handled signals are blocked in every thread and received by
// one thread with sigwait: Block() must run before the process starts its
// first thread, so that every later thread inherits the mask; Start() then
// starts the receiving thread. On Windows the system calls the console
// control handler that Start() installs on a thread of its own, and Block()
// has nothing to do.
class ConsoleControl {
public:
    static bool Block();
    static bool Start();
    // The run is over: stops the receiving thread (the signals stay
    // blocked), or lets a waiting Windows handler return.
    static void Stop();
};

} // namespace vela
