// Checks of outputs against their recordings: --verify reads each output
// back before it gets its name, --check compares a folder's outputs with
// what a conversion would write. Both compose every page again through the
// writer's own code, so that "equal" means what a conversion means by it.
#include "app/Helper.h"

#include "app/ConsoleControl.h"
#include "app/FrameTable.h"
#include "app/Manifest.h"
#include "app/OutputFile.h"
#include "app/ParticleExport.h"
#include "app/StoredFrames.h"
#include "common/Log.h"
#include "common/StringUtils.h"
#include "frame/KsfFileLoad.h"
#include "platform/Platform.h"
#include "tiff/TiffFileSave.h"
#include "tiff/ByteProof.h"
#include "tiff/TiffDifference.h"
#include "tiff/TiffPageCompare.h"
#include "tiff/WriteLog.h"

#include <optional>
#include <unordered_set>

namespace vela {

namespace {

std::string Quote(const std::string& name)
{
    return "'" + name + "'";
}

std::string JoinLines(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

bool IsFile(const std::string& name)
{
    return platform::InspectPath(name) == platform::PathKind::Regular;
}

// What lies at an output's name when it is no output: a conversion gives
// every output its name as a regular file, never a folder or a link.
std::string NotAnOutput(const std::string& name)
{
    switch (platform::InspectPath(name)) {
    case platform::PathKind::Directory: return Quote(name) + " is a folder, not an output";
    case platform::PathKind::Other: return Quote(name) + " is not a regular file (a link or a device), not an output";
    case platform::PathKind::Regular: return {};
    case platform::PathKind::Missing: break;
    }
    return Quote(name) + " is missing";
}

// Why the recording at `path` cannot be read to its end, or empty when it
// can: a conversion of such a recording fails and leaves neither its stack
// nor its tables, so their absence is the recording's fault, not theirs.
std::string Unreadable(const std::string& path)
{
    KsfFileLoad reader(path);
    std::vector<Log::Entry> quiet; // the reader's own lines: the check says it once
    Log::Held held(quiet);
    if (!reader.Open())
        return "the recording cannot be read";
    for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
        const uint8_t* record = nullptr;
        if (!reader.SkipFrame(&record))
            return "the recording cannot be read whole (stack index " + std::to_string(i) + " of " +
                   std::to_string(reader.header.frameCount) + ")";
    }
    return {};
}

// What the proof found where no page shows it: the file is not what this
// version writes (another version, other options, another program, or a
// change), and where it first differs. A pixel is said as a pixel.
std::string NotWritten(const std::string& name, const std::string& words)
{
    if (words.find(" differs at pixel ") != std::string::npos)
        return Quote(name) + " " + words;
    return Quote(name) + " is not what this version writes: " + words;
}

// After a proof's writer is closed: why the file cannot count as written
// whatever its bytes, or empty.
std::string ProofRefusal(const TiffFileSave& composer, const ByteProof& proof, const std::string& name,
                         const char* source)
{
    if (composer.CloseFailed())
        return Quote(name) + " is not what this version writes: a conversion of its " + source +
               " leaves no such file";
    if (proof.Error() != 0)
        return Quote(name) + " cannot be read: " + platform::ErrorText(proof.Error());
    return {};
}

// The pages `write` hands to `composer` compared, decoded, with those of the
// file at `fileOnDisk`: what differs in a page, in the words of pixels and
// page counts, or empty when the pages are equal. Its lines are held back:
// the proof's own writing said them already.
std::string ComparePages(const std::string& fileOnDisk, const std::string& name, TiffFileSave& composer,
                         const std::function<void()>& write)
{
    TiffPageCompare compare(fileOnDisk, name);
    if (!compare.Opened())
        return Quote(name) + " " + compare.Difference();
    composer.ComposeInto(&compare);
    std::vector<Log::Entry> quiet;
    Log::Held held(quiet);
    if (composer.Open()) {
        write();
        const uint32_t pages = composer.PagesWritten();
        composer.Close();
        if (compare.Difference().empty())
            compare.Finish(pages);
    }
    return compare.Difference().empty() ? std::string() : Quote(name) + " " + compare.Difference();
}

// Opens `composer` with the lines it logs held back: when it refuses, its
// reason ends the check's own line instead of standing apart from it.
bool OpenComposer(TiffFileSave& composer, std::string& refusal)
{
    std::vector<Log::Entry> lines;
    bool opened = false;
    {
        Log::Held held(lines);
        opened = composer.Open();
    }
    refusal.clear();
    for (const Log::Entry& line : lines) {
        if (opened)
            Log::GetInstance().Add(line.level, line.message, line.verbatim);
        else
            refusal += (refusal.empty() ? ": " : "; ") + line.message;
    }
    return opened;
}

// The frame numbers of the recording at `path` other than 0, each once, in
// stored order, as far as it can be read; its faults are the check's to say.
std::vector<uint32_t> FrameNumbers(const std::string& path)
{
    std::vector<uint32_t> numbers;
    KsfFileLoad reader(path);
    std::vector<Log::Entry> quiet;
    Log::Held held(quiet);
    if (!reader.Open())
        return numbers;
    std::unordered_set<uint32_t> seen;
    for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
        const uint8_t* record = nullptr;
        if (!reader.SkipFrame(&record))
            break;
        const uint32_t frameNr = KsfReadFrameHeader(record, reader.header.frameHeaderSize).frameNr;
        if (frameNr != 0 && seen.insert(frameNr).second)
            numbers.push_back(frameNr);
    }
    return numbers;
}

// Names each part of the folder's manifest that could not be read; false
// when there is one. An absent manifest is whole: it proves nothing.
bool ManifestReadWhole(const Manifest& manifest)
{
    const std::string path = manifest.Path();
    if (!manifest.ReadError().empty()) {
        LogError("Cannot read the manifest '%s': %s; the outputs were checked without it, the check of the folder "
                 "fails",
                 path.c_str(), manifest.ReadError().c_str());
        return false;
    }
    const std::vector<size_t>& lines = manifest.NoEntryLines();
    if (lines.empty())
        return true;
    // A manifest of nothing but garbage is named in one line, not thousands.
    constexpr size_t kNamed = 10;
    std::string numbers;
    for (size_t i = 0; i < lines.size() && i < kNamed; ++i) {
        const bool last = i + 1 == lines.size();
        numbers += (i == 0 ? "" : last ? " and " : ", ") + std::to_string(lines[i]);
    }
    if (lines.size() > kNamed)
        numbers += " and " + std::to_string(lines.size() - kNamed) + " more";
    LogError("%s %s of the manifest '%s' %s no entr%s \"<SHA-256>  <name>\": the check of the folder fails",
             lines.size() == 1 ? "Line" : "Lines", numbers.c_str(), path.c_str(), lines.size() == 1 ? "is" : "are",
             lines.size() == 1 ? "y" : "ies");
    return false;
}

} // namespace

