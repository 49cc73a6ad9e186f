// Stopping a run from outside: the real ksf2tiff, held inside its first
// input file (a FIFO that nobody has opened for writing yet) while the test
// sends signals. FIFOs and signals are POSIX things: the Windows build has
// none of these tests.
#ifndef _WIN32
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vela::test::BinDir;
namespace fs = std::filesystem;

namespace {

struct HeldRun {
    vela::test::TempDir dir;
    fs::path fifo = dir / "a.ksf";
    std::unique_ptr<vela::test::ChildProcess> child;

    HeldRun()
    {
        if (mkfifo(fifo.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        child = std::make_unique<vela::test::ChildProcess>(
            std::vector<std::string>{vela::test::ConverterPath().string()}, dir.Path());
    }

    // Lets the converter's open of the FIFO return and feeds it a recording.
    void Feed()
    {
        // The converter may stop reading before everything is written.
        std::signal(SIGPIPE, SIG_IGN);
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const auto bytes = ksfgen::KsfGenerator(ksfgen::Settings{}).Build();
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
};

} // namespace

// Ctrl+C, Ctrl+\, the terminal closing and a shutdown all stop the run the
// same way.
class AbortByPosixOnly : public ::testing::TestWithParam<vela::test::StopSignal> {};

TEST_P(AbortByPosixOnly, SignalStopsTheRunBeforeTheNextFrame)
{
    HeldRun run;
    ASSERT_TRUE(run.child->WaitForOutput("[I] Processing './a.ksf'\n"));
    run.child->Signal(GetParam().number);
    // The program goes on running after the request.
    ASSERT_TRUE(run.child->WaitForOutput("[I] \n>>> Processing abort requested\n\n"));
    // The handler sets the flag right after it logs; give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.Feed();
    const auto r = run.child->Finish();
    EXPECT_EQ(r.err, "[E] Processing aborted\n");
    ASSERT_GE(r.out.size(), 23u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "\n\nExiting with error 3\n");
    EXPECT_EQ(r.exitCode, 3);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, AbortByPosixOnly,
                         ::testing::ValuesIn(vela::test::StopSignals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AbortPosixOnly, SecondSignalEndsTheProcessAtOnce)
{
    HeldRun run;
    ASSERT_TRUE(run.child->WaitForOutput("[I] Processing './a.ksf'\n"));
    run.child->Signal(SIGTERM);
    ASSERT_TRUE(run.child->WaitForOutput(">>> Processing abort requested"));
    run.child->Signal(SIGINT);
    // Nobody ever writes to the FIFO: only the second signal ends the run.
    const auto r = run.child->Finish();
    EXPECT_EQ(r.exitCode, 3);
}

#endif
