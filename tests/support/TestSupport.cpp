/*
 * Supplies the tests' surroundings: temporary folders, child processes with captured output, and
 * the converter run either as a program of its own or inside the test process. RunProcess and
 * ConvertFolder rest on ChildProcess, which forks, collects both output streams through pipes and
 * turns the end of the child into an exit code. HeldConverter adds a private copy of the converter
 * and signals to it through files in that folder. ConvertInProcess forks nothing and uses the
 * process-wide driver loader, which BindDriver must fill first and UnbindDriver empties.
 */
#include "support/TestSupport.h"

#include "app/Helper.h"

#include <gtest/gtest.h>

#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "runtime/OrvixRuntimeLoader.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The temporary folders and the process runner of POSIX systems; Windows has
// its own in TestSupport_win32.cpp.
#ifndef _WIN32
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace vela::test {

#ifndef _WIN32

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so the string holds the real folder name only after
    // the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "ksf2tiff-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    path = pattern;
}

TempDir::~TempDir()
{
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

namespace {

// In a forked child: starts `args` in `dir` with standard output and error on
// `out` and `err`, as from a user's shell. Signals the test program blocks
// or ignores (SIGPIPE, SIGXFSZ for its own writes) must not stay blocked or
// ignored there, or they hide what they do to the program. Only
// async-signal-safe calls: the test program has threads.
[[noreturn]] void ExecAsAUserWould(std::vector<char*>& args, const std::string& dir, int out, int err)
{
    // The signal mask and ignored signals survive execv, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        sigaction(signalNumber, &defaults, nullptr); // SIGKILL, SIGSTOP refuse: harmless
    // The copies dup2 makes lack the close-on-exec flag: they stay open in the new program, while
    // the pipe ends themselves close.
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    // execv hands on the current environment, so variables a test has set reach the program. It
    // returns only on failure; _exit then leaves the stdio buffers copied from the parent
    // unflushed.
    execv(args[0], args.data());
    _exit(127);
}

// The result points into the strings of argv, which must stay alive and unchanged while it is
// used. execv needs the closing null pointer.
std::vector<char*> ArgumentVector(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& workingDir)
{
    int outPipe[2], errPipe[2];
    // Without O_CLOEXEC, another child started meanwhile would inherit a write end, and the reader
    // would not see the end of the output until that child ended too.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<char*> args = ArgumentVector(argv);
    const std::string dir = workingDir.string();

    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        ExecAsAUserWould(args, dir, outPipe[1], errPipe[1]);
    // The parent's own write ends must go, or reading would never reach end of file and Finish
    // would wait forever.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
}

// A child not yet finished is killed and then reaped through Finish, so no zombie stays behind.
ChildProcess::~ChildProcess()
{
    if (!finished && pid > 0) {
        kill(pid, SIGKILL);
        Finish();
    }
}

// Makes one round of reading, at most 4096 bytes from each stream. True means only that another
// round is worthwhile, as after a timeout or an interrupted poll; false means both streams are
// closed or poll failed.
bool ChildProcess::Pump(int timeoutMs)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int* owners[2] = {&outFd, &errFd};
    if (outFd < 0 && errFd < 0)
        return false;
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0)
        return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
        // POLLHUP may arrive with data still in the pipe, so it leads to a read as well; the
        // stream is closed only once read gives nothing more.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
            // The -1 goes into the member, so later rounds skip this stream.
            close(fds[i].fd);
            *owners[i] = -1;
        }
    }
    return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, int seconds)
{
    // Counts rounds of at most 100 ms: 5 seconds are 50 rounds, which pass sooner when output
    // keeps arriving.
    for (int waited = 0; waited < seconds * 10; ++waited) {
        if (result.out.find(text) != std::string::npos)
            return true;
        if (!Pump(100))
            break;
    }
    // The last round may have brought the text.
    return result.out.find(text) != std::string::npos;
}

void ChildProcess::Signal(int signalNumber) { kill(pid, signalNumber); }

