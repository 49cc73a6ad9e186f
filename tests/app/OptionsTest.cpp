// The converter's command line: the settings its five options leave behind,
// and, from the real ksf2tiff, the handler lines, the usage text and the exit
// code a user sees.
#include "app/Helper.h"
#include "ksfgen/KsfGenerator.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace vela;
using vela::test::BinDir;
using vela::test::ConverterPath;
namespace fs = std::filesystem;

namespace {

// The usage text, piece by piece, as the user reads it.
const std::string kUsageHead = "Usage\n"
                               "=====\n"
                               "\n"
                               "This CLI application converts KSF files in given folder to TIFF\n"
                               "files and can export additional metadata to separate files.\n"
                               "Run without or with almost any combination of options listed below.\n"
                               "\n"
                               "Return value\n"
                               "------------\n"
                               "\n"
                               "  0 - Application exited without any error.\n"
                               "  1 - Error while setting termination hooks (e.g. for ctrl+c).\n"
                               "  2 - Error while parsing CLI options.\n"
                               "  3 - Failure while processing.\n"
                               "  4 - Mandatory library not loaded at run-time.\n"
                               "\n"
                               "Notes\n"
                               "-----\n"
                               "\n"
                               "  Valid boolean values are not case-sensitive:\n"
                               "    - false, 0, off, no\n"
                               "    - true, 1, on, yes\n"
                               "    - or no value separator and no value to use default value\n"
                               "\n"
                               "Options\n"
                               "-------\n";

// Each entry is compared character for character and starts with a newline, which puts a blank
// line between two entries when they are joined in any selection. This one also closes the usage
// text after a failed option: '-m=Stack' gives the head, the mode entry and then this entry.
const std::string kHelpEntry = "\n"
                               "  -Help|-help|--help|-h|/?<=boolean>\n"
                               "    Shows description for all supported options.\n"
                               "    Default value is 'false'.\n";

const std::string kFolderEntry = "\n"
                                 "  -d|--dir|--folder=<directory>\n"
                                 "    Processes KSF files on disk in given directory.\n"
                                 "    If empty string is given current working directory is used\n"
                                 "    (as if user would enter relative path '.').\n"
                                 "    Default value is '.'.\n";

// The four words are taken exactly as spelled here, whole and in lower case, so 'Stack' and 'big'
// are both refused and bring up this entry.
const std::string kModeEntry = "\n"
                               "  -m|--mode|--tiff-mode=<mode>\n"
                               "    States how TIFF files should be generated.\n"
                               "    Supported values are : 'single', 'stack', 'big-stack' and 'none'.\n"
                               "    'single' mode:\n"
                               "      For KSF files with multiple frames in it are generated multiple\n"
                               "      TIFF files, i.e. each frame is extracted to separate file.\n"
                               "    'stack' mode:\n"
                               "      For KSF files with multiple frames in it are Classic TIFF files\n"
                               "      generated with multiple pages, i.e. 1 to 1 mapping.\n"
                               "    'big-stack' mode:\n"
                               "      For KSF files with multiple frames in it are BIG TIFF files\n"
                               "      generated with multiple pages, i.e. 1 to 1 mapping.\n"
                               "    'none' mode:\n"
                               "      No TIFF files are generated.\n"
                               "    Default value is 'single'.\n";

// For a boolean option the separator matters: '--tiff-opt-full' alone switches it on, while
// '--tiff-opt-full=' with nothing after the sign is refused and lists this entry.
const std::string kFullEntry =
    "\n"
    "  --tiff-opt-full<=boolean>\n"
    "    If 'true', saves fully processed images if selected format is 'tiff' or 'big-tiff'.\n"
    "    By default TIFF file contains unaltered raw pixel data that require additional\n"
    "    processing like debayering or white-balancing.\n"
    "    Default value is 'false'.\n";

// A number other than 0 or 1 is no boolean word, so '--csv-particles=2' fails and lists this
// entry.
const std::string kCsvEntry = "\n"
                              "  --csv-particles<=boolean>\n"
                              "    Exports metadata related to particles to separate CSV file.\n"
                              "    For KSF files with multiple frames in it are generated multiple\n"
                              "    CSV files, i.e. data for each frame goes to separate file.\n"
                              "    Default value is 'false'.\n";

const std::string kSkipEntry = "\n"
                               "  --skip-existing<=boolean>\n"
                               "    If 'true', keeps output files that already exist instead of writing them again:\n"
                               "    TIFF files of 'single' mode and CSV files per frame, TIFF files of 'stack'\n"
                               "    and 'big-stack' mode per KSF file. Files get their name only when complete,\n"
                               "    so an interrupted run can be resumed with this option.\n"
                               "    Default value is 'false'.\n";

// The codec words are checked by the option's own handler, so 'gzip' fails there, before a level
// is looked at.
const std::string kCompressionEntry =
    "\n"
    "  --tiff-compression=<codec>\n"
    "    Compresses TIFF pages without loss, in strips of whole rows, with the\n"
    "    horizontal predictor where it makes them smaller (judged per KSF file on\n"
    "    its first page). Supported values are : 'none', 'deflate', 'zstd' and 'lzw'.\n"
    "    'deflate' and 'lzw' files open in every TIFF reader, 'zstd' files in readers\n"
    "    built with zstd support (libtiff, GDAL, tifffile with imagecodecs).\n"
    "    Default value is 'none'.\n";

// The ranges given here are repeated in the expected error lines further down (0 to 12 for
// 'deflate', 1 to 22 for 'zstd'). A changed range has to be changed in both places.
const std::string kLevelEntry = "\n"
                                "  --tiff-compression-level=<n>\n"
                                "    Compression level of the selected codec: 'deflate' 0 to 12 (default 4),\n"
                                "    'zstd' 1 to 22 (default 1); 'lzw' and 'none' take no level.\n"
                                "    Higher levels give smaller files and take longer.\n"
                                "    Default value is 'by codec'.\n";

// From this entry on, the texts are compared only as parts of kFullUsage. A change in their
// wording therefore shows up in the cases that ask for help, not in those where a single option
// fails.
const std::string kInfoEntry = "\n"
                               "  --info<=text|json>\n"
                               "    Reports what each KSF file holds instead of converting it: size, format\n"
                               "    version, frame counts, frame size and pixel format, embedded metadata,\n"
                               "    trajectories, white balance, frame numbers (missing, numbered 0, out of\n"
                               "    order), duration, frame interval and rate, exposure and readout times.\n"
                               "    Reads frame records only, never pixels. 'text' is for reading, 'json'\n"
                               "    gives one JSON object per file and line. No file is written; the log\n"
                               "    goes to standard error, the report alone to standard output.\n"
                               "    Default value is 'text'.\n";

const std::string kCsvFramesEntry = "\n"
                                    "  --csv-frames<=boolean>\n"
                                    "    Writes a table of every stored frame next to each KSF file's TIFF output,\n"
                                    "    '<name>.frames.csv': index, frame number, time stamps, readout and\n"
                                    "    exposure times in microseconds, white balance, ROI and trajectory\n"
                                    "    counts, frame numbers missing before it, its page or file, and why a\n"
                                    "    frame was left out. Written in every mode, 'none' included.\n"
                                    "    Default value is 'false'.\n";

const std::string kMetadataEntry =
    "\n"
    "  --tiff-metadata=<kind>\n"
    "    Stack metadata in the first page. Supported values are : 'none', 'imagej' and 'ome'.\n"
    "    'imagej': a hyperstack header (frames, frame interval, display range) and\n"
    "      every frame's description as its slice label; ImageJ and Fiji open the\n"
    "      file as a time series. Classic files of 8- or 16-bit grey pages only:\n"
    "      not with 'big-stack' or 'zstd' (no ImageJ reads zstd), and files of\n"
    "      32-bit or colour pages are refused. ImageJ reads 'lzw' pages in every\n"
    "      version, 'deflate' pages from 1.53v on (Fiji's), and before that only\n"
    "      without the horizontal predictor, which the converter uses where it\n"
    "      makes pages smaller: for ImageJ 1.53t and older, use 'lzw' or 'none'.\n"
    "    'ome': OME-XML with one plane per page (time from the first frame,\n"
    "      exposure time); read by Bio-Formats, Fiji, napari, QuPath, tifffile.\n"
    "    With either, colour pages are written as RGB, and the stack is laid out\n"
    "    for readers that open it in one read: every page's pixel data back to\n"
    "    back, the directories after them (tifffile maps such stacks, ImageJ\n"
    "    reads uncompressed ones as one block).\n"
    "    Default value is 'none'.\n";

const std::string kVerifyEntry = "\n"
                               "  --verify<=boolean>\n"
                               "    Reads every output back before it gets its name and compares every byte of\n"
                               "    it with what a conversion writes: pixels, descriptions, tags, the page count\n"
                               "    and the file's length. An output that differs fails and keeps no name; the\n"
                               "    run ends with exit code 3.\n"
                               "    Default value is 'false'.\n";

// The manifest's file name stands both here and in the entry for --manifest, so a new name has to
// be put into both texts.
const std::string kCheckEntry = "\n"
                               "  --check<=boolean>\n"
                               "    Writes nothing: checks that the outputs a conversion with the same options\n"
                               "    would write exist and hold, byte for byte, what it would write (descriptions,\n"
                               "    tags and pixels alike). With 'ksf2tiff.sha256' in the folder, the\n"
                               "    KSF file and every output it names must also have their SHA-256 there, and\n"
                               "    a manifest line that is no entry fails the check. One line per KSF file:\n"
                               "    complete, or what is missing or different. Exit code 0 only when every KSF\n"
                               "    file is complete.\n"
                               "    Default value is 'false'.\n";

const std::string kManifestEntry = "\n"
                               "  --manifest<=boolean>\n"
                               "    Writes 'ksf2tiff.sha256' in the folder, for 'sha256sum -c': the SHA-256 of\n"
                               "    every KSF file converted and of every output written or kept. Entries of\n"
                               "    other files already in it are kept. --check then also proves each KSF file\n"
                               "    the one converted and each output it names unchanged since it was written.\n"
                               "    Default value is 'false'.\n";

const std::string kSyncEntry = "\n"
                               "  --sync<=boolean>\n"
                               "    Flushes every output to the disk before it gets its name, and the folder\n"
                               "    after: after a power loss an output is the earlier file or the whole new one.\n"
                               "    Default value is 'false'.\n";

// The default named here is held as an empty string: the settings test expects OutputDir() to be
// empty when the option is not given and when it is given an empty value.
const std::string kOutputDirEntry = "\n"
                                    "  --output-dir=<directory>\n"
                                    "    Writes every output (TIFF, particle and frame CSV files) to the given\n"
                                    "    directory under the same names instead of next to its KSF file, so that\n"
                                    "    recordings on a read-only share convert. A missing directory is created\n"
                                    "    with its parents; one that cannot be written ends the run before any\n"
                                    "    KSF file is read. An empty value writes next to each KSF file.\n"
                                    "    Default value is 'next to each KSF file'.\n";

const std::string kKeepGoingEntry = "\n"
                                    "  --keep-going<=boolean>\n"
                                    "    If 'true', a KSF file that fails no longer ends the run: the next one is\n"
                                    "    converted. Given with any value, the run ends with one summary line:\n"
                                    "    files converted, files failed (named) and files never attempted. The\n"
                                    "    exit code is 3 when any file failed.\n"
                                    "    Default value is 'false'.\n";

const std::string kVersionEntry = "\n"
                                  "  --version<=boolean>\n"
                                  "    Shows the converter's version and the versions of its two libraries,\n"
                                  "    then ends without converting anything.\n"
                                  "    Default value is 'false'.\n";

// The order of the pieces is part of what is tested, so a new option's entry belongs at the place
// where the converter prints it. This definition has to stay below the pieces: strings at
// namespace scope are built in the order they are defined in a file, and joining them earlier
// would read strings that do not exist yet.
const std::string kFullUsage = kUsageHead + kHelpEntry + kFolderEntry + kModeEntry + kFullEntry + kCsvEntry +
                               kSkipEntry + kCompressionEntry + kLevelEntry + kInfoEntry + kCsvFramesEntry + kMetadataEntry +
                               kVerifyEntry + kCheckEntry + kManifestEntry + kSyncEntry + kOutputDirEntry + kKeepGoingEntry +
                               kVersionEntry;

// The text carries its own line end and no level mark. The console cases add '[E] ' before it and
// one more newline after it, so an empty line follows it on standard error; the captured log entry
// is compared with the text as it stands.
const std::string kSummary = "At least one CLI option was incorrect, please review results\n";

// Sees only what is logged after it is made: lines still queued from
// earlier work are delivered before it registers.
struct FreshFlush {
    // Runs as part of building the capture, before the base class that registers with the log
    // exists.
    FreshFlush() { Log::GetInstance().Flush(); }
};
// Base classes are built in the order listed, so FreshFlush has to come first. With the two
// swapped, the capture would already be listening during the flush and would pick up lines from an
// earlier test. Inside this file the plain name LogCapture means this type, as long as vela::test
// is not opened as a whole where it is used.
struct LogCapture : private FreshFlush, public vela::test::LogCapture {};

// A Helper over a command line the test owns.
struct ParsedHelper {
    // Owns the characters that argv points at, the program name included. It must not grow or be
    // edited once the constructor has run, since that could move or free the text under those
    // pointers.
    std::vector<std::string> args;
    // Pointers into args in the shape main() receives: one for each argument, then a null pointer.
    std::vector<char*> argv;
    // Declared after args and argv, so it is destroyed before the strings it was given. The
    // unique_ptr also keeps a ParsedHelper from being copied, which would leave the copy's argv
    // pointing into the first object's strings.
    std::unique_ptr<Helper> helper;
    // What ParseOptions() returned. The settings in the helper can be read when it is false too,
    // and several cases do so.
    bool ok = false;

