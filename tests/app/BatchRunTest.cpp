// Runs the way labs batch them: outputs in a folder of their own
// (--output-dir), past damaged recordings (--keep-going), and recordings
// longer than a classic TIFF's pages. The real ksf2tiff on generated
// recordings in temporary folders.
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#ifndef _WIN32
#include "support/Unprivileged.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

using namespace vela::test;
using ksfgen::MdBufferWriter;
namespace fs = std::filesystem;

namespace {

// 32 x 16 frames of one ROI with particle moments and three tracked
// particles each, so that every kind of output (pages, particle CSVs, the
// frame table) is written.
ksfgen::Settings Recording(uint32_t frames)
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.region = {0, 31, 1, 0, 15, 1};
    s.trajectories = true;
    MdBufferWriter::Roi roi;
    roi.region = {0, 31, 1, 0, 15, 1};
    roi.extMd = {{OX_MD_EXT_TAG_PARTICLE_M0, 10}, {OX_MD_EXT_TAG_PARTICLE_M2, 3u << 19}};
    MdBufferWriter::Description d;
    d.rois = {roi};
    ksfgen::UseEmbeddedMetadataWithRamp(s, d);
    ksfgen::NumberTrajectoriesLikeRois(s, d.rois);
    return s;
}

void Write(const fs::path& path, const ksfgen::Settings& settings)
{
    ksfgen::KsfGenerator(settings).WriteFile(path.string());
}

ProcessResult Convert(const fs::path& dir, std::vector<std::string> options)
{
    options.insert(options.begin(), ConverterPath().string());
    return RunProcess(options, dir);
}

// Every regular file under `folder` (names relative to it) with its bytes.
std::map<std::string, std::string> FilesIn(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] = ReadFile(entry.path());
    return files;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// Every mode writes into the output folder exactly the files, byte for byte,
// that it writes next to the recordings without the option; the recordings'
// folder gets nothing.
TEST(OutputDir, EveryModeWritesTheSameFilesAsNextToTheRecordings)
{
    const std::vector<std::string> modes = {"single", "stack", "big-stack", "none"};
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        TempDir beside, apart;
        for (const fs::path& dir : {beside.Path(), apart.Path() / "in"}) {
            fs::create_directories(dir);
            Write(dir / "a.ksf", Recording(3));
            Write(dir / "b.ksf", Recording(2));
        }
        const std::vector<std::string> options = {"--mode=" + mode, "--csv-particles", "--csv-frames"};
        const ProcessResult next = Convert(beside.Path(), options);
        ASSERT_EQ(next.exitCode, 0) << next.out << next.err;

        std::vector<std::string> elsewhere = options;
        elsewhere.insert(elsewhere.end(), {"--dir=in", "--output-dir=out"});
        const ProcessResult r = Convert(apart.Path(), elsewhere);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "[I] Created output folder 'out'\n")) << r.out;

        std::map<std::string, std::string> expected = FilesIn(beside.Path());
        expected.erase("a.ksf");
        expected.erase("b.ksf");
        // Frame tables and particle CSVs at least.
        EXPECT_GE(expected.size(), 7u);
        EXPECT_EQ(FilesIn(apart.Path() / "out"), expected);
        EXPECT_EQ(SortedNames(apart.Path() / "in"), (std::vector<std::string>{"a.ksf", "b.ksf"}));
        // The log names the outputs where they are.
        if (mode == "stack") {
            EXPECT_TRUE(Contains(r.out, "[I] Successfully created file 'out/a.tiff' with 3 frame(s)\n")) << r.out;
        }
    }
}

// Parents are created too; a place that cannot hold the outputs ends the run
// before any recording is read.
TEST(OutputDir, AFolderThatCannotBeWrittenEndsTheRunFirst)
{
    TempDir dir;
    fs::create_directory(dir / "in");
    Write(dir / "in" / "a.ksf", Recording(1));
    std::ofstream(dir / "file") << "not a folder";

    const ProcessResult deep = Convert(dir.Path(), {"--dir=in", "--output-dir=x/y/z"});
    EXPECT_EQ(deep.exitCode, 0) << deep.out << deep.err;
    EXPECT_TRUE(fs::exists(dir / "x" / "y" / "z" / "a_1.tiff"));

    struct Case {
        std::string outputDir;
        std::string err;
    };
    std::vector<Case> cases = {
        {"file", "[E] Cannot create output folder 'file': Not a directory\n"},
        {"file/sub", "[E] Cannot create output folder 'file/sub': Not a directory\n"},
    };
#ifndef _WIN32
    // Root writes anywhere: the converter runs as a user without privileges.
    GiveToUnprivilegedUser(dir.Path());
    fs::create_directory(dir / "closed");
    fs::permissions(dir / "closed", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    cases.push_back({"closed", "[E] Cannot write to output folder 'closed': Permission denied\n"});
    cases.push_back({"closed/new", "[E] Cannot create output folder 'closed/new': Permission denied\n"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputDir);
#ifdef _WIN32
        const std::vector<std::string> argv{ConverterPath().string(), "--dir=in", "--output-dir=" + c.outputDir};
#else
        const std::vector<std::string> argv =
            AsUnprivilegedUser({UnprivilegedConverterPath().string(), "--dir=in", "--output-dir=" + c.outputDir});
#endif
        const ProcessResult r = RunProcess(argv, dir.Path());
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Contains(r.out, "Processing")) << r.out;
    }
#ifndef _WIN32
    EXPECT_EQ(SortedNames(dir / "closed"), std::vector<std::string>{});
#endif
}

