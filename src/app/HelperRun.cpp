#include "app/Helper.h"

#include "app/ConsoleControl.h"
#include "common/Log.h"
#include "common/StringUtils.h"
#include "app/OutputFile.h"
#include "app/ParticleExport.h"
#include "app/ProgressDisplay.h"
#include "frame/KsfFileLoad.h"
#include "runtime/ColorRuntimeLoader.h"
#include "tiff/TiffFileSave.h"

#include <algorithm>
#include <filesystem>

namespace vela {

Helper::~Helper()
{
    // The page bitmap first, then the colour context while the colour helper
    // is still bound, then the processor with its per-ROI buffers (RGB
    // buffers go back to the colour helper too).
    frameProcessingHelper.bitmap.reset();
    frameProcessingHelper.colorContext = nullptr;
    if (colorContext) {
        const ColorRuntimeLoader* loader = ColorRuntimeLoader::GetInstance();
        if (const ColorSymbols* symbols = loader ? loader->GetSymbols() : nullptr)
            symbols->oz_color_context_release(&colorContext);
        colorContext = nullptr;
    }
    frameProcessingHelper.frameProcessor = nullptr;
    frameProcessor.reset();
}

namespace {

// The input path up to its ".ksf": outputs go next to their input.
std::string BaseName(const std::string& path)
{
    const auto at = path.rfind(kKsfExtension);
    return at == std::string::npos ? path : path.substr(0, at);
}

uint32_t FrameNumberOf(const KsfFileLoad& reader, const uint8_t* record)
{
    return KsfReadFrameHeader(record, reader.header.frameHeaderSize).frameNr;
}

uint64_t StoredFrameBytes(const KsfHeader& header)
{
    return uint64_t{header.frameHeaderSize} + KsfFrameDataSize(header);
}

} // namespace

ExitCode Helper::Run()
{
    if (helpRequested)
        return ExitCode::Success;
    if (tiffMode == TiffMode::None && !csvParticles) {
        LogWarning("No actions specified.");
        return ExitCode::Success;
    }

    const auto files = ListInputFiles(folder);
    if (files.empty()) {
        LogInfo("No files match '%s/*'", folder.c_str());
        return ExitCode::Success;
    }
    LogInfo("Processing files in folder '%s'", folder.c_str());

    ProgressDisplay display;
    progress = &display;
    outputDropped = false;
    const auto fail = [this] {
        if (abortRequested.load())
            LogError("Processing aborted");
        progress = nullptr;
        return ExitCode::ProcessingFailure;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        if (abortRequested.load())
            return fail();
        const std::string& path = files[i];
        const std::string baseName = BaseName(path);
        LogInfo("Processing '%s'", path.c_str());
        fileNumber = static_cast<uint32_t>(i + 1);
        fileCount = static_cast<uint32_t>(files.size());

        bool ok = true;
        switch (tiffMode) {
        case TiffMode::Single: ok = ExportTiffSingle(path, baseName); break;
        case TiffMode::Stack: ok = ExportTiffStack(path, baseName, false); break;
        case TiffMode::BigStack: ok = ExportTiffStack(path, baseName, true); break;
        case TiffMode::None: break;
        }
        if (!ok || abortRequested.load())
            return fail();
        if (csvParticles && (!ExportParticles(path, baseName) || abortRequested.load()))
            return fail();
    }
    progress = nullptr;
    // A stack abandoned after a write failure lets the run go on with the
    // next file, but its output is lost: the run must not report success.
    return outputDropped ? ExitCode::ProcessingFailure : ExitCode::Success;
}

bool Helper::ExportTiffSingle(const std::string& path, const std::string& baseName)
{
    bool result = true;
    KsfFileLoad reader(path);
    if (!reader.Open()) {
        LogError("Cannot open input file '%s', skipping", path.c_str());
        return false;
    }
    if (!PrepareColorContext(reader.header) || !PrepareOutputBitmap(reader.header))
        return false;

    const uint64_t frameBytes = StoredFrameBytes(reader.header);
    if (progress)
        progress->StartFile(fileNumber, fileCount, reader.header.frameCount);
    for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
        if (abortRequested.load()) {
            result = false;
            break;
        }
        const uint8_t *record = nullptr, *extMetadata = nullptr, *data = nullptr;
        if (!reader.ReadFrame(&record, &extMetadata, &data)) {
            LogError("Cannot read frame for stack index %u, skipping whole file", i);
            result = false;
            break;
        }
        if (progress)
            progress->FrameDone(frameBytes);
        const uint32_t frameNr = FrameNumberOf(reader, record);
        if (frameNr == 0) {
            LogError("Invalid frame number for stack index %u, skipping this frame", i);
            result = false;
            continue;
        }
        const std::string name = baseName + "_" + std::to_string(frameNr) + kTiffExtension;
        KsfHeader single = reader.header;
        single.frameCount = 1;
        TiffFileSave writer(name, single, nullptr, &frameProcessingHelper, false);
        if (!writer.Open()) {
            LogError("Cannot open output file '%s', skipping this frame", name.c_str());
            result = false;
            continue;
        }
        if (writer.WriteFrame(record, extMetadata, data)) {
            // A single page gets its directory when the file is closed.
            writer.Close();
            if (!writer.CloseFailed()) {
                LogInfo("Successfully created file '%s' for stack index %u, frame number %u", name.c_str(), i,
                        frameNr);
                continue;
            }
        }
        LogError("Cannot write frame for stack index %u, frame number %u, skipping this frame", i, frameNr);
        writer.Close();
        RemoveFailedOutput(name);
        result = false;
    }
    reader.Close();
    return result;
}

