// Whole conversions: the real ksf2tiff run in a folder of generated
// recordings, its log lines, exit code and output files.
#include "ksfgen/KsfGenerator.h"
#include "platform/Platform.h"
#include "runtime/OrvixRuntimeLoader.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <csignal>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

// The ways a recording's frames reach their pages, which must all behave
// alike: small frames come from the reader's read-ahead; large plain frames
// are copied file to file from a map of the recording; large frames that
// are processed (here unpacked) are read on a thread of their own while the
// frame before them is converted.
struct FrameKind {
    const char* name;
    ksfgen::Region region;
    bool packed;
    uint32_t Bits() const { return packed ? 12 : 16; }
};
const FrameKind kSmallFrames{"small frames", {0, 31, 1, 0, 15, 1}, false}; // 32 x 16
const FrameKind kFrameKinds[] = {kSmallFrames,
                                 {"large plain frames", {0, 511, 1, 0, 511, 1}, false},
                                 {"large packed frames", {0, 767, 1, 0, 767, 1}, true}};

ksfgen::Settings Small(uint32_t frames, const FrameKind& kind = kSmallFrames)
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.region = kind.region;
    if (kind.packed) {
        s.bitDepth = 12;
        s.imageCompression = ksfgen::kCompressionBitpack12;
    }
    return s;
}

void Write(const fs::path& path, const ksfgen::Settings& settings)
{
    ksfgen::KsfGenerator(settings).WriteFile(path.string());
}

ProcessResult Convert(const TempDir& dir, std::vector<std::string> options)
{
    options.insert(options.begin(), ConverterPath().string());
    return RunProcess(options, dir.Path());
}

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

// The run's own lines, from the first "Processing" on: the start-up banner
// and the library report are another test's business.
std::vector<std::string> RunLines(const std::string& out)
{
    std::vector<std::string> lines;
    const size_t start = out.find("[I] Processing");
    const size_t end = out.find("\n\n\n");
    if (start == std::string::npos)
        return lines;
    size_t at = start;
    while (at < out.size() && (end == std::string::npos || at < end)) {
        const size_t next = out.find('\n', at);
        lines.push_back(out.substr(at, next - at));
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Frames numbered 5, 0, 7.
ksfgen::Settings NumberedFiveZeroSeven(const FrameKind& kind = kSmallFrames)
{
    ksfgen::Settings s = Small(3, kind);
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) { f.frameNr = i == 0 ? 5 : i == 1 ? 0 : 7; };
    return s;
}

} // namespace

TEST(Convert, SingleModeNamesFilesByFrameNumberAndSkipsFrameZero)
{
    for (const FrameKind& kind : kFrameKinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        Write(dir / "x.ksf", NumberedFiveZeroSeven(kind));
        const ProcessResult r = Convert(dir, {});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(RunLines(r.out), (std::vector<std::string>{
                                       "[I] Processing files in folder '.'",
                                       "[I] Processing './x.ksf'",
                                       "[I] Successfully created file './x_5.tiff' for stack index 0, frame number 5",
                                       "[I] Successfully created file './x_7.tiff' for stack index 2, frame number 7",
                                   }));
        EXPECT_EQ(r.err, "[E] Invalid frame number for stack index 1, skipping this frame\n");
        EXPECT_EQ(SortedNames(dir.Path()), (std::vector<std::string>{"x.ksf", "x_5.tiff", "x_7.tiff"}));
        const TiffFile page = ReadTiff(dir / "x_7.tiff");
        ASSERT_EQ(page.pages.size(), 1u);
        EXPECT_EQ(page.pages[0].Sample(3, 2), ksfgen::PixelValue(2, 3, 2, kind.Bits()));
        const ksfgen::Region& last = kind.region;
        EXPECT_EQ(page.pages[0].Sample(last.x2, last.y2), ksfgen::PixelValue(2, last.x2, last.y2, kind.Bits()));
    }
}

