#pragma once

#include <atomic>
#include <csignal>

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

// Which control type a signal stands for; -1 for signals not handled.
int ControlTypeForSignal(int signalNumber);

// The handled signals are blocked in every thread and received by one thread
// with sigwait, which calls ConsoleCtrlHandler. Block() must run before the
// process starts its first thread, so that every later thread inherits the
// mask; Start() then starts the receiving thread.
class ConsoleControl {
public:
    static bool Block();
    static bool Start();
    // Stops the receiving thread; the signals stay blocked.
    static void Stop();
};

} // namespace vela