ProcessResult ChildProcess::Finish()
{
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    while (Pump(-1)) {
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    finished = true;
    // A signal's end is reported as a shell does: SIGKILL, number 9, gives 137.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

// The loader looks beside the program, so the converter is copied next to the driver variant it is
// to use.
HeldConverter::HeldConverter() : app(dir / "app"), work(dir / "work")
{
    std::filesystem::create_directories(app);
    std::filesystem::create_directories(work);
    std::filesystem::copy_file(ConverterPath(), app / "ksf2tiff");
    const std::string driver = OrvixRuntimeLoader::LibraryFileName();
    std::filesystem::copy_file(VariantsDir() / "orvix_holds" / driver, app / driver);
}

HeldConverter::~HeldConverter()
{
    // A child still held would never end by itself.
    Release();
    child.reset();
}

void HeldConverter::WriteRecording(const std::string& name, uint32_t frames, bool trajectories) const
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.trajectories = trajectories;
    ksfgen::MdBufferWriter::Description d;
    d.rois = ksfgen::RoisAcross(s.region, 1);
    ksfgen::UseEmbeddedMetadata(s, d);
    if (trajectories)
        ksfgen::NumberTrajectoriesLikeRois(s, d.rois);
    ksfgen::KsfGenerator(s).WriteFile((work / name).string());
}

ChildProcess& HeldConverter::Start(const std::vector<std::string>& options)
{
    std::vector<std::string> argv{(app / "ksf2tiff").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    // An earlier child is destroyed, and so killed if unfinished, only after the new one has
    // started; references to it end here.
    child = std::make_unique<ChildProcess>(argv, work);
    return *child;
}

bool HeldConverter::WaitUntilHeld(int seconds) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!std::filesystem::exists(app / "held")) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void HeldConverter::Release() const
{
    std::ofstream(app / "release").put('\n');
}

int RunIntoClosedPipe(const std::vector<std::string>& argv, const std::filesystem::path& workingDir)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // With the read end gone before the fork, the child's first write already meets SIGPIPE or
    // EPIPE.
    close(fds[0]); // nobody will ever read
    std::vector<char*> args = ArgumentVector(argv);
    const std::string dir = workingDir.string();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        ExecAsAUserWould(args, dir, fds[1], fds[1]);
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string MissingPathText() { return std::strerror(ENOENT); }

std::vector<StopSignal> StopSignals()
{
    return {{SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGHUP, "SIGHUP"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"}};
}

std::string HostTag()
{
    // One byte less is offered than the zeroed array holds, so even a truncated name stays
    // terminated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        throw std::runtime_error("gethostname failed");
    std::string tag = host;
    // "lab(1).local" becomes "lab_1_.local". The cast matters because isalnum is undefined for
    // negative values.
    for (char& ch : tag)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
            ch = '_';
    return tag;
}

int DeadProcessId()
{
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    if (dead < 0)
        throw std::runtime_error("fork failed");
    // Until it is reaped, the ended child would still count as an existing process. The system may
    // reuse the number later.
    waitpid(dead, nullptr, 0);
    return dead;
}
#endif

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& workingDir)
{
    return ChildProcess(argv, workingDir).Finish();
}

// With the system's own separators, as the paths the libraries report.
std::filesystem::path BinDir() { return std::filesystem::path(KSF_BIN_DIR).make_preferred(); }
std::filesystem::path VariantsDir() { return std::filesystem::path(KSF_VARIANTS_DIR).make_preferred(); }
std::filesystem::path ConverterPath() { return ProgramIn(BinDir(), "ksf2tiff"); }

ProcessResult ConvertFolder(const std::filesystem::path& folder, std::vector<std::string> args)
{
    args.insert(args.begin(), {ConverterPath().string(), "--dir=" + folder.string()});
    return RunProcess(args, folder);
}

int ConvertInProcess(const std::filesystem::path& folder, std::vector<std::string> options)
{
    // The program name comes first, as in a real argv; the pointers are taken only after this
    // insertion, which may move the strings.
    options.insert(options.begin(), {"ksf2tiff", "--dir=" + folder.string()});
    std::vector<char*> argv;
    for (auto& option : options)
        argv.push_back(option.data());
    argv.push_back(nullptr);
    Helper helper(static_cast<int>(options.size()), argv.data());
    EXPECT_TRUE(helper.ParseOptions());
    return static_cast<int>(helper.Run());
}

void BindDriver()
{
    auto* loader = OrvixRuntimeLoader::GetInstance();
    loader->Load((BinDir() / OrvixRuntimeLoader::LibraryFileName()).string());
    // A missing core entry makes LoadSymbols throw by itself; false stands for an incomplete group
    // of other entries.
    if (!loader->LoadSymbols(false))
        throw std::runtime_error("the driver of this build lacks entry points");
}

void UnbindDriver()
{
    // Unload throws when no library is loaded, so this must follow a BindDriver that loaded one.
    OrvixRuntimeLoader::GetInstance()->Unload();
    OrvixRuntimeLoader::ReleaseInstance();
}

std::string ReadFile(const std::filesystem::path& path)
{
    // Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string,
    // just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace vela::test
