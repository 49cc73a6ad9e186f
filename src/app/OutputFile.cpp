#include "app/OutputFile.h"

#include "common/Log.h"
#include "platform/Platform.h"

namespace vela {

bool RemoveFailedOutput(AtomicFile& file)
{
    const std::string& fileName = file.FinalName();
    if (!file.Discard()) {
        LogError("Cannot remove output file '%s'", fileName.c_str());
        return false;
    }
    LogInfo("Removed output file '%s'", fileName.c_str());
    return true;
}

bool CommitOutput(AtomicFile& file)
{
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

} // namespace vela
