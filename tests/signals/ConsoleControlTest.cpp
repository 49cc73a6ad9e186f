#include "app/ConsoleControl.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace vela;

namespace {

[[maybe_unused]] bool WaitForAbort()
{
    for (int i = 0; i < 500 && !abortRequested.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return abortRequested.load();
}

// Stops the receiving thread however a test ends, with the flag cleared so
// that the receiver stays calm for the tests after it.
struct StopsTheReceiver {
    ~StopsTheReceiver()
    {
        abortRequested = false;
        ConsoleControl::Stop();
    }
};

} // namespace

TEST(ConsoleControl, HandlerAcceptsTheStopEventsOnly)
{
    test::LogCapture capture;
    for (unsigned type : {0u, 1u, 2u, 5u, 6u}) {
        abortRequested = false;
        EXPECT_TRUE(ConsoleCtrlHandler(type)) << type;
        EXPECT_TRUE(abortRequested.load()) << type;
    }
    abortRequested = false;
    EXPECT_FALSE(ConsoleCtrlHandler(3));
    EXPECT_FALSE(abortRequested.load());

    EXPECT_EQ(capture.Messages(Log::Level::Info).size(), 5u);
    EXPECT_EQ(capture.Messages(Log::Level::Info)[0], "\n>>> Processing abort requested\n");
    EXPECT_EQ(capture.Messages(Log::Level::Error), std::vector<std::string>{"Unknown console control type!"});
}

// Signals are POSIX's; a Windows console delivers its events to the handler
// on a thread of the system's own.
#ifndef _WIN32
// Every stop signal the platform delivers (Ctrl+C, Ctrl+\, the terminal
// closing, a shutdown) must reach the handler as a stop request while the
// process goes on running.
class ConsoleControlSignalPosixOnly : public ::testing::TestWithParam<test::StopSignal> {};

TEST_P(ConsoleControlSignalPosixOnly, RequestsAnAbortAndTheProcessGoesOn)
{
    test::LogCapture capture;
    abortRequested = false;
    ASSERT_TRUE(ConsoleControl::Start());
    const StopsTheReceiver stop;
    ASSERT_EQ(kill(getpid(), GetParam().number), 0);
    ASSERT_TRUE(WaitForAbort());
    // The receiver sets the flag before it logs the line: the line follows.
    for (int i = 0; i < 500 && capture.Messages(Log::Level::Info).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(capture.Messages(Log::Level::Info), std::vector<std::string>{"\n>>> Processing abort requested\n"});
    EXPECT_TRUE(capture.Messages(Log::Level::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ConsoleControlSignalPosixOnly,
                         ::testing::ValuesIn(test::StopSignals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleControlPosixOnlyDeathTest, SecondSignalEndsTheProcessWithThree)
{
    EXPECT_EXIT(
        {
            abortRequested = false;
            ConsoleControl::Start();
            kill(getpid(), SIGTERM);
            WaitForAbort();
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        ::testing::ExitedWithCode(3), "");
}
#endif