    // Parsing happens here, so the object holds the result as soon as it is made. A test that
    // wants the log lines of the parse must have its LogCapture in place before this object.
    explicit ParsedHelper(std::vector<std::string> options) : args(std::move(options))
    {
        // The program name has to go in before any pointer is taken, because inserting at the
        // front moves every string. With no options the list still holds one entry, so the helper
        // sees an argument count of 1.
        args.insert(args.begin(), "ksf2tiff");
        // Taken by reference: data() of a copy would point into a string that is gone at the end
        // of the round.
        for (auto& a : args)
            argv.push_back(a.data());
        // The closing null is not an argument and is left out of the count: for '-h' argv holds
        // three pointers while args.size(), passed on below, is 2.
        argv.push_back(nullptr);
        helper = std::make_unique<Helper>(static_cast<int>(args.size()), argv.data());
        ok = helper->ParseOptions();
    }
};

} // namespace

// Runs the parser in this process and looks at the settings it leaves, also after a failure. A
// value is everything after the first '=', so '-d=/data=2' gives the folder '/data=2'. In
// '-m=stack -m=Stack' the first sets Stack and the second is refused, so the parse fails and the
// mode is still Stack.
TEST(Options, SettingsAfterTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        // Also decides the last check of the loop: the usage text has to be empty when this is
        // true and filled when it is false.
        bool ok;
        std::string folder;
        TiffMode mode;
        bool full;
        bool csv;
    } cases[] = {
        {{}, true, ".", TiffMode::Single, false, false},
        {{"--dir="}, true, ".", TiffMode::Single, false, false},
        {{"-d=/data=2"}, true, "/data=2", TiffMode::Single, false, false},
        {{"-m=none"}, true, ".", TiffMode::None, false, false},
        {{"--mode=stack"}, true, ".", TiffMode::Stack, false, false},
        {{"--tiff-mode=big-stack"}, true, ".", TiffMode::BigStack, false, false},
        {{"-m=single"}, true, ".", TiffMode::Single, false, false},
        // The mode words are case-sensitive and whole; a failed mode keeps
        // the one before it.
        {{"-m=stack", "-m=Stack"}, false, ".", TiffMode::Stack, false, false},
        {{"-m=big"}, false, ".", TiffMode::Single, false, false},
        {{"-m="}, false, ".", TiffMode::Single, false, false},
        {{"--tiff-opt-full"}, true, ".", TiffMode::Single, true, false},
        {{"--tiff-opt-full", "--tiff-opt-full=OFF"}, true, ".", TiffMode::Single, false, false},
        {{"--tiff-opt-full=maybe"}, false, ".", TiffMode::Single, false, false},
        {{"--csv-particles"}, true, ".", TiffMode::Single, false, true},
        {{"--csv-particles=Yes", "--tiff-opt-full=1"}, true, ".", TiffMode::Single, true, true},
        {{"--csv-particles", "--csv-particles=no"}, true, ".", TiffMode::Single, false, false},
        // The same option twice: both run in order, the last one wins.
        {{"--dir=a", "-d=b", "--mode=none", "-m=big-stack"}, true, "b", TiffMode::BigStack, false, false},
        {{"--folder=a", "--dir="}, true, ".", TiffMode::Single, false, false},
    };
    // The rows do not depend on each other, as each gets its own helper. A failed check does not
    // stop the loop, so one run shows every row that is wrong.
    for (const auto& c : cases) {
        // The joined arguments name the row in a failure message; for the row without options the
        // trace is empty.
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        ParsedHelper p(c.args);
        EXPECT_EQ(p.ok, c.ok);
        // No row asks for help, which is why a filled usage text can only stem from a failed
        // option here.
        EXPECT_FALSE(p.helper->HelpRequested());
        EXPECT_EQ(p.helper->Folder(), c.folder);
        EXPECT_EQ(p.helper->Mode(), c.mode);
        EXPECT_EQ(p.helper->TiffOptFull(), c.full);
        EXPECT_EQ(p.helper->CsvParticles(), c.csv);
        // Usage text only for a failure (or help).
        EXPECT_EQ(p.helper->UsageText().empty(), c.ok);
    }
}

