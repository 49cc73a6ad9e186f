// The temporary folders and the process runner of the Windows build; the
// POSIX ones are in TestSupport.cpp.
#ifdef _WIN32

#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <windows.h>

namespace vela::test {
namespace {

// A program that has not ended after this long is taken for hung: it is
// ended so that the test fails with what it wrote instead of waiting for
// ctest's own time limit.
constexpr DWORD kExitWaitMs = 10 * 60 * 1000;

// One argument as the C runtime's command-line parser (and
// CommandLineToArgvW) will split it again: quotes around anything empty or
// holding blanks or quotes; backslashes doubled only where they precede a
// quote, including the closing one.
void AppendQuoted(std::string& line, const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            line.append(backslashes * 2 + 1, '\\');
        else
            line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

std::string CommandLine(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty())
            line += ' ';
        AppendQuoted(line, arg);
    }
    return line;
}

// A console program's standard streams are in text mode, which writes every
// line end as CR LF; the tests compare text, so they get LF as on POSIX.
std::string WithoutCarriageReturns(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : h(h) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Close()
    {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        h = nullptr;
    }
    HANDLE Release()
    {
        HANDLE out = h;
        h = nullptr;
        return out;
    }
};

// A child inherits every inheritable handle open at its creation. The write
// ends of a child's pipes are inheritable only while that one child is
// created, so a second child never holds a first one's pipe open.
std::mutex& CreationLock()
{
    static std::mutex m;
    return m;
}

// The system's text for an error code, on one line.
std::string SystemText(DWORD error)
{
    char buffer[4096] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    std::string text;
    for (const char c : std::string(buffer, length))
        if (c != '\r' && c != '\n')
            text += c;
    return text;
}

} // namespace

std::string MissingPathText()
{
    std::string text = SystemText(ERROR_PATH_NOT_FOUND);
    // The converter leaves out the closing full stop, as strerror's texts
    // have none.
    while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

TempDir::TempDir()
{
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH)
        throw std::runtime_error("cannot find the temporary folder");
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "ksf2tiff-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(stamp % 1000000);
        const std::string candidate = std::string(base) + name;
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path = candidate;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& workingDir)
{
    std::string line = CommandLine(argv);
    const std::string dir = workingDir.string();
    Handle readEnds[2];
    PROCESS_INFORMATION info{};
    {
        std::lock_guard<std::mutex> guard(CreationLock());
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle writeEnds[2];
        for (int i = 0; i < 2; ++i) {
            if (!CreatePipe(&readEnds[i].h, &writeEnds[i].h, &inherit, 0) ||
                !SetHandleInformation(readEnds[i].h, HANDLE_FLAG_INHERIT, 0))
                throw std::runtime_error("CreatePipe failed");
        }
        // No input: a child waiting for the console would hang the test.
        Handle input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr));
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input.h;
        startup.hStdOutput = writeEnds[0].h;
        startup.hStdError = writeEnds[1].h;
        // No application name: CreateProcess then adds ".exe" to a program
        // named without it, as a console does. A start is never tried again:
        // under Wine an internal error here means the new process ended in
        // Wine's own start-up, a fault of the set-up that a second attempt
        // would only hide (see wine64-preloader in scripts/setup-windows.sh).
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &startup, &info)) {
            const DWORD error = GetLastError();
            throw std::runtime_error("cannot start " + line + " (error " + std::to_string(error) + ": " +
                                     SystemText(error) + ")");
        }
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
    pid = static_cast<int>(info.dwProcessId);

    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
        readers[i] = std::thread([this, pipe = readEnds[i].Release(), sink = sinks[i]] {
            char buffer[4096];
            DWORD n = 0;
            while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
                std::lock_guard<std::mutex> guard(lock);
                sink->append(buffer, n);
                changed.notify_all();
            }
            CloseHandle(pipe);
            std::lock_guard<std::mutex> guard(lock);
            --openStreams;
            changed.notify_all();
        });
    }
}

ChildProcess::~ChildProcess()
{
    if (!finished && process) {
        Kill();
        Finish();
    }
}

void ChildProcess::Kill() { TerminateProcess(static_cast<HANDLE>(process), 1); }

bool ChildProcess::WaitForOutput(const std::string& text, int seconds)
{
    std::unique_lock<std::mutex> guard(lock);
    const auto found = [&] { return WithoutCarriageReturns(result.out).find(text) != std::string::npos; };
    return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return found() || openStreams == 0; }) &&
           found();
}

ProcessResult ChildProcess::Finish()
{
    HANDLE h = static_cast<HANDLE>(process);
    if (WaitForSingleObject(h, kExitWaitMs) != WAIT_OBJECT_0) {
        Kill();
        WaitForSingleObject(h, INFINITE);
    }
    for (auto& reader : readers) {
        if (reader.joinable())
            reader.join();
    }
    result.out = WithoutCarriageReturns(result.out);
    result.err = WithoutCarriageReturns(result.err);
    DWORD code = 0;
    result.exitCode = GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
    CloseHandle(h);
    process = nullptr;
    finished = true;
    return result;
}

} // namespace vela::test

#endif
