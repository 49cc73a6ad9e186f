#pragma once

#include "app/ExitCode.h"
#include "app/ParticleExport.h"
#include "app/RecordingInfo.h"
#include "tiff/FrameProcessor.h"
#include "common/CliOption.h"
#include "common/Log.h"
#include "common/Sha256.h"
#include "frame/KsfFormat.h"
#include "orvix_color.h"
#include "tiff/FrameProcessingHelper.h"
#include "tiff/TiffCompression.h"
#include "tiff/TiffMetadata.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vela {

class AtomicFile;
class Manifest;
class ManifestProof;
class FrameTableOutput;
class ParticleTables;
class TiffFileSave;
class ByteProof;
class WriteLog;
struct StoredFrame;
class KsfFileLoad;
class ProgressDisplay;

// What TIFF files a run writes.
enum class TiffMode : int32_t {
    None = 0,     // no TIFF files
    Single = 1,   // one file per stored frame
    Stack = 2,    // one classic multi-page file per KSF file
    BigStack = 3, // one BigTIFF multi-page file per KSF file
};

// What the converter keeps for the recording it converts, from its first
// output to its last; the next recording starts with a fresh one.
struct RecordingState {
    // A new recording's, its SHA-256 taken on the way (--manifest) when
    // `hashing`.
    explicit RecordingState(bool hashing = false);

    std::unique_ptr<ParticleTables> particleTables; // when the walk of its pages took them
    std::vector<PendingTable> pendingTables;        // its tables, written, named once its pages are through
    std::vector<Log::Entry> heldParticleLines;      // their lines, said then
    bool particlesWhole = false;                    // the walk gave them every frame
    bool particleFramesNumbered = true;             // and none it read was numbered 0
    std::unique_ptr<Sha256> hash;    // --manifest: its SHA-256, taken by the first export that reads it
    Sha256* recordingHash = nullptr; // that hash, until an export took its digest
    std::string recordingDigest;
    bool outputDropped = false; // a stack output was removed after a write failure
};

// The converter's application object: main creates it from the command line,
// lets it parse its options and run, and logs its usage text at exit.
class Helper {
public:
    Helper(int argc, char** argv);
    ~Helper();

    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // --- Options and usage text ---------------------------------------------
    // Declares the options and parses the command line; true when the
    // conversion may run. Composes the usage text when help was asked for or
    // an option failed.
    bool ParseOptions();
    void ComposeUsage(const std::vector<CliOption>& options);
    bool OnHelpOption(const std::string& value);
    bool OnFolderOption(const std::string& value);
    bool OnTiffModeOption(const std::string& value);
    bool OnTiffOptFullOption(const std::string& value);
    bool OnCsvParticlesOption(const std::string& value);
    bool OnSkipExistingOption(const std::string& value);
    bool OnCompressionOption(const std::string& value);
    bool OnCompressionLevelOption(const std::string& value);
    bool OnInfoOption(const std::string& value);
    bool OnCsvFramesOption(const std::string& value);
    bool OnOutputDirOption(const std::string& value);
    bool OnKeepGoingOption(const std::string& value);
    bool OnVersionOption(const std::string& value);
    // Whether the command line asks for --info, looked at before the options
    // are parsed: the report then owns standard output, and everything the
    // converter logs goes to standard error from the first line on.
    static bool ReportOnStandardOutput(int argc, const char* const* argv);
    // After every option is read: a level the chosen codec does not take
    // fails the parse like a refused value; without a level the codec's
    // default is taken.
    bool CheckCompressionLevel();
    bool OnTiffMetadataOption(const std::string& value);
    // After every option is read: ImageJ metadata in a BigTIFF file fails
    // the parse like a refused value.
    bool CheckTiffMetadata();

    const std::string& UsageText() const { return usageText; }
    bool HelpRequested() const { return helpRequested; }
    const std::string& Folder() const { return folder; }
    TiffMode Mode() const { return tiffMode; }
    bool TiffOptFull() const { return tiffOptFull; }
    bool CsvParticles() const { return csvParticles; }
    bool SkipExisting() const { return skipExisting; }
    const TiffCompression& Compression() const { return compression; }
    std::optional<InfoFormat> Info() const { return infoFormat; }
    bool CsvFrames() const { return csvFrames; }
    bool Verify() const { return verify; }
    bool Check() const { return check; }
    bool WritesManifest() const { return manifest; }
    bool Sync() const { return sync; }
    TiffMetadata TiffMetadataKind() const { return tiffMetadata; }
    const std::string& OutputDir() const { return outputDir; }
    bool KeepGoing() const { return keepGoing; }
    bool VersionRequested() const { return versionRequested; }