// Covers the settings that act on a whole run. Parsing only records them: '--version' leaves a
// successful parse with the request set, and acting on it is left to the caller.
TEST(Options, BatchOptionsAfterTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        // Empty stands for writing next to each recording. That is the result for no option, for
        // '--output-dir=' after 'x', and for the refused form without a separator, so only ok
        // tells the last one from the others.
        std::string outputDir;
        // The last valid word wins: 'ON' followed by '0' ends as false. A refused word such as
        // 'sometimes' leaves the default, false.
        bool keepGoing;
        bool version;
    } cases[] = {
        {{}, true, "", false, false},
        {{"--output-dir=/scratch/a b"}, true, "/scratch/a b", false, false},
        // Empty: back to writing next to each recording.
        {{"--output-dir=x", "--output-dir="}, true, "", false, false},
        {{"--output-dir"}, false, "", false, false},
        {{"--keep-going"}, true, "", true, false},
        {{"--keep-going=ON", "--keep-going=0"}, true, "", false, false},
        {{"--keep-going=sometimes"}, false, "", false, false},
        {{"--version"}, true, "", false, true},
        {{"--version=no"}, true, "", false, false},
    };
    for (const auto& c : cases) {
        // Only the first argument names the row, and the row without options has none, so the list
        // is checked before it is indexed.
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        ParsedHelper p(c.args);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.helper->OutputDir(), c.outputDir);
        EXPECT_EQ(p.helper->KeepGoing(), c.keepGoing);
        EXPECT_EQ(p.helper->VersionRequested(), c.version);
    }
}

