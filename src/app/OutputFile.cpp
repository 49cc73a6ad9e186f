#include "app/OutputFile.h"

#include "common/Log.h"
#include "platform/Platform.h"

#include <cerrno>

namespace vela {

bool RemoveFailedOutput(AtomicFile& file)
{
    const std::string& fileName = file.FinalName();
    if (!file.Discard()) {
        LogFileError("remove", file.TempPath(), errno);
        LogError("Cannot remove output file '%s'", fileName.c_str());
        return false;
    }
    // What was removed is the unfinished temporary file: a file of an
    // earlier run under the final name is still there, and the user must
    // not be told it is gone.
    if (platform::InspectPath(fileName) != platform::PathKind::Missing)
        LogInfo("Removed output file '%s' (its unfinished temporary file '%s'; the earlier '%s' is kept)",
                fileName.c_str(), file.TempPath().c_str(), fileName.c_str());
    else
        LogInfo("Removed output file '%s'", fileName.c_str());
    return true;
}

bool CommitOutput(AtomicFile& file)
{
    if (!file.CloseFd()) {
        LogFileError("write", file.FinalName(), errno);
        return false;
    }
    if (file.Commit())
        return true;
    // Taken at once: logging may change it.
    const std::string error = platform::LastErrorText();
    LogError("Cannot rename '%s' to '%s': %s", file.TempPath().c_str(), file.FinalName().c_str(), error.c_str());
    return false;
}

bool KeepExistingOutput(const std::string& fileName)
{
    if (platform::InspectPath(fileName) != platform::PathKind::Regular)
        return false;
    LogInfo("Output file '%s' already exists, keeping it", fileName.c_str());
    return true;
}

bool FrameOutputNames::Claim(uint32_t frameNr, uint32_t index, const std::string& fileName)
{
    const auto [at, fresh] = firstIndex.emplace(frameNr, index);
    if (fresh)
        return true;
    LogError("Stack index %u repeats frame number %u of stack index %u, skipping this frame: '%s' is not replaced",
             index, frameNr, at->second, fileName.c_str());
    return false;
}

bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const int64_t n = platform::Write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace vela