    // --- The run ------------------------------------------------------------
    // ExitCode::Success or ExitCode::ProcessingFailure.
    ExitCode Run();

    // The ".ksf" files of `folder`, as folder + "/" + name, in byte-wise name
    // order; directories and other suffixes are left out. When the folder
    // cannot be listed, the result is empty and `error` (if given) gets the
    // system's reason; otherwise `error` is left empty.
    static std::vector<std::string> ListInputFiles(const std::string& folder, std::string* error = nullptr);

    // The outputs' path of a recording listed in `folder` up to its ".ksf":
    // next to the recording, or in `outputDir` under the same name when one
    // is given.
    static std::string OutputBaseName(const std::string& path, const std::string& folder,
                                      const std::string& outputDir);

    bool ExportTiffSingle(const std::string& path, const std::string& baseName);
    bool ExportTiffStack(const std::string& path, const std::string& baseName, bool bigTiff);
    // The frame table of a recording whose TIFF output was not written in
    // this run (mode none, or a stack kept by --skip-existing), from its
    // records alone.
    bool ExportFrameTable(const std::string& path, const std::string& baseName);
    // Mode none with particle tables: fills `table` and gives `particles`
    // their frames in one walk of `reader` (open, at its first frame).
    // False (said) when a frame could not be read or a stop was requested.
    bool TableAndParticles(KsfFileLoad& reader, FrameTableOutput& table, ParticleTables& particles);
    // Fills `table` from the records of `reader` (open, at its first frame)
    // with the outputs this run's mode gives the frames. False when a frame
    // cannot be read (logged unless `quiet`) or a stop was asked for.
    bool FillFrameTable(KsfFileLoad& reader, const std::string& baseName, FrameTableOutput& table, bool quiet);

    // Converts every recording of `files`; `entries`, when set, gets the
    // digest of each recording converted.
    ExitCode ConvertFiles(const std::vector<std::string>& files, Manifest* entries);
    // --manifest: the recording `reader` reads (not yet open) is hashed while
    // it is read, when no export of it has done so yet; FinishHash takes the
    // digest once the reader is done (`whole`: it read every frame).
    void HashWhileReading(KsfFileLoad& reader);
    void FinishHash(KsfFileLoad& reader, bool whole);

    // --- Checks of outputs (--check, --verify) ------------------------------
    // The options of this run that shape a TIFF file's bytes, given to a
    // writer: conversions and the checks of what they wrote set up their
    // writers alike.
    void SetUpWriter(TiffFileSave& writer, std::optional<bool> predictor) const;
    // The stack of the recording at `path` written again as this run would
    // write it to `name`, every byte compared with the file at `fileOnDisk`.
    // Empty when it holds exactly those bytes, otherwise what differs, in
    // words: "page 3 differs at pixel (12, 7): 4095, expected 4094", "page 4
    // description differs (frameNr=7, expected frameNr=4)", "has 12 bytes
    // after the last page".
    std::string CompareStack(const std::string& path, const std::string& fileOnDisk, const std::string& name,
                             bool bigTiff);
    // The same for one stored frame's single file. `predictor` is the
    // recording's choice of the horizontal predictor for compressed pages,
    // as its first single file made it (empty: none made yet; then this
    // file's is taken).
    std::string ComparePage(const KsfHeader& header, const StoredFrame& frame, const std::string& fileOnDisk,
                            const std::string& name, std::optional<bool>& predictor);
    // Why a stack whose proof failed at byte `at` differs: the pages
    // compared again where a page shows it, else where the byte lies.
    std::string ExplainStack(const std::string& path, const std::string& fileOnDisk, const std::string& name,
                             bool bigTiff, ByteProof& proof, uint64_t at);
    // --verify: the file at `fileOnDisk` proved against the log of what was
    // written to it, read back once. Where the log cannot tell (the file was
    // corrected in place), and to say where a difference lies, `full` proves
    // it by writing it again. Empty when it holds what was written.
    std::string ProveWritten(const WriteLog& log, const std::string& fileOnDisk, const std::string& name,
                             const std::function<std::string()>& full);
    // --verify of a closed output: true when `compare` finds no difference;
    // otherwise logs that the output does not read back as written.
    bool VerifyOutput(const AtomicFile& output, const std::function<std::string()>& compare);
    // --check: one line per recording; Success only when all are complete.
    ExitCode CheckRecordings(const std::vector<std::string>& files);
    // What a conversion of `path` with this run's options would write that is
    // missing or different; empty when complete. `outputs` counts the outputs
    // found equal. With `manifest` (the folder's), the recording and every
    // output it names are held against it first (CheckAgainstManifest).
    std::vector<std::string> CheckRecording(const std::string& path, const std::string& baseName, uint32_t& outputs,
                                            uint32_t& zeroNumbered, ManifestProof* manifest);
    // The recording at `path` and the outputs a conversion of it with this
    // run's options may write, each that the manifest names held against its
    // digest there: what differs, or cannot be read, whatever the pages say.
    std::vector<std::string> CheckAgainstManifest(const std::string& path, const std::string& baseName,
                                                  ManifestProof& manifest);

