#pragma once

#include "common/ConsoleLogger.h"
#include "common/Log.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace vela::test {

// Sends one standard stream to a file for the lifetime of the object.
class StreamRedirect {
public:
    StreamRedirect(FILE* stream, const std::filesystem::path& file) : stream(stream)
    {
        std::fflush(stream);
        fd = fileno(stream);
        saved = dup(fd);
#ifdef O_BINARY
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY;
#else
        const int flags = O_WRONLY | O_CREAT | O_TRUNC;
#endif
        const int target = open(file.string().c_str(), flags, 0600);
        dup2(target, fd);
        close(target);
    }
    ~StreamRedirect()
    {
        std::fflush(stream);
        dup2(saved, fd);
        close(saved);
    }
    StreamRedirect(const StreamRedirect&) = delete;
    StreamRedirect& operator=(const StreamRedirect&) = delete;

private:
    FILE* stream;
    int fd;
    int saved;
};

// Runs `body` with the console listener registered and both standard
// streams captured; returns {stdout, stderr}.
template <class Body>
std::pair<std::string, std::string> CaptureConsole(Body body)
{
    TempDir dir;
    {
        StreamRedirect out(stdout, dir / "out");
        StreamRedirect err(stderr, dir / "err");
        ConsoleLogger logger;
        Log::GetInstance().AddListener(&logger);
        body();
        LogCapture().Entries(); // drains the queue and waits for the last delivery
    }
    return {ReadFile(dir / "out"), ReadFile(dir / "err")};
}

} // namespace vela::test
