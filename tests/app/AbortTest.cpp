// Stopping a run from outside: the real ksf2tiff, held inside its first
// frame by a camera driver made for these tests, while the test sends
// signals. Signals are POSIX things: the Windows build has none of these
// tests.
#ifndef _WIN32
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A recording of three frames in the driver's layout, so that the driver
// decodes (and holds) the first.
struct HeldRun {
    vela::test::HeldConverter run;
    vela::test::ChildProcess* child = nullptr;

    explicit HeldRun(const std::vector<std::string>& options = {})
    {
        run.WriteRecording("a.ksf", 3);
        child = &run.Start(options);
    }
};

const std::string kRequested = "[I] \n>>> Processing abort requested\n\n";

} // namespace

// Ctrl+C, Ctrl+\, the terminal closing, a shutdown and a CPU time limit all
// stop the run the same way: the frame in hand is finished, no other begins.
class AbortByPosixOnly : public ::testing::TestWithParam<vela::test::StopSignal> {};

TEST_P(AbortByPosixOnly, SignalStopsTheRunBeforeTheNextFrame)
{
    HeldRun held;
    ASSERT_TRUE(held.run.WaitUntilHeld());
    held.child->Signal(GetParam().number);
    // The program goes on running after the request.
    ASSERT_TRUE(held.child->WaitForOutput(kRequested));
    held.run.Release();
    const auto r = held.child->Finish();
    EXPECT_EQ(r.err, "[E] Processing aborted\n");
    ASSERT_GE(r.out.size(), 23u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "\n\nExiting with error 3\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(fs::exists(held.run.Work() / "a_1.tiff")); // the frame it was in
    EXPECT_FALSE(fs::exists(held.run.Work() / "a_2.tiff"));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, AbortByPosixOnly,
                         ::testing::ValuesIn(vela::test::StopSignals()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop request ends a run that goes on past failed recordings too: the
// one in hand counts as failed, the rest are never begun.
TEST(AbortPosixOnly, KeepGoingStillStopsAtARequest)
{
    vela::test::HeldConverter run;
    run.WriteRecording("a.ksf", 3);
    run.WriteRecording("b.ksf", 3);
    vela::test::ChildProcess& child = run.Start({"--keep-going"});
    ASSERT_TRUE(run.WaitUntilHeld());
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitForOutput(kRequested));
    run.Release();
    const auto r = child.Finish();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "[E] Processing aborted\n"
                     "[E] Summary: 0 of 2 file(s) converted, 1 failed: './a.ksf', 1 not attempted\n");
    EXPECT_EQ(r.out.find("Processing './b.ksf'"), std::string::npos) << r.out;
}

TEST(AbortPosixOnly, SecondSignalEndsTheProcessAtOnce)
{
    HeldRun held;
    ASSERT_TRUE(held.run.WaitUntilHeld());
    held.child->Signal(SIGTERM);
    ASSERT_TRUE(held.child->WaitForOutput(kRequested));
    held.child->Signal(SIGINT);
    // The driver never lets go: only the second signal ends the run.
    const auto r = held.child->Finish();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out.find("Exiting with error"), std::string::npos); // no clean-up, no final line
}

// The kernel repeats SIGXCPU every second past a soft CPU limit: the
// repeats are not a user insisting, so the run still ends cleanly.
TEST(AbortPosixOnly, RepeatedCpuLimitSignalsAreOneRequest)
{
    HeldRun held({"--mode=stack"});
    ASSERT_TRUE(held.run.WaitUntilHeld());
    held.child->Signal(SIGXCPU);
    ASSERT_TRUE(held.child->WaitForOutput(kRequested));
    held.child->Signal(SIGXCPU);
    held.child->Signal(SIGXCPU);
    held.run.Release();
    const auto r = held.child->Finish();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "[E] Processing aborted\n");
    EXPECT_NE(r.out.find("[I] Removed output file './a.tiff'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exiting with error 3"), std::string::npos);
    EXPECT_FALSE(fs::exists(held.run.Work() / "a.tiff"));
}

// Lines held back while a recording's tables are made in one walk (mode
// none, frame table and particle tables) are this thread's own: a stop
// request said from the signal's thread meanwhile is not held with them.
TEST(AbortPosixOnly, RequestIsSaidWhileTablesHoldTheirLines)
{
    vela::test::HeldConverter run;
    run.WriteRecording("a.ksf", 3, true);
    vela::test::ChildProcess& child = run.Start({"--mode=none", "--csv-frames", "--csv-particles"});
    ASSERT_TRUE(run.WaitUntilHeld());
    child.Signal(SIGINT);
    EXPECT_TRUE(child.WaitForOutput(kRequested));
    run.Release();
    const auto r = child.Finish();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.out.find(kRequested), std::string::npos) << r.out;
}
#endif