    // --- Colour set-up, once per KSF file before its first frame --------------
    bool PrepareColorContext(const KsfHeader& header);
    bool PrepareOutputBitmap(const KsfHeader& header);
    FrameProcessingHelper& ProcessingHelper() { return frameProcessingHelper; }

private:
    // Opens a KSF file for TIFF export and prepares the colour context and
    // the page bitmap for it; false (logged) when the file cannot be used.
    // Without `mapPixels` every frame is read into the process (checks of
    // outputs compare the pixels themselves).
    bool OpenForTiff(KsfFileLoad& reader, bool mapPixels = true);
    // Whether the pages of this recording are its frames' pixels as stored:
    // no embedded metadata, no packing, no colour processing.
    bool PagesAreStoredPixels(const KsfHeader& header) const;
    void StartProgress(const KsfFileLoad& reader);
    // --info: reports every recording of `files` on standard output.
    ExitCode ReportRecordings(const std::vector<std::string>& files);
    // The frame table to fill while `reader`'s frames are converted: null
    // without --csv-frames, or when --skip-existing keeps the table (logged).
    // Otherwise its temporary file is created; null (logged, `ok` cleared)
    // when it cannot be.
    std::unique_ptr<FrameTableOutput> StartFrameTable(const std::string& baseName, const KsfHeader& header,
                                                      bool& ok);
    // --csv-particles: the tables of the recording whose pages are written
    // (null without the option or without trajectories); the walk hands
    // them every frame, so the recording is read once.
    ParticleTables* StartParticleTables(const KsfHeader& header, const std::string& baseName);

public:
    // A frame of the walk to `particles`: its table is written unnamed and
    // its lines are held until the pages are through.
    void TakeParticleFrame(ParticleTables& particles, const StoredFrame& frame);

private:
    // The pages are through: says the held lines and names the tables, in
    // the order the separate export would have. False when a table could
    // not be named.
    bool ReleaseParticleTables();
    // The recording's outputs are whole: the table gets its name. A failure
    // marks the run failed.
    void FinishFrameTable(std::unique_ptr<FrameTableOutput>& table);
    // --output-dir: creates the folder (with its parents) when missing and
    // proves that a file can be created in it; false (logged) otherwise.
    bool PrepareOutputDir();
    // The folder this run writes its outputs to.
    const std::string& OutputFolder() const { return outputDir.empty() ? folder : outputDir; }

    int argc;
    char** argv;

    CliOptionSet optionSet;
    CliOption helpOption;
    bool helpRequested = false;
    std::string usageText;
    std::string folder = ".";
    TiffMode tiffMode = TiffMode::Single;
    bool tiffOptFull = false;
    bool csvParticles = false;
    bool skipExisting = false;
    TiffCompression compression;
    bool levelGiven = false;
    std::optional<InfoFormat> infoFormat;
    bool csvFrames = false;
    bool verify = false;
    bool check = false;
    bool manifest = false;
    bool sync = false;
    // What belongs to the recording being converted, made anew for each.
    RecordingState recordingState;
    TiffMetadata tiffMetadata = TiffMetadata::None;
    std::string outputDir; // empty: next to each recording
    bool keepGoing = false;
    bool keepGoingGiven = false; // the run then ends with its summary line
    bool versionRequested = false;

    // Lent to every TIFF writer; lives across files so that the page bitmap,
    // the processor's per-ROI buffers and the colour context are reused.
    FrameProcessingHelper frameProcessingHelper;
    std::unique_ptr<FrameProcessor> frameProcessor;
    OzColorContext* colorContext = nullptr; // made on the first colour file

    // State of the current run.
    ProgressDisplay* progress = nullptr; // null when nothing is drawn
    uint32_t fileNumber = 0;             // 1-based, for the progress display
    uint32_t fileCount = 0;
};

} // namespace vela
