#include "app/OutputFile.h"

#include "common/Log.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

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
    const int error = errno;
    LogError("Cannot rename '%s' to '%s': %s", file.TempPath().c_str(), file.FinalName().c_str(),
             std::strerror(error));
    return false;
}

bool KeepExistingOutput(const std::string& fileName)
{
    struct stat status {};
    if (::lstat(fileName.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    LogInfo("Output file '%s' already exists, keeping it", fileName.c_str());
    return true;
}

} // namespace vela