// Pins down when the usage text describes every option and when only some. A valid help request
// outweighs a failed option: '--help -m=Stack' fails but shows the full text. An unknown argument
// outweighs help, because no handler has run by then, and just the head and the help entry are
// left.
TEST(Options, HelpComposesTheFullUsage)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        // True only when a help handler ran and help was still on at the end. It is false for
        // '--help --verbose', although help was on the command line, and for '-help -h=off', where
        // the second alias switches off what the first switched on.
        bool help;
        // The exact text, empty when nothing is to be shown. Switching help off is a success and
        // leaves it empty, while the refused word in '-h=maybe' leaves the head and one help
        // entry, not two.
        std::string usage;
    } cases[] = {
        {{"-h"}, true, true, kFullUsage},
        {{"/?"}, true, true, kFullUsage},
        {{"-Help=TRUE"}, true, true, kFullUsage},
        // Help with a failing option: every option is still described.
        {{"--help", "-m=Stack"}, false, true, kFullUsage},
        // Switched off again, help is nothing.
        {{"-help", "-h=off"}, true, false, ""},
        {{"-h=no"}, true, false, ""},
        // A refused help word fails the help option itself; it is listed
        // once.
        {{"-h=maybe"}, false, false, kUsageHead + kHelpEntry},
        // An unknown option stops the parse before help is handled.
        {{"--help", "--verbose"}, false, false, kUsageHead + kHelpEntry},
    };
    for (const auto& c : cases) {
        // Every row here has at least one argument, so the first can be read unchecked; a row with
        // an empty list would need the guard used in the test above.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ParsedHelper p(c.args);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.helper->HelpRequested(), c.help);
        EXPECT_EQ(p.helper->UsageText(), c.usage);
    }
}

