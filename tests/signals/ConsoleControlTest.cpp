#include "app/ConsoleControl.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace vela;

namespace {

bool WaitForAbort()
{
    for (int i = 0; i < 500 && !abortRequested.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return abortRequested.load();
}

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

TEST(ConsoleControl, SignalsMapToControlTypes)
{
    EXPECT_EQ(ControlTypeForSignal(SIGINT), 0);
    EXPECT_EQ(ControlTypeForSignal(SIGQUIT), 1);
    EXPECT_EQ(ControlTypeForSignal(SIGHUP), 2);
    EXPECT_EQ(ControlTypeForSignal(SIGTERM), 6);
    EXPECT_EQ(ControlTypeForSignal(SIGUSR1), -1);
}

TEST(ConsoleControl, SigintRequestsAnAbortAndTheProcessGoesOn)
{
    test::LogCapture capture;
    abortRequested = false;
    ASSERT_TRUE(ConsoleControl::Start());
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(WaitForAbort());
    EXPECT_TRUE(capture.Contains(Log::Level::Info, "\n>>> Processing abort requested\n"));
    abortRequested = false; // so that the receiver stays calm for the tests after this one
    ConsoleControl::Stop();
}

TEST(ConsoleControlDeathTest, SecondSignalEndsTheProcessWithThree)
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
