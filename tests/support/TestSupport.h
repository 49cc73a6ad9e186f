#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace vela::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path; }
    std::filesystem::path operator/(const std::string& name) const { return path / name; }

private:
    std::filesystem::path path;
};

struct ProcessResult {
    std::string out;
    std::string err;
    int exitCode = -1; // POSIX: 128 + signal number when killed by a signal
};

// What the system adds to the name of a program file.
#ifdef _WIN32
inline const std::string kExeSuffix = ".exe";
#else
inline const std::string kExeSuffix;
#endif

// The program file `name` (ksf2tiff, ksfgen) in `folder`.
inline std::filesystem::path ProgramIn(const std::filesystem::path& folder, const std::string& name)
{
    return folder / (name + kExeSuffix);
}

// Runs `argv` (argv[0] is the program path) in `workingDir` and captures its
// standard output and standard error separately.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& workingDir);

// A program started in the background, for tests that act on it while it
// runs (signals, files it waits for).
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& workingDir);
    ~ChildProcess(); // kills the child if Finish was not called
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int Pid() const { return pid; }
    // Reads output until standard output contains `text`; false after
    // `seconds` or when the child closed its output first.
    bool WaitForOutput(const std::string& text, int seconds = 30);
#ifndef _WIN32
    void Signal(int signalNumber);
#endif
    // Reads the rest of the output and waits for the exit.
    ProcessResult Finish();

private:
    int pid = -1;
    ProcessResult result;
    bool finished = false;
#ifdef _WIN32
    // Windows pipes cannot be polled: one thread drains each of them.
    void Kill();
    void* process = nullptr; // HANDLE
    std::mutex lock;
    std::condition_variable changed;
    int openStreams = 2;
    std::thread readers[2];
#else
    bool Pump(int timeoutMs);

    int outFd = -1;
    int errFd = -1;
#endif
};

// The build's output folder (converter and libraries) and the folder of the
// library variants made for tests.
std::filesystem::path BinDir();
std::filesystem::path VariantsDir();
// This build's converter, ksf2tiff in BinDir().
std::filesystem::path ConverterPath();

// Runs the converter as its own process over `folder`, working there:
// "ksf2tiff --dir=<folder> <args>".
ProcessResult ConvertFolder(const std::filesystem::path& folder, std::vector<std::string> args);

// A file of `folder` as the converter names it in its messages: the folder
// as it was given, '/', the name. On Windows too, where the folder itself may
// hold backslashes.
inline std::string InFolder(const std::filesystem::path& folder, const std::string& name)
{
    return folder.string() + "/" + name;
}

// Runs the converter in-process over `folder` with `options`, as a user
// would call it ("ksf2tiff --dir=<folder> <options>"), and returns its exit
// code; the options must parse. The camera driver must be bound.
int ConvertInProcess(const std::filesystem::path& folder, std::vector<std::string> options);

// Binds this build's camera driver through the converter's own loader, as
// start-up does, for a whole test suite; UnbindDriver releases it.
void BindDriver();
void UnbindDriver();

#ifndef _WIN32
// Runs `argv` in `workingDir` with standard output and error on a pipe whose
// reading end is already closed, as `program | head` once head has ended;
// returns the exit code (128 + signal number when killed by a signal).
int RunIntoClosedPipe(const std::vector<std::string>& argv, const std::filesystem::path& workingDir);

// The real converter, run in a folder of its own with a camera driver that
// holds it inside its first frame's decoding until Release: the moment a
// stop request or anything else must reach a run in progress. Only frames
// with embedded metadata are decoded by the driver, so the recordings in
// Work() must carry it.
class HeldConverter {
public:
    HeldConverter();
    ~HeldConverter();
    HeldConverter(const HeldConverter&) = delete;
    HeldConverter& operator=(const HeldConverter&) = delete;

    // The folder the converter runs in (its current folder).
    const std::filesystem::path& Work() const { return work; }
    // Writes `name` into Work(): a recording of `frames` small frames in the
    // driver's layout (one ROI over the whole frame), which the driver
    // decodes and so holds; with `trajectories`, each frame carries a block
    // of them (a particle table a frame).
    void WriteRecording(const std::string& name, uint32_t frames, bool trajectories = false) const;
    // Starts the converter with `options` in Work().
    ChildProcess& Start(const std::vector<std::string>& options = {});
    ChildProcess& Child() { return *child; }
    // Whether the converter reached the hold within `seconds`.
    bool WaitUntilHeld(int seconds = 30) const;
    // Lets the held decode return.
    void Release() const;

private:
    TempDir dir;
    std::filesystem::path app;
    std::filesystem::path work;
    std::unique_ptr<ChildProcess> child;
};

// The signals that ask the converter to stop: Ctrl+C, Ctrl+\, the terminal
// closing, a shutdown and a CPU time limit.
struct StopSignal {
    int number;
    const char* name;
};
std::vector<StopSignal> StopSignals();
inline void PrintTo(const StopSignal& s, std::ostream* os) { *os << s.name; }

// This host's name as the converter writes it into the names of its
// temporary files.
std::string HostTag();
// The id of a process that has ended: it names no live process now.
int DeadProcessId();
#endif

// `text` (lines ending in LF) as the converter writes a text file such as a
// particle CSV: Windows ends the lines with CR LF.
inline std::string AsTextFile(const std::string& text)
{
#ifdef _WIN32
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

// The system's words for a folder that does not exist, as the converter
// reports them: strerror(ENOENT), or on Windows the system's message for
// ERROR_PATH_NOT_FOUND without its full stop, asked of the system (Windows
// and Wine word it differently).
std::string MissingPathText();

// The whole file as bytes.
std::string ReadFile(const std::filesystem::path& path);

// The lines of `text`, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

#ifdef __linux__
// Bytes this process has read through read() and its kin so far ("rchar"
// of /proc/self/io), page cache hits included.
inline uint64_t BytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        io >> value;
        if (key == "rchar:")
            return value;
    }
    return 0;
}
#endif

// The names of the entries of `folder`, sorted byte-wise.
inline std::vector<std::string> SortedNames(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vela::test