// Two stored frames with one frame number would give one file name: the
// later frame is refused, and the earlier frame's file stays its own, in
// every way frames reach their pages.
TEST(Convert, RepeatedFrameNumberNeverReplacesAnEarlierFramesFile)
{
    for (const FrameKind& kind : kFrameKinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        ksfgen::Settings s = Small(3, kind);
        s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& frame) {
            if (i == 1)
                frame.frameNr = 1;
        };
        Write(dir / "x.ksf", s);
        const ProcessResult r = Convert(dir, {});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(RunLines(r.out), (std::vector<std::string>{
                                       "[I] Processing files in folder '.'",
                                       "[I] Processing './x.ksf'",
                                       "[I] Successfully created file './x_1.tiff' for stack index 0, frame number 1",
                                       "[I] Successfully created file './x_3.tiff' for stack index 2, frame number 3",
                                   }));
        EXPECT_EQ(r.err, "[E] Stack index 1 repeats frame number 1 of stack index 0, skipping this frame: "
                         "'./x_1.tiff' is not replaced\n");
        EXPECT_EQ(SortedNames(dir.Path()), (std::vector<std::string>{"x.ksf", "x_1.tiff", "x_3.tiff"}));
        // Frame 0's pixels, not frame 1's.
        const TiffFile page = ReadTiff(dir / "x_1.tiff");
        ASSERT_EQ(page.pages.size(), 1u);
        EXPECT_EQ(page.pages[0].Sample(3, 2), ksfgen::PixelValue(0, 3, 2, kind.Bits()));
        EXPECT_NE(ksfgen::PixelValue(0, 3, 2, kind.Bits()), ksfgen::PixelValue(1, 3, 2, kind.Bits()));

        // Resumed over those outputs, the kept x_1.tiff is frame 0's: the
        // second frame numbered 1 is still missing, and the run says so.
        const ProcessResult resumed = Convert(dir, {"--skip-existing"});
        EXPECT_EQ(resumed.exitCode, 3);
        EXPECT_EQ(resumed.err, r.err);
    }
}

TEST(Convert, StackModeRenumbersThePagesAroundASkippedFrame)
{
    for (const FrameKind& kind : kFrameKinds) {
        for (const char* mode : {"stack", "big-stack"}) {
            SCOPED_TRACE(std::string(mode) + ", " + kind.name);
            TempDir dir;
            Write(dir / "x.ksf", NumberedFiveZeroSeven(kind));
            const ProcessResult r = Convert(dir, {std::string("--mode=") + mode});
            EXPECT_EQ(r.exitCode, 3);
            EXPECT_EQ(RunLines(r.out), (std::vector<std::string>{
                                           "[I] Processing files in folder '.'",
                                           "[I] Processing './x.ksf'",
                                           "[I] Successfully created file './x.tiff' with 3 frame(s)",
                                       }));
            EXPECT_EQ(r.err, "[E] Invalid frame number for stack index 1, skipping this frame\n");
            const TiffFile file = ReadTiff(dir / "x.tiff");
            EXPECT_EQ(file.bigTiff, std::string(mode) == "big-stack");
            ASSERT_EQ(file.pages.size(), 2u);
            EXPECT_EQ(file.pages[0].pageNumber, std::make_optional(std::make_pair(uint16_t(0), uint16_t(2))));
            EXPECT_EQ(file.pages[1].pageNumber, std::make_optional(std::make_pair(uint16_t(1), uint16_t(2))));
            EXPECT_EQ(file.pages[1].Sample(1, 1), ksfgen::PixelValue(2, 1, 1, kind.Bits()));
            const ksfgen::Region& last = kind.region;
            EXPECT_EQ(file.pages[0].Sample(last.x2, last.y2), ksfgen::PixelValue(0, last.x2, last.y2, kind.Bits()));
        }
    }
}