// Shows that a failing option does not end the parse, unlike an unknown one.
TEST(Options, FailedOptionsAreListedWithHelpLast)
{
    // Three of the five are refused: '2' is no boolean word, 'Stack' has the wrong case, and the
    // empty value after '=' is not the same as no value. The folder and the second
    // '--csv-particles' are accepted, so that option is listed as failed and switched on as well.
    ParsedHelper p({"--csv-particles=2", "-d=x", "-m=Stack", "--tiff-opt-full=", "--csv-particles"});
    // A later success does not clear an earlier failure: the last argument is valid, and the parse
    // still counts as failed.
    EXPECT_FALSE(p.ok);
    // In command-line order, the options that failed; help closes the list.
    EXPECT_EQ(p.helper->UsageText(), kUsageHead + kCsvEntry + kModeEntry + kFullEntry + kHelpEntry);
    // The options after a failure were still handled.
    EXPECT_TRUE(p.helper->CsvParticles());
    // This option stands between two refused ones, so its value shows that handling went on after
    // the first failure.
    EXPECT_EQ(p.helper->Folder(), "x");
}

// Checks what the parser logs for each option, in this process and with the level of each line.
// The folder '%s' has to come out as typed, which it would not if the value were used as a format
// string.
TEST(Options, HandlerLinesInCommandLineOrder)
{
    // Has to stand before the helper, which parses while it is being built; the other way round
    // the capture would miss the lines.
    LogCapture log;
    ParsedHelper p({"--dir=%s", "--mode=Stack", "-h"});
    EXPECT_FALSE(p.ok);
    // Level and text are kept together, so a line that is worded correctly but logged at the wrong
    // level fails the comparison.
    std::vector<std::pair<Log::Level, std::string>> lines;
    for (const auto& e : log.Entries())
        lines.emplace_back(e.level, e.message);
    // The whole list is compared, so an extra, missing or moved line fails too. The help line
    // after the refused mode shows that the parse went on, and the summary comes once, at the end,
    // however many options failed.
    EXPECT_EQ(lines, (std::vector<std::pair<Log::Level, std::string>>{
                         {Log::Level::Info, "Handler for option --dir was called with value '%s' - OK"},
                         {Log::Level::Error, "Handler for option --mode was called with value 'Stack' - ERROR"},
                         {Log::Level::Info, "Handler for option -h was called with value '' - OK"},
                         {Log::Level::Error, kSummary},
                     }));
}

