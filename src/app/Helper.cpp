/*
 * Turns the command line into the settings of a run and, on request or on failure, into a usage
 * text. ParseOptions declares the options with callbacks that store values in members of the
 * object, then has the option set parse the arguments. Rules that join several options are checked
 * only after that, because options may come in any order. A refused option ends up in the option
 * set's failed list, which decides what the usage text shows. ReportOnStandardOutput stands apart:
 * it scans raw arguments and needs no parsed state.
 */
#include "app/Helper.h"

#include "common/Log.h"
#include "common/StringUtils.h"

#include <charconv>
#include <string>
#include <system_error>

namespace vela {

namespace {

// Code finds an option by its id, not its name: the checks after parsing look up the option to
// blame, and ComposeUsage looks for the help entry. An id used twice would make such a lookup
// match the wrong option too, so a new option needs a number not yet taken below.
constexpr uint32_t kHelpOptionId = 1;
constexpr uint32_t kFolderOptionId = 0x80000;
constexpr uint32_t kTiffModeOptionId = 0x80001;
constexpr uint32_t kTiffOptFullOptionId = 14;
constexpr uint32_t kCsvParticlesOptionId = 0x80002;
constexpr uint32_t kSkipExistingOptionId = 0x80003;
constexpr uint32_t kCompressionOptionId = 0x80004;
constexpr uint32_t kCompressionLevelOptionId = 0x80005;
constexpr uint32_t kInfoOptionId = 0x80006;
constexpr uint32_t kCsvFramesOptionId = 0x80007;
constexpr uint32_t kTiffMetadataOptionId = 0x80008;

constexpr uint32_t kVerifyOptionId = 0x80020;
constexpr uint32_t kCheckOptionId = 0x80021;
constexpr uint32_t kManifestOptionId = 0x80022;
constexpr uint32_t kSyncOptionId = 0x80023;
// 0x80008 is --tiff-metadata's.
constexpr uint32_t kOutputDirOptionId = 0x80009;
constexpr uint32_t kKeepGoingOptionId = 0x8000A;
constexpr uint32_t kVersionOptionId = 0x8000B;

// Shared by the option's declaration and by ReportOnStandardOutput, so the early scan and the
// parser cannot come to differ in spelling.
constexpr const char* kInfoOptionName = "--info";

// One accepted word of the mode option. A new mode needs a row in the table and also its word in
// the option's help text, which is written by hand and not built from the table.
struct ModeWord {
    const char* word;
    TiffMode mode;
};
constexpr ModeWord kModeWords[] = {
    {"none", TiffMode::None},
    {"single", TiffMode::Single},
    {"stack", TiffMode::Stack},
    {"big-stack", TiffMode::BigStack},
};

// One line of the usage text's list of return values. An exit code without a row in the table is
// simply not listed; nothing checks that the table covers the whole enum.
struct ExitCodeText {
    ExitCode code;
    const char* text;
};
// The texts begin with " - " and end with a line break because ComposeUsage only puts the indented
// number in front: code 3 gives "  3 - Failure while processing."
constexpr ExitCodeText kExitCodeTexts[] = {
    {ExitCode::Success, " - Application exited without any error.\n"},
    {ExitCode::TerminationHookError, " - Error while setting termination hooks (e.g. for ctrl+c).\n"},
    {ExitCode::CliOptionsError, " - Error while parsing CLI options.\n"},
    {ExitCode::ProcessingFailure, " - Failure while processing.\n"},
    {ExitCode::MandatoryLibraryMissing, " - Mandatory library not loaded at run-time.\n"},
};

// The flag options: no value means "on", otherwise a boolean word.
bool SetFlag(const std::string& value, bool& flag)
{
    // Must come before the word is parsed: a bare option reaches the callback with an empty value,
    // which is a request to switch on and not a malformed boolean.
    if (value.empty()) {
        flag = true;
        return true;
    }
    // The result is passed on as the callback's own, so a word that is no boolean refuses the
    // option.
    return StrToBool(value, flag);
}

} // namespace

// Stores the arguments and builds the help entry, but parses nothing: the settings reflect the
// command line only after ParseOptions. The argument array is not copied and must stay valid until
// then.
Helper::Helper(int argc_, char** argv_) : argc(argc_), argv(argv_)
{
    // Kept apart from the option set: the usage text always describes help,
    // whichever options it lists.
    helpOption = CliOption({"-Help", "-help", "--help", "-h", "/?"}, {""}, {"false"},
                           "Shows description for all supported options.", kHelpOptionId,
                           [this](const std::string& value) { return OnHelpOption(value); });

    // The processing helper gets a plain pointer while frameProcessor keeps the ownership.
    // Replacing the processor later would leave that pointer dangling unless it is set again.
    frameProcessor = std::make_unique<FrameProcessor>();
    frameProcessingHelper.frameProcessor = frameProcessor.get();
}

// True means the options were acceptable, not that a conversion should start: with help requested
// the result is true as well, and usageText holds the full help. On a refused option the result is
// false and usageText describes the failed options.
bool Helper::ParseOptions()
{
    // The callbacks capture this and write straight into the object, so it must stay at its
    // address for as long as they can be called. The folder's default is read while the array is
    // built, before parsing, so the help shows the value from before any folder option was
    // applied.
    const CliOption declared[] = {
        helpOption,
        CliOption({"-d", "--dir", "--folder"}, {"directory"}, {folder},
                  "Processes KSF files on disk in given directory.\n"
                  "If empty string is given current working directory is used\n"
                  "(as if user would enter relative path '.').",
                  kFolderOptionId, [this](const std::string& value) { return OnFolderOption(value); }),
        CliOption({"-m", "--mode", "--tiff-mode"}, {"mode"}, {"single"},
                  "States how TIFF files should be generated.\n"
                  "Supported values are : 'single', 'stack', 'big-stack' and 'none'.\n"
                  "'single' mode:\n"
                  "  For KSF files with multiple frames in it are generated multiple\n"
                  "  TIFF files, i.e. each frame is extracted to separate file.\n"
                  "'stack' mode:\n"
                  "  For KSF files with multiple frames in it are Classic TIFF files\n"
                  "  generated with multiple pages, i.e. 1 to 1 mapping.\n"
                  "'big-stack' mode:\n"
                  "  For KSF files with multiple frames in it are BIG TIFF files\n"
                  "  generated with multiple pages, i.e. 1 to 1 mapping.\n"
                  "'none' mode:\n"
                  "  No TIFF files are generated.",
                  kTiffModeOptionId, [this](const std::string& value) { return OnTiffModeOption(value); }),
        CliOption({"--tiff-opt-full"}, {""}, {"false"},
                  "If 'true', saves fully processed images if selected format is 'tiff' or 'big-tiff'.\n"
                  "By default TIFF file contains unaltered raw pixel data that require additional\n"
                  "processing like debayering or white-balancing.",
                  kTiffOptFullOptionId, [this](const std::string& value) { return OnTiffOptFullOption(value); }),
        CliOption({"--csv-particles"}, {""}, {"false"},
                  "Exports metadata related to particles to separate CSV file.\n"
                  "For KSF files with multiple frames in it are generated multiple\n"
                  "CSV files, i.e. data for each frame goes to separate file.",
                  kCsvParticlesOptionId, [this](const std::string& value) { return OnCsvParticlesOption(value); }),
        CliOption({"--skip-existing"}, {""}, {"false"},
                  "If 'true', keeps output files that already exist instead of writing them again:\n"
                  "TIFF files of 'single' mode and CSV files per frame, TIFF files of 'stack'\n"
                  "and 'big-stack' mode per KSF file. Files get their name only when complete,\n"
                  "so an interrupted run can be resumed with this option.",
                  kSkipExistingOptionId, [this](const std::string& value) { return OnSkipExistingOption(value); }),
        CliOption({"--tiff-compression"}, {"codec"}, {"none"},
                  "Compresses TIFF pages without loss, in strips of whole rows, with the\n"
                  "horizontal predictor where it makes them smaller (judged per KSF file on\n"
                  "its first page). Supported values are : 'none', 'deflate', 'zstd' and 'lzw'.\n"
                  "'deflate' and 'lzw' files open in every TIFF reader, 'zstd' files in readers\n"
                  "built with zstd support (libtiff, GDAL, tifffile with imagecodecs).",
                  kCompressionOptionId, [this](const std::string& value) { return OnCompressionOption(value); }),
        CliOption({"--tiff-compression-level"}, {"n"}, {"by codec"},
                  "Compression level of the selected codec: 'deflate' 0 to 12 (default 4),\n"
                  "'zstd' 1 to 22 (default 1); 'lzw' and 'none' take no level.\n"
                  "Higher levels give smaller files and take longer.",
                  kCompressionLevelOptionId,
                  [this](const std::string& value) { return OnCompressionLevelOption(value); }),
        CliOption({kInfoOptionName}, {"text|json"}, {"text"},
                  "Reports what each KSF file holds instead of converting it: size, format\n"
                  "version, frame counts, frame size and pixel format, embedded metadata,\n"
                  "trajectories, white balance, frame numbers (missing, numbered 0, out of\n"
                  "order), duration, frame interval and rate, exposure and readout times.\n"
                  "Reads frame records only, never pixels. 'text' is for reading, 'json'\n"
                  "gives one JSON object per file and line. No file is written; the log\n"
                  "goes to standard error, the report alone to standard output.",
                  kInfoOptionId, [this](const std::string& value) { return OnInfoOption(value); })
            .WithOptionalValue(),
        CliOption({"--csv-frames"}, {""}, {"false"},
                  "Writes a table of every stored frame next to each KSF file's TIFF output,\n"
                  "'<name>.frames.csv': index, frame number, time stamps, readout and\n"
                  "exposure times in microseconds, white balance, ROI and trajectory\n"
                  "counts, frame numbers missing before it, its page or file, and why a\n"
                  "frame was left out. Written in every mode, 'none' included.",
                  kCsvFramesOptionId, [this](const std::string& value) { return OnCsvFramesOption(value); }),
        CliOption({"--tiff-metadata"}, {"kind"}, {"none"},
                  "Stack metadata in the first page. Supported values are : 'none', 'imagej' and 'ome'.\n"
                  "'imagej': a hyperstack header (frames, frame interval, display range) and\n"
                  "  every frame's description as its slice label; ImageJ and Fiji open the\n"
                  "  file as a time series. Classic files of 8- or 16-bit grey pages only:\n"
                  "  not with 'big-stack' or 'zstd' (no ImageJ reads zstd), and files of\n"
                  "  32-bit or colour pages are refused. ImageJ reads 'lzw' pages in every\n"
                  "  version, 'deflate' pages from 1.53v on (Fiji's), and before that only\n"
                  "  without the horizontal predictor, which the converter uses where it\n"
                  "  makes pages smaller: for ImageJ 1.53t and older, use 'lzw' or 'none'.\n"
                  "'ome': OME-XML with one plane per page (time from the first frame,\n"
                  "  exposure time); read by Bio-Formats, Fiji, napari, QuPath, tifffile.\n"
                  "With either, colour pages are written as RGB, and the stack is laid out\n"
                  "for readers that open it in one read: every page's pixel data back to\n"
                  "back, the directories after them (tifffile maps such stacks, ImageJ\n"
                  "reads uncompressed ones as one block).",
                  kTiffMetadataOptionId, [this](const std::string& value) { return OnTiffMetadataOption(value); }),
        CliOption({"--verify"}, {""}, {"false"},
                  "Reads every output back before it gets its name and compares every byte of\n"
                  "it with what a conversion writes: pixels, descriptions, tags, the page count\n"
                  "and the file's length. An output that differs fails and keeps no name; the\n"
                  "run ends with exit code 3.",
                  kVerifyOptionId, [this](const std::string& value) { return SetFlag(value, verify); }),
        CliOption({"--check"}, {""}, {"false"},
                  "Writes nothing: checks that the outputs a conversion with the same options\n"
                  "would write exist and hold, byte for byte, what it would write (descriptions,\n"
                  "tags and pixels alike). With 'ksf2tiff.sha256' in the folder, the\n"
                  "KSF file and every output it names must also have their SHA-256 there, and\n"
                  "a manifest line that is no entry fails the check. One line per KSF file:\n"
                  "complete, or what is missing or different. Exit code 0 only when every KSF\n"
                  "file is complete.",
                  kCheckOptionId, [this](const std::string& value) { return SetFlag(value, check); }),
        CliOption({"--manifest"}, {""}, {"false"},
                  "Writes 'ksf2tiff.sha256' in the folder, for 'sha256sum -c': the SHA-256 of\n"
                  "every KSF file converted and of every output written or kept. Entries of\n"
                  "other files already in it are kept. --check then also proves each KSF file\n"
                  "the one converted and each output it names unchanged since it was written.",
                  kManifestOptionId, [this](const std::string& value) { return SetFlag(value, manifest); }),
        CliOption({"--sync"}, {""}, {"false"},
                  "Flushes every output to the disk before it gets its name, and the folder\n"
                  "after: after a power loss an output is the earlier file or the whole new one.",
                  kSyncOptionId, [this](const std::string& value) { return SetFlag(value, sync); }),
        CliOption({"--output-dir"}, {"directory"}, {"next to each KSF file"},
                  "Writes every output (TIFF, particle and frame CSV files) to the given\n"
                  "directory under the same names instead of next to its KSF file, so that\n"
                  "recordings on a read-only share convert. A missing directory is created\n"
                  "with its parents; one that cannot be written ends the run before any\n"
                  "KSF file is read. An empty value writes next to each KSF file.",
                  kOutputDirOptionId, [this](const std::string& value) { return OnOutputDirOption(value); }),
        CliOption({"--keep-going"}, {""}, {"false"},
                  "If 'true', a KSF file that fails no longer ends the run: the next one is\n"
                  "converted. Given with any value, the run ends with one summary line:\n"
                  "files converted, files failed (named) and files never attempted. The\n"
                  "exit code is 3 when any file failed.",
                  kKeepGoingOptionId, [this](const std::string& value) { return OnKeepGoingOption(value); }),
        CliOption({"--version"}, {""}, {"false"},
                  "Shows the converter's version and the versions of its two libraries,\n"
                  "then ends without converting anything.",
                  kVersionOptionId, [this](const std::string& value) { return OnVersionOption(value); }),
    };
    for (const auto& option : declared) {
        // An option that cannot be registered ends the method before any argument is read, and
        // without composing a usage text.
        if (!optionSet.AddOption(option))
            return false;
    }

    // From here on the settings are those of the command line, except for the compression level,
    // which may still need the codec's default.
    bool ok = optionSet.Parse(argc, argv);
    // This is more than a check: it also fills in the default level when none was given, so it has
    // to run on every successful parse. The tests of ok make the first failure the last one
    // reported, since a failed level skips the metadata check.
    if (ok && !CheckCompressionLevel())
        ok = false;
    if (ok && !CheckTiffMetadata())
        ok = false;
    if (ok && !helpRequested)
        return true;
    // Help wins over failure in what is shown, but not in the result. Help together with a level
    // outside the codec's range lists every option and still returns false.
    ComposeUsage(helpRequested ? optionSet.options : optionSet.failedOptions);
    return ok;
}

// Builds the whole text in a local string and stores it in usageText; nothing is printed here. The
// options passed in are either the full set or just the failed ones.
void Helper::ComposeUsage(const std::vector<CliOption>& options)
{
    std::string text = "Usage\n"
                       "=====\n"
                       "\n"
                       "This CLI application converts KSF files in given folder to TIFF\n"
                       "files and can export additional metadata to separate files.\n"
                       "Run without or with almost any combination of options listed below.\n"
                       "\n"
                       "Return value\n"
                       "------------\n"
                       "\n";
    // The codes come from the enum through the table, so the printed numbers follow a change of
    // the enum. The cast is needed because a scoped enum does not convert to a number by itself.
    for (const auto& [code, description] : kExitCodeTexts)
        text += "  " + std::to_string(static_cast<int32_t>(code)) + description;
    text += "\n";

    text += CliOptionsHelp(options, true);
    bool listsHelp = false;
    // The full set already contains the help option, while a list of failed options normally does
    // not. Only in the second case is its entry appended, so the reader learns how to get the full
    // list and never sees the entry twice.
    for (const auto& option : options)
        listsHelp = listsHelp || option.id == helpOption.id;
    if (!listsHelp)
        text += CliOptionsHelp({helpOption}, false);

    usageText = std::move(text);
}

// The flag follows the value, so help given with a false word asks for nothing and the run goes on
// as if it were absent.
bool Helper::OnHelpOption(const std::string& value) { return SetFlag(value, helpRequested); }

// Accepts any value: whether the directory exists is not tested here, so a wrong path is not
// reported as a bad option.
bool Helper::OnFolderOption(const std::string& value)
{
    // The empty value is turned into "." at this point, so that code using the folder needs no
    // special case for the working directory.
    folder = value.empty() ? "." : value;
    return true;
}

bool Helper::OnTiffModeOption(const std::string& value)
{
    for (const auto& [word, mode] : kModeWords) {
        // An exact comparison: "stack" matches, "Stack" and an empty value do not.
        if (value == word) {
            tiffMode = mode;
            return true;
        }
    }
    // No row matched, so tiffMode keeps the value it had and the option is refused.
    return false;
}

bool Helper::OnTiffOptFullOption(const std::string& value) { return SetFlag(value, tiffOptFull); }

bool Helper::OnCsvParticlesOption(const std::string& value) { return SetFlag(value, csvParticles); }

bool Helper::OnSkipExistingOption(const std::string& value) { return SetFlag(value, skipExisting); }

// The words of the newer options (--info, --tiff-compression,
// --tiff-metadata) are taken in any letter case, as the boolean words are;
// --mode keeps the exact words it always took.
bool Helper::OnInfoOption(const std::string& value)
{
    const std::string word = ToLower(value);
    // The option is declared with an optional value, so a bare --info arrives here as an empty
    // word and means the text report.
    if (word.empty() || word == "text")
        infoFormat = InfoFormat::Text;
    else if (word == "json")
        infoFormat = InfoFormat::Json;
    else
        return false;
    return true;
}

bool Helper::OnCsvFramesOption(const std::string& value) { return SetFlag(value, csvFrames); }

// An empty value is stored as it is, unlike the input folder's: here it means that outputs go next
// to each KSF file, and "." would send them to the working directory instead.
bool Helper::OnOutputDirOption(const std::string& value)
{
    // Used as given: a symbolic link to a folder is that folder.
    outputDir = value;
    return true;
}

bool Helper::OnKeepGoingOption(const std::string& value)
{
    // Recorded apart from the value because the summary line is due whenever the option is given.
    // With a false word keepGoing is false, so the first failure still ends the run, yet this flag
    // is true.
    keepGoingGiven = true;
    return SetFlag(value, keepGoing);
}

// ParseOptions does not act on this flag: a refused option beside --version still makes parsing
// fail.
bool Helper::OnVersionOption(const std::string& value) { return SetFlag(value, versionRequested); }

// Tells from the raw arguments whether a report was asked for, so the log can be kept off standard
// output before parsing logs anything. The report's format word is not judged here; that is left
// to OnInfoOption.
bool Helper::ReportOnStandardOutput(int argc, const char* const* argv)
{
    // The name as the option parser matches it: the text before the first
    // separator.
    for (int i = 1; argv && i < argc; ++i) {
        // A null entry becomes an empty string, which matches no option; building a string from a
        // null pointer would be undefined behaviour.
        const std::string argument = argv[i] ? argv[i] : "";
        // Without a separator find gives npos and substr keeps the whole argument, so the bare
        // name matches as well as the name with a value. A longer name such as "--information"
        // does not, since the entire part before the separator is compared.
        if (argument.substr(0, argument.find(CliOption::ValueSeparator)) == kInfoOptionName)
            return true;
    }
    return false;
}

// Sets the codec alone. The level is left untouched, so a level option that came earlier on the
// line is not lost.
bool Helper::OnCompressionOption(const std::string& value)
{
    return TiffCodecFromWord(ToLower(value), compression.codec);
}

bool Helper::OnCompressionLevelOption(const std::string& value)
{
    // A whole number; whether the codec takes it is known only once every
    // option is read, whatever their order.
    int level = 0;
    const char* end = value.data() + value.size();
    // from_chars stops at the first character that is no digit, so "6x" yields 6 with the end not
    // reached and is refused below, as is a number too large for int. A leading plus sign or space
    // is refused too. "-3" is a valid number here and is left to the range check.
    const auto [at, error] = std::from_chars(value.data(), end, level);
    if (value.empty() || error != std::errc() || at != end)
        return false;
    // A separate flag, because no level value could stand for "not given": 0 is a valid level for
    // deflate.
    levelGiven = true;
    compression.level = level;
    return true;
}

bool Helper::OnTiffMetadataOption(const std::string& value)
{
    return TiffMetadataFromWord(ToLower(value), tiffMetadata);
}

// Refuses combinations, not single values: mode, codec and metadata kind may each be fine alone.
// It therefore reads the final members and must not move into a callback, where a later option
// could still change them.
bool Helper::CheckTiffMetadata()
{
    // What ImageJ cannot read whatever the recording: BigTIFF, and pages
    // compressed with zstd (unknown to it). Deflate it reads from 1.53v on
    // (before, it leaves the predictor undone): the file is right, the help
    // says which versions read it. Without TIFF files there is nothing to
    // describe.
    if (tiffMetadata != TiffMetadata::ImageJ || tiffMode == TiffMode::None)
        return true;
    // Tested before the codec, so a BigTIFF stack with zstd pages gets only the message about the
    // mode.
    if (tiffMode == TiffMode::BigStack) {
        LogError("ImageJ cannot open BigTIFF files: use --tiff-metadata=imagej with 'stack' or 'single' mode, "
                 "or --tiff-metadata=ome");
    } else if (compression.codec == TiffCodec::Zstd) {
        LogError("ImageJ cannot read '%s' compressed pages: use --tiff-compression=lzw, deflate or none with "
                 "--tiff-metadata=imagej, or --tiff-metadata=ome",
                 InfoOf(compression.codec).word);
    } else {
        return true;
    }
    // The metadata option's own value was accepted during parsing, so it is not in the failed list
    // yet. Adding it makes the usage text explain this option instead of showing none.
    for (const CliOption& option : optionSet.options)
        if (option.id == kTiffMetadataOptionId)
            optionSet.failedOptions.push_back(option);
    LogError("%s", kCliParseFailed);
    return false;
}

// Settles compression.level once codec and mode are known. A given level is kept as it is and
// never clamped; in 'none' mode it is not even compared with the range, so a level of 99 passes
// and stays stored.
bool Helper::CheckCompressionLevel()
{
    const TiffCodecInfo& info = InfoOf(compression.codec);
    if (!levelGiven) {
        // Taken from the codec's own entry, so changing the codec changes the default with it: by
        // the option's help 4 for deflate and 1 for zstd.
        compression.level = info.defaultLevel;
        return true;
    }
    // Without TIFF files there is nothing to compress.
    if (tiffMode == TiffMode::None ||
        (info.hasLevel && compression.level >= info.minLevel && compression.level <= info.maxLevel))
        return true;
    // Two causes lead here. Level 30 with zstd, whose help gives 1 to 22, is a range error; level
    // 5 with lzw fails because that codec has no levels, so naming a range would mislead.
    if (info.hasLevel)
        LogError("Compression level %d is outside the range of codec '%s' (%d to %d)", compression.level, info.word,
                 info.minLevel, info.maxLevel);
    else
        LogError("Codec '%s' takes no compression level", info.word);
    // The usage then shows the level option, as for any refused value.
    for (const CliOption& option : optionSet.options)
        if (option.id == kCompressionLevelOptionId)
            optionSet.failedOptions.push_back(option);
    LogError("%s", kCliParseFailed);
    return false;
}

} // namespace vela