// A stack whose writing fails is removed and the next file is still
// converted, but the run does not report success for it.
TEST(Convert, FailedStackIsRemovedAndTheRunGoesOnButFails)
{
    TempDir dir;
    ksfgen::Settings broken = Small(3);
    broken.trajectories = true;
    broken.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
        if (i == 2) { // another trajectory capacity: its record cannot be encoded
            f.trajectories->maxTrajectories = 2;
            f.trajectories->trajectories.resize(2);
        }
    };
    Write(dir / "a.ksf", broken);
    Write(dir / "b.ksf", Small(2));
    const ProcessResult r = Convert(dir, {"--mode=stack"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(RunLines(r.out), (std::vector<std::string>{
                                   "[I] Processing files in folder '.'",
                                   "[I] Processing './a.ksf'",
                                   "[I] Removed output file './a.tiff'",
                                   "[I] Processing './b.ksf'",
                                   "[I] Successfully created file './b.tiff' with 2 frame(s)",
                               }));
    EXPECT_EQ(r.err, "[E] Frame's trajectory block of 120 bytes (capacity 2 trajectories of 8 points) differs from "
                     "the 228-byte block of the file's first frame\n"
                     "[E] Cannot write frame for stack index 2, frame number 3, skipping whole file\n");
    EXPECT_EQ(SortedNames(dir.Path()), (std::vector<std::string>{"a.ksf", "b.ksf", "b.tiff"}));
}

// A recording that cannot be read to its end fails, and a failed file ends
// the run before the next one: in stack mode without leaving its stack
// behind, in single mode keeping the pages of the frames read before.
TEST(Convert, AFileThatCannotBeReadEndsTheRun)
{
    struct Case {
        const char* what;
        void (*damage)(ksfgen::Settings&);
        std::string err;
        std::vector<std::string> singlePages; // what single mode writes
        bool stackBegun;                      // stack mode had opened its output
    } cases[] = {
        {"not a KSF file", [](ksfgen::Settings& s) { s.damage.badSignature = true; },
         "[E] Cannot open input file './a.ksf', skipping\n", {}, false},
        {"third frame cut short",
         [](ksfgen::Settings& s) {
             s.damage.truncateFrame = 2;
             s.damage.truncateOffset = 10;
         },
         "[E] Cannot read frame for stack index 2, skipping whole file\n", {"a_1.tiff", "a_2.tiff"}, true},
        {"more frames declared than stored", [](ksfgen::Settings& s) { s.damage.declaredFrameCount = 4; },
         "[E] Cannot read frame for stack index 3, skipping whole file\n", {"a_1.tiff", "a_2.tiff", "a_3.tiff"},
         true},
    };
    for (const Case& c : cases) {
        for (const FrameKind& kind : kFrameKinds) {
            for (const bool stack : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (stack ? ", stack mode, " : ", single mode, ") + kind.name);
                TempDir dir;
                ksfgen::Settings bad = Small(3, kind);
                c.damage(bad);
                Write(dir / "a.ksf", bad);
                Write(dir / "b.ksf", Small(1));
                const ProcessResult r = Convert(dir, {stack ? "--mode=stack" : "--mode=single"});
                EXPECT_EQ(r.exitCode, 3);
                EXPECT_EQ(r.err, c.err);
                EXPECT_EQ(LinesStartingWith(r.out, "[I] Processing './b.ksf'").size(), 0u);
                std::vector<std::string> files = {"a.ksf", "b.ksf"};
                if (!stack)
                    files.insert(files.end(), c.singlePages.begin(), c.singlePages.end());
                std::sort(files.begin(), files.end());
                EXPECT_EQ(SortedNames(dir.Path()), files);
                EXPECT_EQ(LinesStartingWith(r.out, "[I] Removed").size(), stack && c.stackBegun ? 1u : 0u) << r.out;
            }
        }
    }
}