// The real converter, beside this build's libraries, in an empty folder.
namespace {

// The last line of the start-up output and the empty line after it. What follows is the part of
// standard output that the cases describe; what comes before it is cut off and not compared.
const std::string kEndOfStartup = "[I] ===================\n\n";

// What one run of the converter left behind, with the two output streams held apart. The order of
// a line in one stream relative to a line in the other can't be told from it.
struct Transcript {
    std::string out; // standard output after start-up
    // Complete, with nothing cut off, so an error line during start-up would show up in a case
    // that expects none.
    std::string err;
    int exitCode;
};

// Starts the real program with dir as its working folder, so relative values such as 'second' and
// the default '.' are found below it.
Transcript RunConverter(const std::vector<std::string>& args, const fs::path& dir)
{
    std::vector<std::string> argv{ConverterPath().string()};
    // The program's path takes the first place, as in main()'s own argument list, and the options
    // follow unchanged.
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vela::test::RunProcess(argv, dir);
    const size_t at = r.out.find(kEndOfStartup);
    // An EXPECT and not an ASSERT, because an ASSERT returns without a value and can't be used in
    // a function that returns one. The run goes on, and the line below must then handle a mark
    // that was not found.
    EXPECT_NE(at, std::string::npos) << r.out;
    // Without the mark the output is handed back whole, so the case fails with everything the
    // program printed in view. With it, the text starts right after the mark, past its closing
    // empty line.
    return {at == std::string::npos ? r.out : r.out.substr(at + kEndOfStartup.size()), r.err, r.exitCode};
}

// The usage text as main logs it.
std::string Logged(const std::string& usage) { return "[I] \n" + usage + "\n"; }

// The program's last words, on standard output for failures as well. The two newlines in front set
// them off from the log lines before them.
const std::string kSuccess = "\n\nFinished successfully\n";
// The number is the exit code from the usage text, here the one for a command line that could not
// be parsed; no folder has been scanned by then.
const std::string kOptionsError = "\n\nExiting with error 2\n";
// The ending of a run whose options were fine but whose work failed, such as one on a folder that
// does not exist.
const std::string kProcessingError = "\n\nExiting with error 3\n";

} // namespace