void Helper::SetUpWriter(TiffFileSave& writer, std::optional<bool> predictor) const
{
    writer.CompressWith(compression);
    // One recording's single files are compressed alike, as its first was.
    if (predictor)
        writer.UsePredictor(*predictor);
    writer.DescribeWith(tiffMetadata);
}

std::string Helper::ExplainStack(const std::string& path, const std::string& fileOnDisk, const std::string& name,
                                 bool bigTiff, ByteProof& proof, uint64_t at)
{
    // Where the byte lies says what differs, but for a compressed strip or
    // a file cut short: there the pages, compared again, tell it in the
    // words a reader of images follows.
    if (const std::string words = TiffDifferenceAt(proof, at, false); !words.empty())
        return NotWritten(name, words);
    KsfFileLoad reader(path);
    if (OpenForTiff(reader, false)) {
        TiffFileSave composer(name, reader.header, nullptr, &frameProcessingHelper, bigTiff);
        const std::string difference = ComparePages(fileOnDisk, name, composer, [&] {
            bool ok = true;
            WalkStoredFrames(
                reader, ok, nullptr,
                [&](const StoredFrame& frame) { return composer.WriteFrame(frame.record, frame.extMetadata, frame.data); },
                nullptr, true);
        });
        if (!difference.empty())
            return difference;
    }
    return NotWritten(name, TiffDifferenceAt(proof, at, true));
}

