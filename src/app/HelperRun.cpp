#include "app/Helper.h"
#include "app/PageSetUp.h"

#include "app/ConsoleControl.h"
#include "app/FrameTable.h"
#include "app/Manifest.h"
#include "common/Sha256.h"
#include "common/Log.h"
#include "common/StringUtils.h"
#include "app/OutputFile.h"
#include "app/ParticleExport.h"
#include "app/ProgressDisplay.h"
#include "app/StoredFrames.h"
#include "frame/KsfFileLoad.h"
#include "platform/Platform.h"
#include "runtime/ColorRuntimeLoader.h"
#include "tiff/PageEncoder.h"
#include "tiff/TiffFileSave.h"
#include "tiff/WriteLog.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vela {

RecordingState::RecordingState(bool hashing)
{
    if (hashing) {
        hash = std::make_unique<Sha256>();
        recordingHash = hash.get();
    }
}

Helper::~Helper()
{
    ReleasePageSetUp(frameProcessingHelper, colorContext);
    frameProcessor.reset();
}

std::string Helper::OutputBaseName(const std::string& path, const std::string& folder, const std::string& outputDir)
{
    const auto at = path.rfind(kKsfExtension);
    const std::string base = at == std::string::npos ? path : path.substr(0, at);
    if (outputDir.empty())
        return base;
    // Every listed path is the folder, "/" and a name of that one folder:
    // names are unique there, so no two recordings share an output name in
    // the output folder either.
    return outputDir + "/" + base.substr(folder.size() + 1);
}

namespace {

// ": <reason>" to end a line with, or nothing where there is none.
std::string Reason(const std::string& reason)
{
    return reason.empty() ? std::string() : ": " + reason;
}

// "'a', 'b'": the recordings a summary names.
std::string QuotedList(const std::vector<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths)
        text += (text.empty() ? "'" : ", '") + path + "'";
    return text;
}

} // namespace

bool Helper::PrepareOutputDir()
{
    if (outputDir.empty())
        return true;
    // With its parents: a batch maps each input folder to a folder of its
    // own under one root, which need not exist yet.
    std::error_code created;
    if (std::filesystem::create_directories(std::filesystem::u8path(outputDir), created))
        LogInfo("Created output folder '%s'", outputDir.c_str());
    else if (created) {
        LogError("Cannot create output folder '%s': %s", outputDir.c_str(), created.message().c_str());
        return false;
    }
    // Permissions alone do not tell (a read-only mount, access lists, root):
    // a file is made there the way every output is made, and removed.
    AtomicFile probe(outputDir + "/write-check");
    if (!probe.Create()) {
        const std::string error = platform::LastErrorText();
        LogError("Cannot write to output folder '%s': %s", outputDir.c_str(), error.c_str());
        return false;
    }
    probe.Discard();
    return true;
}

