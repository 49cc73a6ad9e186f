#include "app/ConsoleControl.h"

#include "common/Log.h"
#include "platform/Platform.h"

#include <cstdlib>

namespace vela {

std::atomic<bool> abortRequested{false};

namespace {

bool OnStopRequest(unsigned controlType)
{
    // A second request while the first is still being honoured means the
    // user does not want to wait for the current frame.
    if (abortRequested.load())
        std::_Exit(3);
    return ConsoleCtrlHandler(controlType);
}

} // namespace

bool ConsoleCtrlHandler(unsigned controlType)
{
    switch (controlType) {
    case kCtrlC:
    case kCtrlBreak:
    case kCtrlClose:
    case kCtrlLogoff:
    case kCtrlShutdown:
        // The flag first: whoever reads the line (a user, a script, a test)
        // may rely on the request being in force.
        abortRequested.exchange(true);
        LogInfo("\n>>> Processing abort requested\n");
        return true;
    default:
        LogError("Unknown console control type!");
        return false;
    }
}

bool ConsoleControl::Block()
{
    return platform::PrepareConsoleControl();
}

bool ConsoleControl::Start()
{
    return platform::StartConsoleControl(OnStopRequest);
}

void ConsoleControl::Stop()
{
    platform::StopConsoleControl();
}

} // namespace vela
