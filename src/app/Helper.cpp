#include "app/Helper.h"

#include "common/Log.h"
#include "common/StringUtils.h"

#include <algorithm>
#include <filesystem>

namespace vela {

Helper::Helper(int argc_, char** argv_) : argc(argc_), argv(argv_) {}

Helper::~Helper() = default;

bool Helper::ParseOptions()
{
    // No option is declared yet, so any argument is unknown.
    if (argc > 1) {
        LogError("Unknown option discovered in input: '%s'", argv[1]);
        LogError("At least one CLI option was incorrect, please review results\n");
        return false;
    }
    return true;
}

ExitCode Helper::Run()
{
    if (helpRequested)
        return ExitCode::Success;

    const auto files = ListInputFiles(folder);
    if (files.empty()) {
        LogInfo("No files match '%s/*'", folder.c_str());
        return ExitCode::Success;
    }
    LogInfo("Processing files in folder '%s'", folder.c_str());
    for (const auto& path : files) {
        LogInfo("Processing '%s'", path.c_str());
        LogError("Conversion is not available in this build yet");
        return ExitCode::ProcessingFailure;
    }
    return ExitCode::Success;
}

std::vector<std::string> Helper::ListInputFiles(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), error);
    if (error)
        return {};
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        std::error_code statusError;
        if (it->is_directory(statusError)) // follows symbolic links
            continue;
        names.push_back(it->path().filename().string());
    }
    // Users rely on name order; the directory gives no order of its own.
    std::sort(names.begin(), names.end());

    std::vector<std::string> files;
    for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        const auto at = path.rfind(kKsfExtension);
        if (at != std::string::npos && at + kKsfExtension.size() == path.size())
            files.push_back(path);
    }
    return files;
}

} // namespace vela