std::string Helper::CompareStack(const std::string& path, const std::string& fileOnDisk, const std::string& name,
                                 bool bigTiff)
{
    KsfFileLoad reader(path);
    if (!OpenForTiff(reader, false))
        return "its recording cannot be read";
    ByteProof proof(platform::OpenForReading(fileOnDisk), name);
    if (proof.Error() != 0)
        return Quote(name) + " cannot be read: " + platform::ErrorText(proof.Error());
    TiffFileSave composer(name, reader.header, nullptr, &frameProcessingHelper, bigTiff);
    SetUpWriter(composer, std::nullopt);
    composer.ProveAgainst(&proof);
    std::string refusal;
    if (!OpenComposer(composer, refusal))
        return Quote(name) + " cannot be composed again" + refusal;
    bool ok = true;
    const bool whole = WalkStoredFrames(
        reader, ok, nullptr,
        [&](const StoredFrame& frame) { return composer.WriteFrame(frame.record, frame.extMetadata, frame.data); },
        nullptr, true);
    composer.Close();
    reader.Close();
    if (abortRequested.load())
        return "the check was stopped";
    if (!whole)
        return "its recording cannot be read whole";
    if (const std::string refused = ProofRefusal(composer, proof, name, "recording"); !refused.empty())
        return refused;
    const std::optional<uint64_t> at = proof.FirstDifference();
    if (!at)
        return {};
    return ExplainStack(path, fileOnDisk, name, bigTiff, proof, *at);
}

std::string Helper::ComparePage(const KsfHeader& header, const StoredFrame& frame, const std::string& fileOnDisk,
                                const std::string& name, std::optional<bool>& predictor)
{
    KsfHeader single = header;
    single.frameCount = 1;
    ByteProof proof(platform::OpenForReading(fileOnDisk), name);
    if (proof.Error() != 0)
        return Quote(name) + " cannot be read: " + platform::ErrorText(proof.Error());
    TiffFileSave composer(name, single, nullptr, &frameProcessingHelper, false);
    SetUpWriter(composer, predictor);
    composer.ProveAgainst(&proof);
    std::string refusal;
    if (!OpenComposer(composer, refusal))
        return Quote(name) + " cannot be composed again" + refusal;
    const bool composed = composer.WriteFrame(frame.record, frame.extMetadata, frame.data);
    if (composed && !predictor && composer.PredictorChosen())
        predictor = composer.PredictorUsed();
    composer.Close();
    if (!composed)
        return Quote(name) + ": its frame cannot be composed again";
    if (const std::string refused = ProofRefusal(composer, proof, name, "frame"); !refused.empty())
        return refused;
    const std::optional<uint64_t> at = proof.FirstDifference();
    if (!at)
        return {};
    // As for a stack: where the byte lies, or the page compared again.
    if (const std::string words = TiffDifferenceAt(proof, *at, false); !words.empty())
        return NotWritten(name, words);
    TiffFileSave explainer(name, single, nullptr, &frameProcessingHelper, false);
    const std::string difference = ComparePages(fileOnDisk, name, explainer,
                                                [&] { explainer.WriteFrame(frame.record, frame.extMetadata, frame.data); });
    if (!difference.empty())
        return difference;
    return NotWritten(name, TiffDifferenceAt(proof, *at, true));
}

std::string Helper::ProveWritten(const WriteLog& log, const std::string& fileOnDisk, const std::string& name,
                                 const std::function<std::string()>& full)
{
    uint64_t at = 0;
    const int fd = platform::OpenForReading(fileOnDisk);
    const WriteLog::Outcome outcome = log.Prove(fd, at);
    if (fd >= 0)
        platform::CloseFile(fd);
    if (outcome == WriteLog::Outcome::Same)
        return {};
    const std::string difference = full();
    if (!difference.empty() || outcome == WriteLog::Outcome::Unknown)
        return difference;
    // Read back, the file is not what was written, though it is what a
    // second writing gives: it was written wrong, and is no output.
    return Quote(name) + " differs at byte " + std::to_string(at) + " from what was written";
}

bool Helper::VerifyOutput(const AtomicFile& output, const std::function<std::string()>& compare)
{
    DamageVerifiedOutputForTests(output.TempPath());
    const std::string difference = compare();
    if (difference.empty())
        return true;
    LogError("Output file '%s' does not read back as written: %s", output.FinalName().c_str(), difference.c_str());
    return false;
}

