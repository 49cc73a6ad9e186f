#include "app/OutputFile.h"

#include "common/Log.h"

#include <cstdio>

namespace vela {

bool RemoveFailedOutput(const std::string& fileName)
{
    if (std::remove(fileName.c_str()) != 0) {
        LogError("Cannot remove output file '%s'", fileName.c_str());
        return false;
    }
    LogInfo("Removed output file '%s'", fileName.c_str());
    return true;
}

} // namespace vela