bool Helper::ExportTiffStack(const std::string& path, const std::string& baseName, bool bigTiff)
{
    bool result = true;
    KsfFileLoad reader(path);
    if (!reader.Open()) {
        LogError("Cannot open input file '%s', skipping", path.c_str());
        return false;
    }
    if (!PrepareColorContext(reader.header) || !PrepareOutputBitmap(reader.header))
        return false;

    const std::string name = baseName + kTiffExtension;
    TiffFileSave writer(name, reader.header, nullptr, &frameProcessingHelper, bigTiff);
    if (!writer.Open()) {
        LogError("Cannot open output file '%s', skipping", name.c_str());
        return false;
    }

    const uint64_t frameBytes = StoredFrameBytes(reader.header);
    if (progress)
        progress->StartFile(fileNumber, fileCount, reader.header.frameCount);
    bool abandon = false;
    for (uint32_t i = 0; i < reader.header.frameCount && !abandon; ++i) {
        if (abortRequested.load()) {
            // A stack cut short by the user is not kept half-written.
            result = false;
            abandon = true;
            break;
        }
        const uint8_t *record = nullptr, *extMetadata = nullptr, *data = nullptr;
        if (!reader.ReadFrame(&record, &extMetadata, &data)) {
            LogError("Cannot read frame for stack index %u, skipping whole file", i);
            result = false;
            abandon = true;
            break;
        }
        if (progress)
            progress->FrameDone(frameBytes);
        const uint32_t frameNr = FrameNumberOf(reader, record);
        if (frameNr == 0) {
            LogError("Invalid frame number for stack index %u, skipping this frame", i);
            result = false;
            continue;
        }
        if (!writer.WriteFrame(record, extMetadata, data)) {
            LogError("Cannot write frame for stack index %u, frame number %u, skipping whole file", i, frameNr);
            // The run goes on with the next file, but ends as a failure.
            outputDropped = true;
            abandon = true;
        }
    }

    if (!abandon) {
        writer.Close();
        if (!writer.CloseFailed()) {
            LogInfo("Successfully created file '%s' with %u frame(s)", name.c_str(), reader.header.frameCount);
            reader.Close();
            return result;
        }
        LogError("Cannot write file '%s'", name.c_str());
        outputDropped = true;
    }
    writer.Close();
    RemoveFailedOutput(name);
    reader.Close();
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