std::vector<std::string> Helper::CheckAgainstManifest(const std::string& path, const std::string& baseName,
                                                      ManifestProof& manifest)
{
    std::vector<std::string> problems;
    const std::string in = std::string(Manifest::kFileName);
    // `what` names the file in the line that it cannot be read.
    const auto hold = [&](const std::string& file, const std::string& what, const std::string& changed) {
        switch (manifest.Of(file)) {
        case ManifestProof::Verdict::Differs: problems.push_back(changed); break;
        case ManifestProof::Verdict::Unreadable:
            problems.push_back(what + " cannot be read for its SHA-256 in " + in + ": " + manifest.Reason(file));
            break;
        default: break;
        }
    };
    hold(path, "the recording",
         "the recording changed since it was converted (its SHA-256 differs from " + in + ")");

    // Every name a conversion with these options may give an output of this
    // recording. Particle tables are named for every numbered frame, those
    // without trajectories too: a table the manifest names under such a name
    // is one a conversion wrote, or no output at all.
    std::vector<std::string> names;
    if (tiffMode == TiffMode::Stack || tiffMode == TiffMode::BigStack)
        names.push_back(baseName + kTiffExtension);
    if (csvFrames)
        names.push_back(baseName + ".frames" + kCsvExtension);
    if (tiffMode == TiffMode::Single || csvParticles)
        for (const uint32_t frameNr : FrameNumbers(path)) {
            const std::string numbered = baseName + "_" + std::to_string(frameNr);
            if (tiffMode == TiffMode::Single)
                names.push_back(numbered + kTiffExtension);
            if (csvParticles)
                names.push_back(numbered + ".particles" + kCsvExtension);
        }
    // Missing outputs, and what is no regular file, are the comparison's to name.
    for (const std::string& name : names)
        hold(name, Quote(name), Quote(name) + " differs from its SHA-256 in " + in + " (changed since it was written)");
    return problems;
}

