#include "app/Helper.h"

#include "app/ConsoleControl.h"
#include "common/Log.h"
#include "common/StringUtils.h"
#include "app/OutputFile.h"
#include "app/ParticleExport.h"
#include "app/ProgressDisplay.h"
#include "app/StoredFrames.h"
#include "frame/KsfFileLoad.h"
#include "platform/Platform.h"
#include "runtime/ColorRuntimeLoader.h"
#include "tiff/TiffFileSave.h"

#include <algorithm>

namespace vela {

Helper::~Helper()
{
    // The page bitmap first, then the colour context while the colour helper
    // is still bound, then the processor with its per-ROI buffers (RGB
    // buffers go back to the colour helper too).
    frameProcessingHelper.bitmap.reset();
    frameProcessingHelper.colorContext = nullptr;
    if (colorContext) {
        if (const ColorSymbols* symbols = ColorRuntimeLoader::LoadedSymbols())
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

} // namespace

ExitCode Helper::Run()
{
    if (helpRequested)
        return ExitCode::Success;
    if (tiffMode == TiffMode::None && !csvParticles) {
        LogWarning("No actions specified.");
        return ExitCode::Success;
    }

    std::string listError;
    const auto files = ListInputFiles(folder, &listError);
    if (!listError.empty()) {
        // A mistyped folder in a batch must not pass for an empty one.
        LogError("Cannot read folder '%s': %s", folder.c_str(), listError.c_str());
        return ExitCode::ProcessingFailure;
    }
    if (files.empty()) {
        LogInfo("No files match '%s/*'", folder.c_str());
        return ExitCode::Success;
    }
    LogInfo("Processing files in folder '%s'", folder.c_str());
    // Temporary files of runs on this host that were killed before they
    // could remove them.
    for (const std::string& leftover : AtomicFile::RemoveLeftovers(folder))
        LogInfo("Removed leftover file '%s' of an interrupted run", leftover.c_str());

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
        if (csvParticles && (!ExportParticles(path, baseName, skipExisting) || abortRequested.load()))
            return fail();
    }
    progress = nullptr;
    // A stack abandoned after a write failure lets the run go on with the
    // next file, but its output is lost: the run must not report success.
    return outputDropped ? ExitCode::ProcessingFailure : ExitCode::Success;
}

bool Helper::OpenForTiff(KsfFileLoad& reader)
{
    if (!reader.Open()) {
        LogError("Cannot open input file '%s', skipping", reader.fileName.c_str());
        return false;
    }
    if (!PrepareColorContext(reader.header) || !PrepareOutputBitmap(reader.header))
        return false;
    // Pages of a plain recording (no embedded metadata, no packing, no
    // colour processing) are its frames' pixels as stored: large ones are
    // copied file to file by the kernel and never read into this process.
    // Compressed pages are read to be encoded, from the read-ahead buffers:
    // encoding from a map would leave the whole recording resident.
    const KsfHeader& h = reader.header;
    const bool plain = !(h.version >= KsfVersion::FrameLayout && (h.flags & kKsfFlagMetadata)) &&
                       !(h.version >= KsfVersion::Compression && h.imageCompression != 0) &&
                       !frameProcessingHelper.colorContext && !compression.Enabled();
    if (plain && KsfFrameDataSize(h) >= KsfFileLoad::kMappedFrameBytes)
        reader.MapFrameData(); // where it cannot, frames are read as usual
    return true;
}

void Helper::StartProgress(const KsfFileLoad& reader)
{
    if (progress)
        progress->StartFile(fileNumber, fileCount, reader.header.frameCount);
}

bool Helper::ExportTiffSingle(const std::string& path, const std::string& baseName)
{
    bool result = true;
    KsfFileLoad reader(path);
    if (!OpenForTiff(reader))
        return false;

    StartProgress(reader);
    FrameOutputNames names;
    WalkStoredFrames(reader, result, progress, [&](const StoredFrame& frame) {
        const uint32_t frameNr = frame.fields.frameNr;
        const std::string name = baseName + "_" + std::to_string(frameNr) + kTiffExtension;
        if (!names.Claim(frameNr, frame.index, name)) {
            result = false;
            return true;
        }
        if (skipExisting && KeepExistingOutput(name))
            return true;
        KsfHeader single = reader.header;
        single.frameCount = 1;
        AtomicFile output(name);
        TiffFileSave writer(name, single, nullptr, &frameProcessingHelper, false);
        writer.CopyPixelsFrom(reader.MappedFrameData());
        writer.WriteInto(&output);
        writer.CompressWith(compression);
        writer.DescribeWith(tiffMetadata);
        if (!writer.Open()) {
            LogError("Cannot open output file '%s', skipping this frame", name.c_str());
            result = false;
            return true;
        }
        if (writer.WriteFrame(frame.record, frame.extMetadata, frame.data)) {
            // A single page gets its directory when the file is closed.
            writer.Close();
            if (!writer.CloseFailed() && CommitOutput(output)) {
                LogInfo("Successfully created file '%s' for stack index %u, frame number %u", name.c_str(),
                        frame.index, frameNr);
                return true;
            }
        }
        LogError("Cannot write frame for stack index %u, frame number %u, skipping this frame", frame.index,
                 frameNr);
        writer.Close();
        RemoveFailedOutput(output);
        result = false;
        return true;
    });
    reader.Close();
    return result;
}

bool Helper::ExportTiffStack(const std::string& path, const std::string& baseName, bool bigTiff)
{
    if (skipExisting && KeepExistingOutput(baseName + kTiffExtension))
        return true;
    bool result = true;
    KsfFileLoad reader(path);
    if (!OpenForTiff(reader))
        return false;

    const std::string name = baseName + kTiffExtension;
    AtomicFile output(name);
    TiffFileSave writer(name, reader.header, nullptr, &frameProcessingHelper, bigTiff);
    writer.CopyPixelsFrom(reader.MappedFrameData());
    writer.WriteInto(&output);
    writer.CompressWith(compression);
    writer.DescribeWith(tiffMetadata);
    if (!writer.Open()) {
        LogError("Cannot open output file '%s', skipping", name.c_str());
        return false;
    }

    StartProgress(reader);
    // Compressed small pages are written a batch later than they are handed
    // over: a failed one is named by its place among the frames handed over.
    struct PageOf {
        uint32_t index;
        uint32_t frameNr;
    };
    std::vector<PageOf> pages;
    if (compression.Enabled())
        pages.reserve(reader.header.frameCount);
    const auto reportFailedPage = [&](PageOf current) {
        const uint32_t at = writer.PagesWritten();
        const PageOf failed = at < pages.size() ? pages[at] : current;
        LogError("Cannot write frame for stack index %u, frame number %u, skipping whole file", failed.index,
                 failed.frameNr);
        // The run goes on with the next file, but ends as a failure.
        outputDropped = true;
    };
    // A stack cut short (unreadable frame, stop request, failed write) is
    // not kept half-written.
    bool complete = WalkStoredFrames(reader, result, progress, [&](const StoredFrame& frame) {
        const PageOf current{frame.index, frame.fields.frameNr};
        if (compression.Enabled())
            pages.push_back(current);
        if (writer.WriteFrame(frame.record, frame.extMetadata, frame.data))
            return true;
        reportFailedPage(current);
        return false;
    });
    if (complete && !writer.FlushPages()) {
        reportFailedPage(pages.empty() ? PageOf{} : pages.back());
        complete = false;
    }

    if (complete) {
        writer.Close();
        if (!writer.CloseFailed() && CommitOutput(output)) {
            LogInfo("Successfully created file '%s' with %u frame(s)", name.c_str(), reader.header.frameCount);
            reader.Close();
            return result;
        }
        LogError("Cannot write file '%s'", name.c_str());
        outputDropped = true;
    }
    writer.Close();
    RemoveFailedOutput(output);
    reader.Close();
    return result;
}

std::vector<std::string> Helper::ListInputFiles(const std::string& folder, std::string* errorText)
{
    std::vector<std::string> names;
    std::string error;
    if (errorText)
        errorText->clear();
    if (!platform::ListFiles(folder, kKsfExtension, names, error)) {
        if (errorText)
            *errorText = error;
        return {};
    }
    // Users rely on name order, which some file systems give and others do
    // not: byte-wise, the same everywhere.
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