// Files created out of name order (the directory lists them in an order of
// its own) are converted in name order; each has its own frame count, so a
// line names which file it is about.
TEST(Convert, FilesAreConvertedInNameOrder)
{
    TempDir dir;
    const std::string created = "cfadbe";
    for (const char name : created)
        Write(dir / (std::string(1, name) + ".ksf"), Small(uint32_t(name - 'a' + 1)));
    const ProcessResult r = Convert(dir, {"--mode=stack"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> expected = {"[I] Processing files in folder '.'"};
    for (char name = 'a'; name <= 'f'; ++name) {
        const std::string base = std::string("./") + name;
        expected.push_back("[I] Processing '" + base + ".ksf'");
        expected.push_back("[I] Successfully created file '" + base + ".tiff' with " + std::to_string(name - 'a' + 1) +
                           " frame(s)");
    }
    EXPECT_EQ(RunLines(r.out), expected);
}

// Recordings kept under long experiment folders: a path beyond 260
// characters (the limit of the Windows calls that take narrow paths) is
// listed, read, written through a temporary file beside each output and
// replaced on a second run, with the same bytes as under a short path.
TEST(Convert, FoldersWithPathsBeyondTwoHundredSixtyCharacters)
{
    TempDir dir;
    const std::string level(60, 'e');
    fs::path deep = "short";
    for (const char* tail : {"1", "2", "3", "4", "5"})
        deep /= level + tail;
    ASSERT_GT(deep.string().size(), 300u);
    fs::create_directories(dir / "short");
    fs::create_directories(dir.Path() / deep);
    const std::string longName(150, 'n');
    ksfgen::Settings recording = Small(2);
    recording.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) { f.frameNr = i == 0 ? 5 : 7; };
    for (const fs::path& folder : {fs::path("short"), deep})
        Write(dir.Path() / folder / (longName + ".ksf"), recording);

    for (const char* mode : {"--mode=stack", "--mode=single"}) {
        SCOPED_TRACE(mode);
        for (int run = 0; run < 2; ++run) { // the second run replaces every output
            const ProcessResult r = Convert(dir, {mode, "--dir=" + deep.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        ASSERT_EQ(Convert(dir, {mode, "--dir=short"}).exitCode, 0);
    }
    for (const std::string& output : {longName + ".tiff", longName + "_5.tiff", longName + "_7.tiff"}) {
        SCOPED_TRACE(output);
        const std::string expected = ReadFile(dir / "short" / output);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ReadFile(dir.Path() / deep / output), expected);
    }
    // (MinGW's directory_iterator lists some other folder for so long a path.)
    std::vector<std::string> left;
    ASSERT_TRUE(vela::platform::ListNames((dir.Path() / deep).string(), left));
    left.erase(std::remove_if(left.begin(), left.end(), [](const std::string& n) { return n == "." || n == ".."; }),
               left.end());
    EXPECT_EQ(left.size(), 4u) << "no temporary file is left: " << testing::PrintToString(left);
}

TEST(Convert, OnlyExactKsfNamesAreConverted)
{
    TempDir dir;
    Write(dir / "x.KSF", Small(1));
    Write(dir / "x.ksf.bak", Small(1));
    fs::create_directory(dir / "y.ksf");
    Write(dir / "z.ksf", Small(1));
    const ProcessResult r = Convert(dir, {"--mode=stack"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LinesStartingWith(r.out, "[I] Processing '"), std::vector<std::string>{"[I] Processing './z.ksf'"});
    EXPECT_EQ(SortedNames(dir.Path()), (std::vector<std::string>{"x.KSF", "x.ksf.bak", "y.ksf", "z.ksf", "z.tiff"}));
}

TEST(Convert, NothingToDo)
{
    TempDir dir;
    ProcessResult r = Convert(dir, {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(LinesStartingWith(r.out, "[I] No files"), std::vector<std::string>{"[I] No files match './*'"});

    Write(dir / "x.ksf", Small(1));
    r = Convert(dir, {"--mode=none"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(LinesStartingWith(r.out, "[W]"), std::vector<std::string>{"[W] No actions specified."});
    EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{"x.ksf"});
}

TEST(Convert, EmptyRecordingGivesAnEmptyStack)
{
    TempDir dir;
    Write(dir / "e.ksf", Small(0));
    Write(dir / "f.ksf", Small(1));
    const ProcessResult r = Convert(dir, {"--mode=stack"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LinesStartingWith(r.out, "[I] Successfully"),
              (std::vector<std::string>{"[I] Successfully created file './e.tiff' with 0 frame(s)",
                                        "[I] Successfully created file './f.tiff' with 1 frame(s)"}));
    EXPECT_TRUE(fs::exists(dir / "e.tiff"));
}

// --- Full processing of colour files ---------------------------------------------

namespace {

ksfgen::Settings Colour(uint8_t imageFormat, ksfgen::Region region = {0, 31, 1, 0, 15, 1})
{
    ksfgen::Settings s = Small(1);
    s.version = 9;
    s.region = region;
    s.bitDepth = 12;
    s.colorMask = 2; // Rggb
    s.imageFormat = imageFormat;
    return s;
}

} // namespace

TEST(Convert, FullProcessingDebayersColourFilesOnly)
{
    struct Case {
        const char* name;
        ksfgen::Settings settings;
        uint16_t samplesPerPixel;
        uint16_t bitsPerSample;
    };
    ksfgen::Settings mono = Small(1);
    mono.bitDepth = 12;
    const Case cases[] = {
        {"Bayer16", Colour(ksfgen::imageformat::Bayer16), 3, 16},
        {"Bayer8", [] { auto s = Colour(ksfgen::imageformat::Bayer8); s.bitDepth = 8; return s; }(), 3, 8},
        {"binned colour stays a mosaic", Colour(ksfgen::imageformat::Bayer16, {0, 31, 2, 0, 15, 2}), 1, 16},
        {"mono", mono, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Write(dir / "c.ksf", c.settings);
        const ProcessResult r = Convert(dir, {"--mode=stack", "--tiff-opt-full"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const TiffFile file = ReadTiff(dir / "c.tiff");
        ASSERT_EQ(file.pages.size(), 1u);
        EXPECT_EQ(file.pages[0].samplesPerPixel, c.samplesPerPixel);
        EXPECT_EQ(file.pages[0].bitsPerSample, c.bitsPerSample);
    }
}

TEST(Convert, FullProcessingRefusesColourFormatsItCannotDebayer)
{
    TempDir dir;
    Write(dir / "c.ksf", Colour(ksfgen::imageformat::Rgb24));
    const ProcessResult r = Convert(dir, {"--mode=stack", "--tiff-opt-full"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "[E] Color processing not supported for current image format\n");
    EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{"c.ksf"});
}

// Without the colour helper beside the converter, a colour file with full
// processing fails with advice; without the option it converts.
TEST(Convert, FullProcessingNeedsTheColourHelper)
{
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directory(bin);
    fs::copy_file(ConverterPath(), ProgramIn(bin, "ksf2tiff"));
    fs::copy_file(BinDir() / vela::OrvixRuntimeLoader::LibraryFileName(), bin / vela::OrvixRuntimeLoader::LibraryFileName());
    const fs::path data = dir / "data";
    fs::create_directory(data);
    Write(data / "c.ksf", Colour(ksfgen::imageformat::Bayer16));

    ProcessResult r = RunProcess({ProgramIn(bin, "ksf2tiff").string(), "--mode=stack", "--tiff-opt-full"}, data);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "[E] Color helper library not loaded to process color frame. Remove --tiff-opt-full option "
                     "to save it non-debayered.\n");
    r = RunProcess({ProgramIn(bin, "ksf2tiff").string(), "--mode=stack"}, data);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(data / "c.tiff"));
}

// --- Stopping -------------------------------------------------------------------

#ifndef _WIN32
// Held inside its first frame the converter is asked to stop; the stack it
// had begun is removed.
TEST(ConvertPosixOnly, StopLeavesNoHalfWrittenStack)
{
    HeldConverter run;
    run.WriteRecording("a.ksf", 3);
    ChildProcess& child = run.Start({"--mode=stack"});
    ASSERT_TRUE(run.WaitUntilHeld());
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitForOutput(">>> Processing abort requested"));
    run.Release();
    const ProcessResult r = child.Finish();
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, "[E] Processing aborted\n");
    EXPECT_EQ(LinesStartingWith(r.out, "[I] Removed"), std::vector<std::string>{"[I] Removed output file './a.tiff'"});
    EXPECT_FALSE(fs::exists(run.Work() / "a.tiff"));
}

// Its output piped into a program that has already ended (`ksf2tiff |
// head -1`): the log's lines go nowhere, but the conversion is not cut
// short in the middle of a stack.
TEST(ConvertPosixOnly, ClosedStandardOutputDoesNotEndTheRun)
{
    TempDir dir, reference;
    Write(dir / "a.ksf", Small(3));
    Write(reference / "a.ksf", Small(3));
    ASSERT_EQ(Convert(reference, {"--mode=stack"}).exitCode, 0);
    EXPECT_EQ(RunIntoClosedPipe({ConverterPath().string(), "--mode=stack"}, dir.Path()), 0);
    EXPECT_EQ(SortedNames(dir.Path()), (std::vector<std::string>{"a.ksf", "a.tiff"})); // and no temporary file
    EXPECT_TRUE(ReadFile(dir / "a.tiff") == ReadFile(reference / "a.tiff"));
}

// Anything named like a recording that is not a regular file (a FIFO nobody
// writes, a device) is refused at once, as an unreadable input: opening it
// for reading would wait for ever, out of reach of a stop request.
TEST(ConvertPosixOnly, InputsThatAreNotRegularFilesAreRefusedAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link to a FIFO",
         [](const fs::path& p) {
             ASSERT_EQ(mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
             fs::create_symlink(p.filename().string() + ".fifo", p);
         }},
        {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        // Data waiting in it changes nothing: a pipe is not a recording.
        {"FIFO holding a recording",
         [](const fs::path& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             const int fd = open(p.c_str(), O_RDWR | O_NONBLOCK); // no reader needed
             ASSERT_GE(fd, 0);
             const auto bytes = ksfgen::KsfGenerator(Small(1)).Build();
             ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); // fits the pipe's buffer
             // Left open for the test's lifetime, so that the data stays.
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir / "a.ksf");
        Write(dir / "b.ksf", Small(2));
        for (const char* mode : {"--mode=stack", "--mode=single"}) {
            ChildProcess child({ConverterPath().string(), mode}, dir.Path());
            ASSERT_TRUE(child.WaitForOutput("Exiting with error 3", 20)) << mode;
            const ProcessResult r = child.Finish();
            EXPECT_EQ(r.exitCode, 3);
            EXPECT_EQ(r.err, "[E] Cannot open input file './a.ksf', skipping\n");
            // The first failed input ends the run, as for any unreadable one.
            EXPECT_FALSE(fs::exists(dir / "a.tiff"));
            EXPECT_FALSE(fs::exists(dir / "b.tiff"));
        }
    }
}
#endif

// Plain frames' pixels take the way measured fastest on their file system
// (read ahead, copied by the kernel, written from a map, read through the
// writer's window), chosen by frame size: whichever ways this machine's
// folders choose, for frames around the sizes where the choice changes
// (512 KiB mapped, the writer's 4 MiB window) every page holds its frame's
// pixels, and the outputs are what a conversion writes, byte for byte
// (--verify as they are written, --check after). Recordings in /dev/shm
// converted into the working folder's file system meet the kernel's refusal
// to copy between two file systems.
TEST(Convert, PlainPixelsComeOutWholeWhicheverWayTheyGo)
{
    const std::pair<uint32_t, uint32_t> sizes[] = {{512, 511}, {512, 512}, {512, 513}, {1024, 2048}, {1024, 2049}};
    TempDir work;
    struct Place {
        std::string name;
        fs::path recordings;
        fs::path outputs;
    };
    std::vector<Place> places = {{"working folder", work / "in", work / "in"}};
    const fs::path shm = fs::path("/dev/shm") / ("ksf2tiff-convert-" + work.Path().filename().string());
    if (fs::is_directory("/dev/shm")) {
        places.push_back({"tmpfs", shm, shm});
        places.push_back({"tmpfs into the working folder", shm, work / "out"});
    }
    struct RemoveShm {
        fs::path path;
        ~RemoveShm() { fs::remove_all(path); }
    } removeShm{shm};

    for (const Place& place : places)
        for (const auto& [width, height] : sizes)
            for (const bool single : {false, true}) {
                SCOPED_TRACE(place.name + ", " + std::to_string(width) + " x " + std::to_string(height) +
                             (single ? ", single" : ", stack"));
                fs::remove_all(place.recordings);
                fs::remove_all(place.outputs);
                fs::create_directories(place.recordings);
                ksfgen::Settings settings = Small(3);
                settings.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
                const ksfgen::KsfGenerator recording(settings);
                recording.WriteFile((place.recordings / "x.ksf").string());
                std::vector<std::string> args = {single ? "--mode=single" : "--mode=stack"};
                if (place.outputs != place.recordings)
                    args.push_back("--output-dir=" + place.outputs.string());

                std::vector<std::string> convert = args;
                convert.push_back("--verify");
                const ProcessResult r = ConvertFolder(place.recordings, convert);
                ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
                std::vector<std::vector<uint8_t>> pages;
                if (single) {
                    for (int i = 1; i <= 3; ++i)
                        for (TiffPage& page : ReadTiff(place.outputs / ("x_" + std::to_string(i) + ".tiff")).pages)
                            pages.push_back(std::move(page.pixels));
                } else {
                    for (TiffPage& page : ReadTiff(place.outputs / "x.tiff").pages)
                        pages.push_back(std::move(page.pixels));
                }
                ASSERT_EQ(pages.size(), 3u);
                for (uint32_t i = 0; i < 3; ++i)
                    EXPECT_TRUE(pages[i] == recording.DefaultFrameData(i)) << "page " << i;

                std::vector<std::string> check = args;
                check.push_back("--check");
                const ProcessResult checked = ConvertFolder(place.recordings, check);
                EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
            }
}