ExitCode Helper::Run()
{
    if (helpRequested || versionRequested)
        return ExitCode::Success;
    if (!infoFormat && tiffMode == TiffMode::None && !csvParticles && !csvFrames) {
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
    // --info and --check write no file: a check of an output folder that is
    // not there finds every output missing, and creates nothing.
    if (!infoFormat && !check && !PrepareOutputDir())
        return ExitCode::ProcessingFailure;
    if (files.empty()) {
        LogInfo("No files match '%s/*'", folder.c_str());
        return ExitCode::Success;
    }
    if (infoFormat)
        return ReportRecordings(files);
    AtomicFile::SyncCommits(sync);
    if (check)
        return CheckRecordings(files);
    LogInfo("Processing files in folder '%s'", folder.c_str());
    // Temporary files of runs on this host that were killed before they
    // could remove them.
    for (const std::string& leftover : AtomicFile::RemoveLeftovers(OutputFolder()))
        LogInfo("Removed leftover file '%s' of an interrupted run", leftover.c_str());

    std::unique_ptr<Manifest> entries;
    std::vector<FinishedOutput> finished;
    if (manifest) {
        entries = std::make_unique<Manifest>(OutputFolder());
        entries->Load();
        RecordFinishedOutputs(&finished);
    }
    const ExitCode result = ConvertFiles(files, entries.get());
    if (!entries)
        return result;
    RecordFinishedOutputs(nullptr);
    // Outputs are hashed as they lie on the disk once named: libtiff writes
    // and rewrites a file's parts in no fixed order.
    // A digest taken while the output was written is the one of the file as
    // it lies there; the rest are read once more.
    for (const FinishedOutput& output : finished) {
        const std::string digest = output.digest.empty() ? Sha256::OfFile(output.name) : output.digest;
        if (!digest.empty())
            entries->Set(output.name, digest);
    }
    return entries->Write() ? result : ExitCode::ProcessingFailure;
}

ExitCode Helper::ConvertFiles(const std::vector<std::string>& files, Manifest* entries)
{
    ProgressDisplay display;
    progress = &display;
    uint32_t converted = 0;
    std::vector<std::string> failed;
    // Ends the run; `attempted` recordings were begun.
    const auto finish = [&](size_t attempted) {
        progress = nullptr;
        const bool stopped = abortRequested.load();
        if (stopped)
            LogError("Processing aborted");
        if (keepGoingGiven) {
            std::string line = std::to_string(converted) + " of " + std::to_string(files.size()) +
                               " file(s) converted";
            if (!failed.empty())
                line += ", " + std::to_string(failed.size()) + " failed: " + QuotedList(failed);
            if (attempted < files.size())
                line += ", " + std::to_string(files.size() - attempted) + " not attempted";
            if (failed.empty() && !stopped)
                LogInfo("Summary: %s", line.c_str());
            else
                LogError("Summary: %s", line.c_str());
        }
        return failed.empty() && !stopped ? ExitCode::Success : ExitCode::ProcessingFailure;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        if (abortRequested.load())
            return finish(i);
        const std::string& path = files[i];
        const std::string baseName = OutputBaseName(path, folder, outputDir);
        LogInfo("Processing '%s'", path.c_str());
        fileNumber = static_cast<uint32_t>(i + 1);
        fileCount = static_cast<uint32_t>(files.size());
        // The first export that reads the recording hashes it on the way.
        recordingState = RecordingState(entries != nullptr);

        bool ok = true;
        switch (tiffMode) {
        case TiffMode::Single: ok = ExportTiffSingle(path, baseName); break;
        case TiffMode::Stack: ok = ExportTiffStack(path, baseName, false); break;
        case TiffMode::BigStack: ok = ExportTiffStack(path, baseName, true); break;
        case TiffMode::None: ok = !csvFrames || ExportFrameTable(path, baseName); break;
        }
        if (ok && !abortRequested.load() && csvParticles) {
            if (recordingState.particleTables && recordingState.particlesWhole) {
                const bool named = ReleaseParticleTables();
                ok = recordingState.particleTables->Ok() && named && recordingState.particleFramesNumbered;
            } else {
                // The walk ended before the last frame (a stack whose page
                // failed goes on): what it did for particles is dropped, and
                // the separate export does them all, as it always did.
                recordingState.pendingTables.clear();
                recordingState.heldParticleLines.clear();
                // Pages written from no frame data (a kept stack, mode none):
                // the export reads the recording itself.
                bool hashed = false;
                ok = ExportParticles(path, baseName, skipExisting, verify, recordingState.recordingHash, &hashed);
                if (hashed)
                    recordingState.recordingDigest = recordingState.hash->HexDigest();
            }
        }
        recordingState.particleTables.reset();
        // Those of a failed recording: removed unnamed, their lines unsaid.
        recordingState.pendingTables.clear();
        recordingState.heldParticleLines.clear();
        recordingState.recordingHash = nullptr;
        // A stack abandoned after a write failure lets the run go on with
        // the next file, but its output is lost: the recording failed.
        if (ok && !recordingState.outputDropped && !abortRequested.load()) {
            if (entries)
                entries->Set(path, recordingState.recordingDigest.empty() ? Sha256::OfFile(path) : recordingState.recordingDigest);
            ++converted;
            continue;
        }
        failed.push_back(path);
        if (abortRequested.load() || (!ok && !keepGoing))
            return finish(i + 1);
    }
    return finish(files.size());
}

void Helper::HashWhileReading(KsfFileLoad& reader)
{
    if (recordingState.recordingHash)
        reader.HashInto(recordingState.recordingHash);
}

void Helper::FinishHash(KsfFileLoad& reader, bool whole)
{
    if (!recordingState.recordingHash)
        return;
    // Only a recording read to its end has a digest of its own here.
    if (whole && reader.HashRest())
        recordingState.recordingDigest = recordingState.recordingHash->HexDigest();
    recordingState.recordingHash = nullptr; // later readers of the recording do not hash
}

bool Helper::OpenForTiff(KsfFileLoad& reader, bool mapPixels)
{
    if (!reader.Open()) {
        LogError("Cannot open input file '%s', skipping", reader.fileName.c_str());
        return false;
    }
    if (!PrepareColorContext(reader.header) || !PrepareOutputBitmap(reader.header))
        return false;
    // Pages of a plain recording (no embedded metadata, no packing, no
    // colour processing) are its frames' pixels as stored: large ones go
    // the way measured fastest on the recording's file system (mapped, then
    // copied file to file by the kernel, written from the map, or read and
    // written through the writer's window: KsfFileLoad::PixelCopyFor), and
    // this process never looks at them. Compressed pages are read to be
    // encoded, from the read-ahead buffers: encoding from a map would leave
    // the whole recording resident.
    const KsfHeader& h = reader.header;
    const bool plain = PagesAreStoredPixels(h) && !compression.Enabled();
    const bool filePerFrame = tiffMode == TiffMode::Single;
    if (const std::optional<PixelCopy> copy = mapPixels && plain ? reader.PassedOnPixelCopy(filePerFrame) : std::nullopt)
        reader.MapFrameData(*copy); // where it cannot, frames are read as usual
    return true;
}

bool Helper::PagesAreStoredPixels(const KsfHeader& h) const
{
    return !(h.version >= KsfVersion::FrameLayout && (h.flags & kKsfFlagMetadata)) &&
           !(h.version >= KsfVersion::Compression && h.imageCompression != 0) && !frameProcessingHelper.colorContext;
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
    HashWhileReading(reader);
    if (!OpenForTiff(reader))
        return false;

    std::unique_ptr<FrameTableOutput> table = StartFrameTable(baseName, reader.header, result);
    StartProgress(reader);
    FrameOutputNames names;
    std::optional<bool> predictor; // compressed files: as the recording's first chose
    ParticleTables* particles = StartParticleTables(reader.header, baseName);
    const bool complete = WalkStoredFrames(reader, result, progress, [&](const StoredFrame& frame) {
        // The frame's particle table, once its page is done with.
        struct AfterPage {
            Helper& helper;
            ParticleTables* particles;
            const StoredFrame& frame;
            ~AfterPage()
            {
                if (particles)
                    helper.TakeParticleFrame(*particles, frame);
            }
        } afterPage{*this, particles, frame};
        const uint32_t frameNr = frame.fields.frameNr;
        const std::string name = baseName + "_" + std::to_string(frameNr) + kTiffExtension;
        const auto leaveOut = [&](LeftOut reason) {
            if (table)
                table->SetLeftOut(reason);
        };
        if (!names.Claim(frameNr, frame.index, name)) {
            leaveOut(LeftOut::RepeatedNumber);
            result = false;
            return true;
        }
        if (table)
            table->SetFile(name); // until it fails
        if (skipExisting && KeepExistingOutput(name))
            return true;
        KsfHeader single = reader.header;
        single.frameCount = 1;
        AtomicFile output(name);
        TiffFileSave writer(name, single, nullptr, &frameProcessingHelper, false);
        writer.CopyPixelsFrom(reader.MappedFrameData());
        writer.WriteInto(&output);
        SetUpWriter(writer, predictor);
        if (manifest)
            writer.HashWhileWriting();
        WriteLog written;
        if (verify)
            writer.LogWrites(&written);
        if (!writer.Open()) {
            LogError("Cannot open output file '%s', skipping this frame%s", name.c_str(),
                     Reason(writer.FailureReason()).c_str());
            leaveOut(LeftOut::NotWritten);
            result = false;
            return true;
        }
        if (writer.WriteFrame(frame.record, frame.extMetadata, frame.data)) {
            if (!predictor && writer.PredictorChosen())
                predictor = writer.PredictorUsed();
            // A single page gets its directory when the file is closed.
            writer.Close();
            if (!writer.CloseFailed() && verify &&
                !VerifyOutput(output, [&] {
                    return ProveWritten(written, output.TempPath(), name, [&] {
                        std::optional<bool> chosen = predictor;
                        return ComparePage(reader.header, frame, output.TempPath(), name, chosen);
                    });
                })) {
                leaveOut(LeftOut::NotWritten);
                writer.Close();
                RemoveFailedOutput(output);
                result = false;
                return true;
            }
            if (!writer.CloseFailed() && CommitOutput(output, writer.Digest())) {
                LogInfo("Successfully created file '%s' for stack index %u, frame number %u", name.c_str(),
                        frame.index, frameNr);
                return true;
            }
        }
        LogError("Cannot write frame for stack index %u, frame number %u, skipping this frame", frame.index,
                 frameNr);
        leaveOut(writer.OutputFailed() ? LeftOut::NotWritten : LeftOut::Unreadable);
        writer.Close();
        RemoveFailedOutput(output);
        result = false;
        return true;
    }, [&](const StoredFrame& frame) {
        if (table)
            table->Add(frame.index, frame.record);
    });
    FinishHash(reader, complete);
    recordingState.particlesWhole = complete;
    reader.Close();
    // The table of a recording read to its end; a cut one has no table.
    if (complete)
        FinishFrameTable(table);
    else if (table)
        table->Abandon();
    return result;
}

bool Helper::ExportTiffStack(const std::string& path, const std::string& baseName, bool bigTiff)
{
    if (skipExisting && KeepExistingOutput(baseName + kTiffExtension))
        return !csvFrames || ExportFrameTable(path, baseName);
    bool result = true;
    KsfFileLoad reader(path);
    HashWhileReading(reader);
    if (!OpenForTiff(reader))
        return false;

    const std::string name = baseName + kTiffExtension;
    AtomicFile output(name);
    TiffFileSave writer(name, reader.header, nullptr, &frameProcessingHelper, bigTiff);
    writer.CopyPixelsFrom(reader.MappedFrameData());
    writer.WriteInto(&output);
    SetUpWriter(writer, std::nullopt);
    if (manifest)
        writer.HashWhileWriting();
    WriteLog written;
    if (verify)
        writer.LogWrites(&written);
    if (!writer.Open()) {
        LogError("Cannot open output file '%s', skipping%s", name.c_str(), Reason(writer.FailureReason()).c_str());
        return false;
    }

    std::unique_ptr<FrameTableOutput> table = StartFrameTable(baseName, reader.header, result);
    uint32_t pagesHandedOver = 0;
    StartProgress(reader);
    // Compressed small pages are written a batch later than they are handed
    // over, large composed ones while the next is composed: a failed one is
    // named by its place among the frames handed over.
    struct PageOf {
        uint32_t index;
        uint32_t frameNr;
    };
    std::vector<PageOf> pages;
    // Not reserved for the declared count: a damaged header may declare
    // billions of frames, which a big stack no longer refuses up front.
    const auto reportFailedPage = [&](PageOf current) {
        const uint32_t at = writer.PagesWritten();
        const PageOf failed = at < pages.size() ? pages[at] : current;
        LogError("Cannot write frame for stack index %u, frame number %u, skipping whole file", failed.index,
                 failed.frameNr);
        // The run goes on with the next file, but ends as a failure.
        recordingState.outputDropped = true;
    };
    // A stack cut short (unreadable frame, stop request, failed write) is
    // not kept half-written.
    // The particle tables come from the same frames: the recording is read
    // once (unless the walk ends early, see ConvertFiles).
    ParticleTables* particles = StartParticleTables(reader.header, baseName);
    // Compressed pages that are large frames' own pixels are encoded there
    // while the next frames are composed: the walk keeps those frames'
    // buffers until their pages are written (smaller frames are copied into
    // the encoder's batches, and none is held). Pages composed in the page
    // buffers, which take turns, need a frame read ahead only while the next
    // page is composed: one frame less is held in memory.
    FrameHold hold;
    const uint64_t frameBytes = KsfFrameDataSize(reader.header);
    if (compression.Enabled() && !PagesAreStoredPixels(reader.header)) {
        hold.ringFrames = 2;
    } else if (compression.Enabled() && frameBytes >= PageEncoder::kPoolBytes) {
        writer.HoldFramePixels();
        hold.holds = [&writer, frameBytes](const StoredFrame& frame) {
            return writer.HoldsFrame(frame.data, frameBytes);
        };
        hold.release = [&, frameBytes](const StoredFrame& frame) {
            if (writer.ReleaseFrame(frame.data, frameBytes))
                return true;
            reportFailedPage(pages.empty() ? PageOf{} : pages.back());
            return false;
        };
    }
    bool complete = WalkStoredFrames(reader, result, progress, [&](const StoredFrame& frame) {
        const PageOf current{frame.index, frame.fields.frameNr};
        pages.push_back(current);
        if (table)
            table->SetPage(++pagesHandedOver);
        if (!writer.WriteFrame(frame.record, frame.extMetadata, frame.data)) {
            reportFailedPage(current);
            return false;
        }
        if (particles)
            TakeParticleFrame(*particles, frame);
        return true;
    }, [&](const StoredFrame& frame) {
        if (table)
            table->Add(frame.index, frame.record);
    }, false, hold);
    recordingState.particlesWhole = complete;
    FinishHash(reader, complete);
    if (complete && !writer.FlushPages()) {
        reportFailedPage(pages.empty() ? PageOf{} : pages.back());
        complete = false;
    }

    if (complete) {
        writer.Close();
        if (!writer.CloseFailed() && verify &&
            !VerifyOutput(output, [&] {
                return ProveWritten(written, output.TempPath(), name,
                                    [&] { return CompareStack(path, output.TempPath(), name, bigTiff); });
            })) {
            recordingState.outputDropped = true;
            if (table)
                table->Abandon();
            RemoveFailedOutput(output);
            reader.Close();
            return result;
        }
        if (!writer.CloseFailed() && CommitOutput(output, writer.Digest())) {
            LogInfo("Successfully created file '%s' with %u frame(s)", name.c_str(), reader.header.frameCount);
            reader.Close();
            FinishFrameTable(table);
            return result;
        }
        LogError("Cannot write file '%s'%s", name.c_str(), Reason(writer.FailureReason()).c_str());
        recordingState.outputDropped = true;
    }
    writer.Close();
    RemoveFailedOutput(output);
    if (table)
        table->Abandon();
    reader.Close();
    return result;
}

ParticleTables* Helper::StartParticleTables(const KsfHeader& header, const std::string& baseName)
{
    // Without trajectories the recording is refused once the pages are
    // written, as the separate export refused it.
    if (!csvParticles || header.version < KsfVersion::Trajectories)
        return nullptr;
    // Named once the recording's pages are through, as the separate export
    // ran only then: a recording that fails leaves no particle table.
    recordingState.particleTables =
        std::make_unique<ParticleTables>(header, baseName, skipExisting, ParticleTables::Writer(verify, &recordingState.pendingTables));
    return recordingState.particleTables.get();
}

void Helper::TakeParticleFrame(ParticleTables& particles, const StoredFrame& frame)
{
    // The separate export ran after the pages: its lines wait for them.
    const size_t before = recordingState.pendingTables.size();
    {
        Log::Held held(recordingState.heldParticleLines);
        particles.TakeFrame(frame);
    }
    for (size_t i = before; i < recordingState.pendingTables.size(); ++i)
        recordingState.pendingTables[i].heldLines = recordingState.heldParticleLines.size();
}

bool Helper::ReleaseParticleTables()
{
    // In the order the separate export said and named them.
    bool named = true;
    size_t table = 0;
    for (size_t line = 0; line <= recordingState.heldParticleLines.size(); ++line) {
        for (; table < recordingState.pendingTables.size() && recordingState.pendingTables[table].heldLines <= line; ++table)
            named = NamePendingTable(recordingState.pendingTables[table]) && named;
        if (line < recordingState.heldParticleLines.size()) {
            const Log::Entry& entry = recordingState.heldParticleLines[line];
            Log::GetInstance().Add(entry.level, entry.message, entry.verbatim);
        }
    }
    recordingState.pendingTables.clear();
    recordingState.heldParticleLines.clear();
    return named;
}

std::unique_ptr<FrameTableOutput> Helper::StartFrameTable(const std::string& baseName, const KsfHeader& header,
                                                          bool& ok)
{
    if (!csvFrames)
        return nullptr;
    const std::string name = baseName + ".frames" + kCsvExtension;
    auto table = std::make_unique<FrameTableOutput>(name, header);
    if (verify)
        table->KeepText();
    if (skipExisting && platform::InspectPath(name) == platform::PathKind::Regular)
        table->KeepEarlierIfSame();
    if (!table->Begin()) {
        // The TIFF output is still written; the run ends as a failure.
        ok = false;
        return nullptr;
    }
    return table;
}

void Helper::FinishFrameTable(std::unique_ptr<FrameTableOutput>& table)
{
    if (table && !table->Finish(verify))
        recordingState.outputDropped = true;
    table.reset();
}

bool Helper::FillFrameTable(KsfFileLoad& reader, const std::string& baseName, FrameTableOutput& table, bool quiet)
{
    const FrameTableOutputs outputs = tiffMode == TiffMode::Stack || tiffMode == TiffMode::BigStack
                                          ? FrameTableOutputs::StackPages
                                      : tiffMode == TiffMode::Single ? FrameTableOutputs::SingleFiles
                                                                     : FrameTableOutputs::None;
    return FillFrameTableFromRecords(reader, outputs, baseName + "_", table, quiet);
}

bool Helper::TableAndParticles(KsfFileLoad& reader, FrameTableOutput& table, ParticleTables& particles)
{
    // The separate particle export ran after the table was named: the lines
    // it gave (frames numbered 0 among them) wait for the table's.
    bool numbered = true;
    bool whole = false;
    {
        Log::Held held(recordingState.heldParticleLines);
        whole = WalkStoredFrames(
            reader, numbered, nullptr,
            [&](const StoredFrame& frame) {
                TakeParticleFrame(particles, frame);
                return true;
            },
            [&](const StoredFrame& frame) { table.Add(frame.index, frame.record); });
    }
    if (!whole) {
        // A frame that cannot be read ends both, as the table alone said it:
        // with the walk's last line, the frame it could not read. The rest
        // is never said.
        if (!abortRequested.load() && !recordingState.heldParticleLines.empty()) {
            const Log::Entry& last = recordingState.heldParticleLines.back();
            Log::GetInstance().Add(last.level, last.message, last.verbatim);
        }
        recordingState.heldParticleLines.clear();
        return false;
    }
    recordingState.particlesWhole = true;
    recordingState.particleFramesNumbered = numbered;
    return true;
}

bool Helper::ExportFrameTable(const std::string& path, const std::string& baseName)
{
    KsfFileLoad reader(path);
    HashWhileReading(reader);
    if (!reader.Open()) {
        LogError("Cannot open input file '%s', skipping", reader.fileName.c_str());
        return false;
    }
    bool result = true;
    std::unique_ptr<FrameTableOutput> table = StartFrameTable(baseName, reader.header, result);
    if (!table)
        return result;
    // Without pages, particle tables come from the frames this table reads:
    // the recording is read once.
    ParticleTables* particles =
        tiffMode == TiffMode::None ? StartParticleTables(reader.header, baseName) : nullptr;
    const bool filled = particles ? TableAndParticles(reader, *table, *particles)
                                  : FillFrameTable(reader, baseName, *table, false);
    if (!filled) {
        table->Abandon();
        return false;
    }
    FinishHash(reader, true);
    reader.Close();
    FinishFrameTable(table);
    return result;
}

ExitCode Helper::ReportRecordings(const std::vector<std::string>& files)
{
    bool whole = true;
    for (const std::string& path : files) {
        if (abortRequested.load())
            break;
        const RecordingSummary summary = SummarizeRecording(path);
        const std::string report =
            *infoFormat == InfoFormat::Json ? FormatSummaryJson(summary) : FormatSummaryText(summary);
        std::fwrite(report.data(), 1, report.size(), stdout);
        std::fflush(stdout);
        whole = whole && summary.ReadWhole();
    }
    if (abortRequested.load()) {
        LogError("Processing aborted");
        return ExitCode::ProcessingFailure;
    }
    return whole ? ExitCode::Success : ExitCode::ProcessingFailure;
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