#ifndef _WIN32
// Recordings on a folder the user may only read (a read-only share or an
// archive) convert into a folder of their own; next to themselves they
// cannot.
TEST(OutputDirPosixOnly, ARecordingOnAReadOnlyFolderConverts)
{
    TempDir dir;
    GiveToUnprivilegedUser(dir.Path());
    fs::create_directory(dir / "share");
    Write(dir / "share" / "a.ksf", Recording(2));
    fs::permissions(dir / "share", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    fs::permissions(dir / "share" / "a.ksf", fs::perms::owner_write | fs::perms::group_write |
                                                 fs::perms::others_write, fs::perm_options::remove);
    const auto run = [&](const std::vector<std::string>& options) {
        std::vector<std::string> argv{UnprivilegedConverterPath().string(), "--dir=share", "--mode=stack"};
        argv.insert(argv.end(), options.begin(), options.end());
        return RunProcess(AsUnprivilegedUser(argv), dir.Path());
    };
    const ProcessResult beside = run({});
    EXPECT_EQ(beside.exitCode, 3) << beside.out << beside.err;

    const ProcessResult r = run({"--output-dir=scratch", "--csv-frames"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(SortedNames(dir / "scratch"), (std::vector<std::string>{"a.frames.csv", "a.tiff"}));
    EXPECT_EQ(SortedNames(dir / "share"), std::vector<std::string>{"a.ksf"});
    EXPECT_EQ(ReadTiff(dir / "scratch" / "a.tiff").pages.size(), 2u);
    fs::permissions(dir / "share", fs::perms::owner_write, fs::perm_options::add);
}

// --skip-existing keeps what is in the output folder, and leftovers of dead
// runs are cleared there; the recordings' own folder is not looked at.
TEST(OutputDirPosixOnly, SkipExistingAndLeftoversFollowTheOutputFolder)
{
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    Write(dir / "in" / "a.ksf", Recording(1));
    Write(dir / "in" / "b.ksf", Recording(1));
    const std::string leftover =
        ".b.tiff.ksf2tiff-" + HostTag() + "-" + std::to_string(DeadProcessId()) + "-12345.part";
    for (const char* folder : {"in", "out"})
        std::ofstream(dir / folder / leftover) << "half a stack";
    std::ofstream(dir / "in" / "a.tiff") << "beside, not looked at";
    std::ofstream(dir / "out" / "a.tiff") << "kept";

    const ProcessResult r = Convert(dir.Path(), {"--dir=in", "--output-dir=out", "--mode=stack", "--skip-existing"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "[I] Removed leftover file 'out/" + leftover + "' of an interrupted run\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "[I] Output file 'out/a.tiff' already exists, keeping it\n")) << r.out;
    EXPECT_EQ(ReadFile(dir / "out" / "a.tiff"), "kept");
    EXPECT_EQ(ReadTiff(dir / "out" / "b.tiff").pages.size(), 1u);
    EXPECT_EQ(SortedNames(dir / "out"), (std::vector<std::string>{"a.tiff", "b.tiff"}));
    EXPECT_EQ(SortedNames(dir / "in"), (std::vector<std::string>{leftover, "a.ksf", "a.tiff", "b.ksf"}));
}
#endif

// Five recordings, the second damaged: by default the run ends there; with
// --keep-going the other four convert. The summary line comes with the
// option, whatever its value.
TEST(KeepGoing, ADamagedRecordingEndsTheRunOnlyWithoutTheOption)
{
    struct Case {
        std::vector<std::string> options;
        bool damaged;
        int exitCode;
        std::vector<std::string> converted;
        std::string summary; // empty: no summary line
    } cases[] = {
        {{}, true, 3, {"a"}, ""},
        {{"--keep-going"}, true, 3, {"a", "c", "d", "e"},
         "[E] Summary: 4 of 5 file(s) converted, 1 failed: './b.ksf'\n"},
        {{"--keep-going=no"}, true, 3, {"a"},
         "[E] Summary: 1 of 5 file(s) converted, 1 failed: './b.ksf', 3 not attempted\n"},
        {{"--keep-going"}, false, 0, {"a", "b", "c", "d", "e"}, "[I] Summary: 5 of 5 file(s) converted\n"},
        {{}, false, 0, {"a", "b", "c", "d", "e"}, ""},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"--mode=single", "--mode=stack"}) {
            SCOPED_TRACE(std::string(mode) + (c.options.empty() ? "" : " " + c.options[0]) +
                         (c.damaged ? ", b damaged" : ""));
            TempDir dir;
            for (const std::string name : {"a", "b", "c", "d", "e"}) {
                ksfgen::Settings s = Recording(2);
                if (c.damaged && name == "b") {
                    s.damage.truncateFrame = 1;
                    s.damage.truncateOffset = 10;
                }
                Write(dir / (name + ".ksf"), s);
            }
            std::vector<std::string> options = c.options;
            options.push_back(mode);
            const ProcessResult r = Convert(dir.Path(), options);
            EXPECT_EQ(r.exitCode, c.exitCode);
            std::vector<std::string> converted;
            for (const std::string name : {"a", "b", "c", "d", "e"}) {
                const bool written = std::string(mode) == "--mode=stack"
                                         ? fs::exists(dir / (name + ".tiff"))
                                         : fs::exists(dir / (name + "_2.tiff"));
                if (written)
                    converted.push_back(name);
            }
            EXPECT_EQ(converted, c.converted);
            const std::string& log = c.exitCode == 0 ? r.out : r.err;
            if (c.summary.empty()) {
                EXPECT_FALSE(Contains(r.out + r.err, "Summary")) << r.out << r.err;
            } else {
                EXPECT_TRUE(Contains(log, c.summary)) << r.out << r.err;
            }
        }
    }
}

// A recording beyond 65535 frames becomes a big stack of every frame, without
// PageNumber (its 16-bit pair cannot count them); a classic stack refuses it
// and names the mode that takes it.
TEST(LongRecording, SeventyThousandFramesBecomeABigStack)
{
    constexpr uint32_t kFrames = 70000;
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = kFrames;
    s.region = {0, 3, 1, 0, 3, 1}; // 4 x 4
    // One frame numbered 0 is left out: the pages are not renumbered then.
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
        if (i == 5)
            f.frameNr = 0;
    };
    Write(dir / "long.ksf", s);

    const ProcessResult classic = Convert(dir.Path(), {"--mode=stack"});
    EXPECT_EQ(classic.exitCode, 3);
    EXPECT_TRUE(Contains(classic.err, "[E] TIFF format is unable to store more than 65536 pages, use "
                                      "--mode=big-stack instead\n"))
        << classic.err;
    EXPECT_FALSE(fs::exists(dir / "long.tiff"));

    const ProcessResult r = Convert(dir.Path(), {"--mode=big-stack"});
    EXPECT_EQ(r.exitCode, 3); // the frame numbered 0
    EXPECT_EQ(r.err, "[E] Invalid frame number for stack index 5, skipping this frame\n");
    EXPECT_TRUE(Contains(r.out, "[I] Successfully created file './long.tiff' with 70000 frame(s)\n"));
    const TiffFile tiff = ReadTiff(dir / "long.tiff");
    EXPECT_TRUE(tiff.bigTiff);
    ASSERT_EQ(tiff.pages.size(), kFrames - 1);
    const auto numbered = std::count_if(tiff.pages.begin(), tiff.pages.end(),
                                        [](const TiffPage& p) { return p.pageNumber.has_value(); });
    EXPECT_EQ(numbered, 0);
    // The last page holds the last frame's pixels: the recording's last
    // 32 bytes.
    const std::string recording = ReadFile(dir / "long.ksf");
    const std::vector<uint8_t>& last = tiff.pages.back().pixels;
    EXPECT_EQ(std::string(last.begin(), last.end()), recording.substr(recording.size() - 32));
    EXPECT_TRUE(Contains(tiff.pages.back().description.value_or(""), "70000"));
}

// --version names the converter's version and the versions the two libraries
// reported at start-up, and converts nothing.
TEST(Version, NamesTheConverterAndBothLibraries)
{
    TempDir dir;
    Write(dir / "a.ksf", Recording(1));
    const ProcessResult r = Convert(dir.Path(), {"--version"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // From the start-up lines: the driver's "Found" line and "ORVIX version
    // x.y.z", then the colour helper's "Found" line and "Version x.y.z".
    const auto after = [&](size_t from, const std::string& start) {
        const size_t at = r.out.find(start, from);
        if (at == std::string::npos)
            return std::make_pair(std::string(), at);
        const size_t begin = at + start.size();
        return std::make_pair(r.out.substr(begin, r.out.find('\n', begin) - begin), begin);
    };
    const auto driverFile = after(0, "[I] Found ");
    const auto driver = after(driverFile.second, "[I] ORVIX version ");
    const auto colorFile = after(driver.second, "[I] Found ");
    const auto color = after(colorFile.second, "[I] Version ");
    ASSERT_FALSE(driver.first.empty() || color.first.empty()) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("[I] ksf2tiff ") + KSF2TIFF_VERSION + ", " + driverFile.first + " " +
                                    driver.first + ", " + colorFile.first + " " + color.first + "\n"))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "Processing"));
    EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{"a.ksf"});
}
