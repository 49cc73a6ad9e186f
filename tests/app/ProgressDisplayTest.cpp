// The progress line: drawn on a terminal's standard error only, erased
// before every log line and at the end.
#include "app/ProgressDisplay.h"
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vela;
using namespace vela::test;

TEST(ProgressDisplay, LineShowsFileFramesRateAndTimeLeftWithinTheWidth)
{
    EXPECT_EQ(ProgressDisplay::Compose(2, 5, 120, 1000, 350.26, 3725, 80),
              "file 2/5  frame 120/1000  350.3 MB/s  1:02:05 left");
    // Nothing measured yet: no rate, no estimate.
    EXPECT_EQ(ProgressDisplay::Compose(1, 1, 0, 3, 0, -1, 80), "file 1/1  frame 0/3");
    // Cut one column short of the width, so the terminal never wraps it.
    EXPECT_EQ(ProgressDisplay::Compose(2, 5, 120, 1000, 350.26, 3725, 20), "file 2/5  frame 120");
}

// A pseudo-terminal is a POSIX thing; the Windows console would need a
// pseudo console of its own.
#ifndef _WIN32
namespace {

struct PtyRun {
    std::string terminal; // what the converter wrote to its standard error
    int exitCode = -1;
};

// Runs the converter with standard error on a pseudo-terminal of `size`
// (none given: 0 x 0, a terminal that cannot tell) and standard output on
// /dev/null.
PtyRun RunOnTerminal(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                     const winsize* size = nullptr)
{
    PtyRun run;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, size) != 0) {
        ADD_FAILURE() << "openpty failed";
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(slave);
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the converter has exited
        run.terminal.append(buffer, size_t(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace

TEST(ProgressDisplayPosixOnly, DrawnOnATerminalAndErasedBeforeLogLines)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 3;
    s.region = {0, 31, 1, 0, 15, 1};
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
        if (i == 1)
            f.frameNr = 0; // one error line to print during the run
    };
    ksfgen::KsfGenerator(s).WriteFile((dir / "a.ksf").string());
    const PtyRun run = RunOnTerminal({ConverterPath().string(), "--mode=stack"}, dir.Path());
    EXPECT_EQ(run.exitCode, 3);
    const std::string erase = "\r\033[K";
    // The terminal turns line feeds into carriage return plus line feed.
    EXPECT_NE(run.terminal.find(erase + "file 1/1  frame 0/3"), std::string::npos) << run.terminal;
    EXPECT_NE(run.terminal.find(erase + "[E] Invalid frame number for stack index 1, skipping this frame\r\n"),
              std::string::npos)
        << run.terminal;
    // Nothing of the progress line is left behind: its last drawing is
    // erased again.
    const size_t last = run.terminal.rfind("file 1/1");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(run.terminal.find(erase, last), std::string::npos) << run.terminal;
}

// The line is cut one column short of the terminal's width, whatever its
// height, so that it never wraps; a width the terminal cannot tell counts
// as 80 columns (the test above).
TEST(ProgressDisplayPosixOnly, CutOneColumnShortOfTheTerminalsWidth)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 3;
    s.region = {0, 31, 1, 0, 15, 1};
    ksfgen::KsfGenerator(s).WriteFile((dir / "a.ksf").string());
    const std::string line = "file 1/1  frame 0/3";
    struct Terminal {
        unsigned short columns;
        unsigned short rows;
    };
    for (const Terminal t : {Terminal{12, 40}, Terminal{16, 5}}) {
        SCOPED_TRACE(std::to_string(t.columns) + " columns, " + std::to_string(t.rows) + " rows");
        const winsize size{t.rows, t.columns, 0, 0};
        const PtyRun run = RunOnTerminal({ConverterPath().string(), "--mode=stack"}, dir.Path(), &size);
        EXPECT_EQ(run.exitCode, 0);
        const std::string shown = "\r\033[K" + line.substr(0, t.columns - 1u);
        const size_t at = run.terminal.find(shown);
        ASSERT_NE(at, std::string::npos) << run.terminal;
        // Nothing of the line beyond the cut.
        EXPECT_EQ(run.terminal.find(line.substr(0, t.columns)), std::string::npos) << run.terminal;
    }
}
#endif
