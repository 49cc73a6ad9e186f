#include "app/ConsoleControl.h"

#include "common/Log.h"

#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace vela {

std::atomic<bool> abortRequested{false};

namespace {

// SIGUSR2 is not a user signal here: Stop() sends it to wake the receiving
// thread so that it can end.
constexpr int kStopSignal = SIGUSR2;

sigset_t HandledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kStopSignal);
    return set;
}

std::thread receiver;

void ReceiveSignals()
{
    const sigset_t set = HandledSignals();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0)
            continue;
        if (signalNumber == kStopSignal)
            return;
        // A second request while the first is still being honoured means the
        // user does not want to wait for the current frame.
        if (abortRequested.load())
            std::_Exit(3);
        ConsoleCtrlHandler(static_cast<unsigned>(ControlTypeForSignal(signalNumber)));
    }
}

} // namespace

int ControlTypeForSignal(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT: return kCtrlC;
    case SIGQUIT: return kCtrlBreak;
    case SIGHUP: return kCtrlClose;
    case SIGTERM: return kCtrlShutdown;
    default: return -1;
    }
}

bool ConsoleCtrlHandler(unsigned controlType)
{
    switch (controlType) {
    case kCtrlC:
    case kCtrlBreak:
    case kCtrlClose:
    case kCtrlLogoff:
    case kCtrlShutdown:
        LogInfo("\n>>> Processing abort requested\n");
        abortRequested.exchange(true);
        return true;
    default:
        LogError("Unknown console control type!");
        return false;
    }
}

bool ConsoleControl::Block()
{
    const sigset_t set = HandledSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool ConsoleControl::Start()
{
    if (receiver.joinable())
        return true;
    try {
        receiver = std::thread(ReceiveSignals);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ConsoleControl::Stop()
{
    if (!receiver.joinable())
        return;
    pthread_kill(receiver.native_handle(), kStopSignal);
    receiver.join();
}

} // namespace vela