// Runs the built program once for each row and compares both streams in full, so the wording, the
// order within a stream and the empty lines all count. A codec's level shows two stages: for
// 'deflate' with 13 both handlers report OK and the range check then refuses the pair, whereas
// '6x' is refused by the level's own handler. With '--mode=none' even 99 passes, as no page is
// compressed.
TEST(OptionsEndToEnd, WhatTheUserSees)
{
    struct Case {
        std::vector<std::string> args;
        // Standard output after start-up. Information and warning lines are expected here, along
        // with the usage text and the closing words, even when the run fails.
        std::string out;
        // Only error lines are expected here, so an empty string also asserts that the run
        // reported none.
        std::string err;
        int exitCode;
    } cases[] = {
        {{"-h"}, "[I] Handler for option -h was called with value '' - OK\n" + Logged(kFullUsage) + kSuccess, "", 0},
        {{"/?"}, "[I] Handler for option /? was called with value '' - OK\n" + Logged(kFullUsage) + kSuccess, "", 0},
        {{"--mode=Stack"}, Logged(kUsageHead + kModeEntry + kHelpEntry) + kOptionsError,
         "[E] Handler for option --mode was called with value 'Stack' - ERROR\n[E] " + kSummary + "\n", 2},
        {{"--tiff-opt-full"},
         "[I] Handler for option --tiff-opt-full was called with value '' - OK\n[I] No files match './*'\n" + kSuccess,
         "", 0},
        {{"--tiff-opt-full=OFF"},
         "[I] Handler for option --tiff-opt-full was called with value 'OFF' - OK\n[I] No files match './*'\n" +
             kSuccess,
         "", 0},
        {{"--tiff-opt-full=maybe"}, Logged(kUsageHead + kFullEntry + kHelpEntry) + kOptionsError,
         "[E] Option --tiff-opt-full requires a boolean value or no value separator\n[E] " + kSummary + "\n", 2},
        {{"--dir="}, "[I] Handler for option --dir was called with value '' - OK\n[I] No files match './*'\n" + kSuccess,
         "", 0},
        {{"--dir"}, Logged(kUsageHead + kFolderEntry + kHelpEntry) + kOptionsError,
         "[E] Option --dir requires a value\n[E] " + kSummary + "\n", 2},
        // The last folder given is the one scanned.
        {{"--dir=first", "-d=second"},
         "[I] Handler for option --dir was called with value 'first' - OK\n"
         "[I] Handler for option -d was called with value 'second' - OK\n"
         "[I] No files match 'second/*'\n" +
             kSuccess,
         "", 0},
        // A '%' in a value is shown as typed, all the way to the run (here a
        // folder that does not exist, which fails the run).
        {{"--folder=%s%n"}, "[I] Handler for option --folder was called with value '%s%n' - OK\n" + kProcessingError,
         "[E] Cannot read folder '%s%n': " + vela::test::MissingPathText() + "\n", 3},
        {{"--skip-existing"},
         "[I] Handler for option --skip-existing was called with value '' - OK\n[I] No files match './*'\n" + kSuccess,
         "", 0},
        {{"--skip-existing=maybe"}, Logged(kUsageHead + kSkipEntry + kHelpEntry) + kOptionsError,
         "[E] Option --skip-existing requires a boolean value or no value separator\n[E] " + kSummary + "\n", 2},
        // A codec's level is judged once every option is read, whatever
        // their order; refused, it shows the level option's usage.
        {{"--tiff-compression=gzip"}, Logged(kUsageHead + kCompressionEntry + kHelpEntry) + kOptionsError,
         "[E] Handler for option --tiff-compression was called with value 'gzip' - ERROR\n[E] " + kSummary + "\n", 2},
        {{"--tiff-compression-level=9", "--tiff-compression=zstd"},
         "[I] Handler for option --tiff-compression-level was called with value '9' - OK\n"
         "[I] Handler for option --tiff-compression was called with value 'zstd' - OK\n"
         "[I] No files match './*'\n" +
             kSuccess,
         "", 0},
        {{"--tiff-compression=deflate", "--tiff-compression-level=13"},
         "[I] Handler for option --tiff-compression was called with value 'deflate' - OK\n"
         "[I] Handler for option --tiff-compression-level was called with value '13' - OK\n" +
             Logged(kUsageHead + kLevelEntry + kHelpEntry) + kOptionsError,
         "[E] Compression level 13 is outside the range of codec 'deflate' (0 to 12)\n[E] " + kSummary + "\n", 2},
        {{"--tiff-compression-level=0", "--tiff-compression=zstd"},
         "[I] Handler for option --tiff-compression-level was called with value '0' - OK\n"
         "[I] Handler for option --tiff-compression was called with value 'zstd' - OK\n" +
             Logged(kUsageHead + kLevelEntry + kHelpEntry) + kOptionsError,
         "[E] Compression level 0 is outside the range of codec 'zstd' (1 to 22)\n[E] " + kSummary + "\n", 2},
        {{"--tiff-compression=lzw", "--tiff-compression-level=1"},
         "[I] Handler for option --tiff-compression was called with value 'lzw' - OK\n"
         "[I] Handler for option --tiff-compression-level was called with value '1' - OK\n" +
             Logged(kUsageHead + kLevelEntry + kHelpEntry) + kOptionsError,
         "[E] Codec 'lzw' takes no compression level\n[E] " + kSummary + "\n", 2},
        {{"--tiff-compression-level=6x"}, Logged(kUsageHead + kLevelEntry + kHelpEntry) + kOptionsError,
         "[E] Handler for option --tiff-compression-level was called with value '6x' - ERROR\n[E] " + kSummary +
             "\n",
         2},
        // Without TIFF files both are ignored.
        {{"--mode=none", "--tiff-compression=lzw", "--tiff-compression-level=99"},
         "[I] Handler for option --mode was called with value 'none' - OK\n"
         "[I] Handler for option --tiff-compression was called with value 'lzw' - OK\n"
         "[I] Handler for option --tiff-compression-level was called with value '99' - OK\n"
         "[W] No actions specified.\n" +
             kSuccess,
         "", 0},
        // Nothing is handled once an argument is unknown, not even help.
        {{"--help", "--Dir=x"}, Logged(kUsageHead + kHelpEntry) + kOptionsError,
         "[E] Unknown option discovered in input: '--Dir=x'\n[E] " + kSummary + "\n", 2},
        {{"-d=first", "extra"}, Logged(kUsageHead + kHelpEntry) + kOptionsError,
         "[E] Unknown option discovered in input: 'extra'\n[E] " + kSummary + "\n", 2},
    };
    // Starting a process for each row makes this slower than the tests above; what can be seen
    // from a Helper alone is cheaper to check there.
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        // Made anew for each row, so nothing one run leaves behind can be found by the next.
        vela::test::TempDir dir;
        fs::create_directories(dir / "first");
        fs::create_directories(dir / "second");
        const auto r = RunConverter(c.args, dir.Path());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
}