std::vector<std::string> Helper::CheckRecording(const std::string& path, const std::string& baseName,
                                                uint32_t& outputs, uint32_t& zeroNumbered, ManifestProof* manifest)
{
    std::vector<std::string> problems;
    outputs = 0;
    zeroNumbered = 0;
    if (manifest)
        problems = CheckAgainstManifest(path, baseName, *manifest);
    // An output whose digest differs from the manifest's is named so above
    // already; one whose digest is the manifest's was written so: the
    // recording or the converter changed since.
    const auto differs = [&](const std::string& name, std::string difference) {
        if (manifest && manifest->Of(name) == ManifestProof::Verdict::Equal)
            difference += " (as written: its SHA-256 is the one in " + std::string(Manifest::kFileName) + ")";
        problems.push_back(difference);
    };

    // An output that is not there: a recording a conversion cannot read to
    // its end leaves no stack and no tables (single pages before the damage
    // it does write), and that is what to say, not that they are missing.
    std::optional<std::string> unreadable;
    std::vector<std::string> unwritten; // outputs no conversion of this recording writes
    const auto absent = [&](const std::string& name, bool writtenIfCut) {
        if (!writtenIfCut && platform::InspectPath(name) == platform::PathKind::Missing) {
            if (!unreadable)
                unreadable = Unreadable(path);
            if (!unreadable->empty()) {
                unwritten.push_back(Quote(name));
                return;
            }
        }
        problems.push_back(NotAnOutput(name));
    };

    switch (tiffMode) {
    case TiffMode::Stack:
    case TiffMode::BigStack: {
        const std::string name = baseName + kTiffExtension;
        if (!IsFile(name))
            absent(name, false);
        else if (const std::string difference = CompareStack(path, name, name, tiffMode == TiffMode::BigStack);
                 difference.empty())
            ++outputs;
        else
            differs(name, difference);
        break;
    }
    case TiffMode::Single: {
        KsfFileLoad reader(path);
        if (!OpenForTiff(reader, false)) {
            problems.push_back("the recording cannot be read");
            break;
        }
        std::unordered_set<uint32_t> named;
        std::optional<bool> predictor; // as the recording's first file chose
        bool ok = true;
        const bool whole = WalkStoredFrames(
            reader, ok, nullptr,
            [&](const StoredFrame& frame) {
                const uint32_t frameNr = frame.fields.frameNr;
                if (!named.insert(frameNr).second)
                    return true; // a conversion refuses the later frame of a number
                const std::string name = baseName + "_" + std::to_string(frameNr) + kTiffExtension;
                if (!IsFile(name)) {
                    absent(name, true);
                    // The first file's choice of predictor holds for the rest.
                    if (compression.Enabled() && !predictor)
                        ComparePage(reader.header, frame, name, name, predictor);
                } else if (const std::string difference = ComparePage(reader.header, frame, name, name, predictor);
                           difference.empty())
                    ++outputs;
                else
                    differs(name, difference);
                return !abortRequested.load();
            },
            nullptr, true);
        if (!whole && !abortRequested.load())
            problems.push_back("the recording cannot be read whole");
        break;
    }
    case TiffMode::None: break;
    }

    if (csvFrames) {
        const std::string name = baseName + ".frames" + kCsvExtension;
        KsfFileLoad reader(path);
        std::string found;
        if (!reader.Open()) {
            problems.push_back("the recording cannot be read");
        } else if (!IsFile(name)) {
            absent(name, false);
        } else if (!ReadWholeFile(name, found)) {
            problems.push_back(Quote(name) + " cannot be read: " + platform::LastErrorText());
        } else {
            FrameTableOutput table(name, reader.header);
            table.BeginInMemory();
            if (!FillFrameTable(reader, baseName, table, true)) {
                problems.push_back("the recording cannot be read whole");
            } else {
                table.Finish();
                const std::string difference = FirstDifference(found, table.Text());
                if (difference.empty())
                    ++outputs;
                else
                    differs(name, Quote(name) + " " + difference);
            }
        }
    }

    if (csvParticles) {
        const bool whole = WalkParticleFrames(
            path, baseName, [&](const std::string& name, const StoredFrame&, const std::shared_ptr<Frame>& frame) {
                bool composed = true;
                const std::optional<std::string> text = ParticleCsvText(frame, composed);
                if (!text)
                    return composed;
                std::string found;
                if (!IsFile(name)) {
                    absent(name, false);
                    return true;
                }
                if (!ReadWholeFile(name, found)) {
                    problems.push_back(Quote(name) + " cannot be read: " + platform::LastErrorText());
                    return true;
                }
                const std::string difference = FirstDifference(found, *text);
                if (difference.empty())
                    ++outputs;
                else
                    differs(name, Quote(name) + " " + difference);
                return true;
            });
        if (!whole)
            problems.push_back("its particles cannot all be exported");
    }

    if (!unwritten.empty()) {
        std::string names;
        for (const std::string& name : unwritten)
            names += (names.empty() ? "" : ", ") + name;
        problems.push_back(*unreadable + ", so no conversion writes " + names);
    }

    // Frames numbered 0 are in no output of any conversion.
    KsfFileLoad reader(path);
    if (reader.Open()) {
        for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
            const uint8_t* record = nullptr;
            if (!reader.SkipFrame(&record))
                break;
            if (KsfReadFrameHeader(record, reader.header.frameHeaderSize).frameNr == 0)
                ++zeroNumbered;
        }
    }
    return problems;
}

ExitCode Helper::CheckRecordings(const std::vector<std::string>& files)
{
    bool allComplete = true;
    Manifest entries(OutputFolder());
    const bool haveManifest = entries.Load();
    ManifestProof proof(entries);
    for (const std::string& path : files) {
        if (abortRequested.load())
            break;
        uint32_t outputs = 0;
        uint32_t zeroNumbered = 0;
        const std::vector<std::string> problems = CheckRecording(path, OutputBaseName(path, folder, outputDir), outputs, zeroNumbered, haveManifest ? &proof : nullptr);
        const std::string zeros =
            zeroNumbered ? ", " + std::to_string(zeroNumbered) + " frame(s) numbered 0 are in no output" : "";
        if (problems.empty()) {
            LogInfo("Complete: '%s', %u output(s) equal what a conversion writes%s", path.c_str(), outputs,
                    zeros.c_str());
        } else {
            allComplete = false;
            LogError("Not complete: '%s': %s", path.c_str(), JoinLines(problems).c_str());
        }
    }
    if (abortRequested.load()) {
        LogError("Processing aborted");
        return ExitCode::ProcessingFailure;
    }
    // Said after the recordings' lines, so that the last words say why a
    // folder whose recordings are all complete fails: what the unreadable
    // part of the manifest was to prove is not known.
    if (!ManifestReadWhole(entries))
        allComplete = false;
    return allComplete ? ExitCode::Success : ExitCode::ProcessingFailure;
}

} // namespace vela
