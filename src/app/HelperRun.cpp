#include "app/Helper.h"

#include "app/ConsoleControl.h"
#include "common/Log.h"
#include "common/StringUtils.h"
#include "frame/FrameAssembly.h"
#include "frame/KsfFileLoad.h"

#include <algorithm>
#include <filesystem>

namespace vela {

Helper::~Helper() = default;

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
        if (abortRequested.load()) {
            LogError("Processing aborted");
            return ExitCode::ProcessingFailure;
        }
        LogInfo("Processing '%s'", path.c_str());
        if (!CheckFile(path))
            return ExitCode::ProcessingFailure;
    }
    return ExitCode::Success;
}

bool Helper::CheckFile(const std::string& path)
{
    // Until TIFF export is built, a run reads, assembles and decodes every
    // stored frame, so that a damaged recording is reported.
    KsfFileLoad reader(path);
    if (!reader.Open()) {
        LogError("Cannot open input file '%s', skipping", path.c_str());
        return false;
    }
    bool result = true;
    uint32_t frames = 0;
    for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
        if (abortRequested.load()) {
            LogError("Processing aborted");
            return false;
        }
        const uint8_t *record = nullptr, *extMetadata = nullptr, *data = nullptr;
        if (!reader.ReadFrame(&record, &extMetadata, &data)) {
            LogError("Cannot read frame for stack index %u, skipping whole file", i);
            return false;
        }
        const uint32_t frameNr = KsfReadFrameHeader(record, reader.header.frameHeaderSize).frameNr;
        if (frameNr == 0) {
            LogError("Invalid frame number for stack index %u, skipping this frame", i);
            result = false;
            continue;
        }
        const auto frame = AssembleFrame(reader.header, record, data);
        if (!frame || !frame->Decode()) {
            LogError("Cannot reconstruct frame for stack index %u, frame number %u, skipping this frame", i, frameNr);
            result = false;
            continue;
        }
        ++frames;
    }
    LogInfo("Read %u of %u frame(s) of '%s'; TIFF export is not part of this build yet", frames,
            reader.header.frameCount, path.c_str());
    return result;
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