// The words of --info, --tiff-compression and --tiff-metadata are taken in
// any letter case, as the boolean words are (--mode keeps its exact words,
// above): the run and its files are those of the lower-case word.
TEST(OptionsEndToEnd, WordsOfTheNewerOptionsInAnyCase)
{
    using namespace vela::test;
    // In each pair the first command line is the reference and the second differs from it only in
    // the letter case of one word.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
        {{"--info=json"}, {"--info=JSON"}},
        {{"--info=text"}, {"--info=Text"}},
        {{"--mode=stack", "--tiff-metadata=ome"}, {"--mode=stack", "--tiff-metadata=OME"}},
        {{"--mode=stack", "--tiff-compression=deflate"}, {"--mode=stack", "--tiff-compression=Deflate"}},
    };
    // Converts or reports on a fresh recording, returns the process result and fills files with
    // everything the folder holds afterwards.
    const auto run = [](const std::vector<std::string>& options, std::string& files) {
        // Every run has its own folder, removed when the lambda returns, so the files must be read
        // before then. The recording is generated from the same default settings each time, which
        // makes the two runs of a pair comparable.
        TempDir dir;
        ksfgen::KsfGenerator(ksfgen::Settings{}).WriteFile((dir / "r.ksf").string());
        std::vector<std::string> argv{ConverterPath().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        // The output is taken as it comes, start-up included. RunConverter would not suit the
        // --info pairs, since it expects the end of start-up on standard output and --info sends
        // its log to standard error.
        ProcessResult r = RunProcess(argv, dir.Path());
        files.clear();
        // Sorted names make the joined text independent of the order in which the file system
        // lists a folder. The recording is part of it too, so a run that altered its input would
        // show as a difference.
        for (const std::string& name : SortedNames(dir.Path()))
            files += name + ":" + ReadFile(dir / name) + "\n";
        return r;
    };
    for (const auto& [lower, mixed] : pairs) {
        SCOPED_TRACE(mixed.back());
        std::string lowerFiles, mixedFiles;
        const ProcessResult expected = run(lower, lowerFiles);
        const ProcessResult r = run(mixed, mixedFiles);
        // Without this, two runs that failed in the same way would count as equal. It ends the
        // whole test, so later pairs are not run once a reference run has failed.
        ASSERT_EQ(expected.exitCode, 0) << expected.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both texts, which hold
        // whole binary recordings and TIFF files.
        EXPECT_TRUE(mixedFiles == lowerFiles);
        // The report (--info) and the log, but for the line that echoes
        // the word as given.
        const auto withoutEcho = [](const std::string& out) {
            // Drops the lines that repeat the option as it was given, as in 'json' against 'JSON',
            // the one place where the runs may differ. Every other line is kept in its order.
            std::string kept;
            for (const std::string& line : Lines(out))
                if (line.find("Handler for option") == std::string::npos)
                    kept += line + "\n";
            return kept;
        };
        // Both sides go through the same filter, and so do both streams, because the echo is on
        // standard output in a conversion and on standard error with --info.
        EXPECT_EQ(withoutEcho(r.out), withoutEcho(expected.out));
        EXPECT_EQ(withoutEcho(r.err), withoutEcho(expected.err));
    }
}
