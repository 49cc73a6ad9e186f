// Proof before a recording is deleted: --verify reads each output back
// before it gets its name, --check compares a folder's outputs with what a
// conversion would write, --manifest records SHA-256 digests that
// `sha256sum -c` accepts, --sync flushes outputs to the disk. Damage is done
// to real files: a test-only hook changes the temporary file --verify is
// about to read, and --check meets outputs that are missing, cut, changed
// in one pixel or short of a page.
#include "app/Helper.h"
#include "app/OutputFile.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const ksfgen::Settings& settings)
{
    ksfgen::KsfGenerator(settings).WriteFile(path.string());
}

ksfgen::Settings Frames(uint32_t count, uint16_t width, uint16_t height)
{
    ksfgen::Settings s;
    s.frameCount = count;
    s.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
    return s;
}

void FlipByte(const fs::path& path, uint64_t offset)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(offset));
    char c = 0;
    f.read(&c, 1);
    c ^= 1;
    f.seekp(std::streamoff(offset));
    f.write(&c, 1);
}

// Where the first strip of page `page` starts in a TIFF file.
uint64_t StripOffset(const fs::path& path, uint16_t page)
{
    TIFF* tiff = TIFFOpen(path.string().c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (!tiff)
        return 0;
    TIFFSetDirectory(tiff, page);
    uint64_t* offsets = nullptr;
    TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets);
    const uint64_t offset = offsets ? offsets[0] : 0;
    TIFFClose(tiff);
    return offset;
}

class Verify : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BindDriver(); }
    static void TearDownTestSuite() { UnbindDriver(); }
    void TearDown() override { DamageVerifiedOutputsForTests(nullptr); }

    // The converter in-process over `dir`, as a user would call it.
    static ExitCode Run(const TempDir& dir, std::vector<std::string> options)
    {
        return static_cast<ExitCode>(ConvertInProcess(dir.Path(), std::move(options)));
    }
};

struct DamageCase {
    const char* name;
    std::vector<std::string> options;
    uint16_t width, height;
    const char* output;                                 // the file that must not be named
    std::function<uint64_t(uint64_t fileSize)> offset; // of the byte changed
};

// A changed byte in the written file is found by reading it back: in a page
// the kernel copied from the recording (large plain frames are never read
// into the process), in compressed strips, in a single page, in a frame
// table. The output keeps no name, the run ends with 3; the same run without
// the damage names every output.
TEST_F(Verify, AChangedByteOfTheWrittenFileFailsTheOutput)
{
    const std::vector<DamageCase> cases = {
        {"stack, pages copied by the kernel", {"--mode=stack"}, 512, 512, "x.tiff",
         [](uint64_t size) { return size / 2; }},
        {"deflate stack", {"--mode=stack", "--tiff-compression=deflate"}, 64, 48, "x.tiff",
         [](uint64_t) { return 8 + 40; }},
        {"single page", {"--mode=single"}, 64, 48, "x_1.tiff", [](uint64_t) { return 8 + 1000; }},
        {"frame table", {"--mode=none", "--csv-frames"}, 64, 48, "x.frames.csv", [](uint64_t size) { return size - 3; }},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Write(dir / "x.ksf", Frames(3, c.width, c.height));
        std::vector<std::string> options = c.options;
        options.push_back("--verify");

        ASSERT_EQ(Run(dir, options), ExitCode::Success);
        EXPECT_TRUE(fs::exists(dir / c.output));
        const std::string good = ReadFile(dir / c.output);
        fs::remove(dir / c.output);

        std::vector<std::string> damaged;
        DamageVerifiedOutputsForTests([&](const std::string& temp) {
            if (temp.find(c.output) == std::string::npos)
                return;
            damaged.push_back(temp);
            FlipByte(temp, c.offset(fs::file_size(temp)));
        });
        LogCapture log;
        EXPECT_EQ(Run(dir, options), ExitCode::ProcessingFailure);
        DamageVerifiedOutputsForTests(nullptr);
        EXPECT_EQ(damaged.size(), 1u);
        EXPECT_FALSE(fs::exists(dir / c.output)) << "a damaged output keeps no name";
        const auto lines = log.Messages(Log::Level::Error);
        const bool said = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("Output file '" + InFolder(dir.Path(), c.output) + "' does not read back as written") == 0;
        });
        EXPECT_TRUE(said) << ::testing::PrintToString(lines);

        // Unchanged, it is what a run without --verify writes.
        fs::remove(dir / c.output);
        std::vector<std::string> plain = c.options;
        ASSERT_EQ(Run(dir, plain), ExitCode::Success);
        EXPECT_EQ(ReadFile(dir / c.output), good);
    }
}

ProcessResult Convert(const fs::path& folder, std::vector<std::string> options)
{
    options.insert(options.begin(), ConverterPath().string());
    return RunProcess(options, folder);
}

// The lines --check prints for the recordings, in order.
std::vector<std::string> CheckLines(const ProcessResult& r)
{
    std::vector<std::string> found;
    for (const std::string& line : Lines(r.out + r.err))
        if (line.find("] Complete: ") != std::string::npos || line.find("] Not complete: ") != std::string::npos)
            found.push_back(line);
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('\'')) < b.substr(b.find('\''));
    });
    return found;
}

// Five recordings converted to stacks, then: one stack removed, one cut
// short, one changed in a single pixel, one short of its last page. Each is
// named with what is wrong; the complete one passes; exit 3.
TEST(Check, NamesWhatIsMissingCutChangedOrShort)
{
    TempDir dir;
    for (const char* name : {"a", "b", "c", "d", "e"})
        Write(dir / (std::string(name) + ".ksf"), Frames(3, 64, 48));
    ASSERT_EQ(Convert(dir.Path(), {"--mode=stack", "--csv-frames"}).exitCode, 0);
    ProcessResult r = Convert(dir.Path(), {"--mode=stack", "--csv-frames", "--check"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(CheckLines(r).size(), 5u);

    fs::remove(dir / "b.tiff");
    fs::resize_file(dir / "c.tiff", fs::file_size(dir / "c.tiff") / 2);
    // Pixel (3, 2) of the first page: its low byte, one bit.
    FlipByte(dir / "d.tiff", StripOffset(dir / "d.tiff", 0) + (2 * 64 + 3) * 2);
    const uint32_t value = ksfgen::PixelValue(0, 3, 2, 16);
    {
        // e.tiff as a conversion of its first two frames only.
        TempDir shorter;
        Write(shorter / "e.ksf", Frames(2, 64, 48));
        ASSERT_EQ(Convert(shorter.Path(), {"--mode=stack"}).exitCode, 0);
        // Removed first: MinGW's copy_file refuses to overwrite, whatever the options.
        fs::remove(dir / "e.tiff");
        fs::copy_file(shorter / "e.tiff", dir / "e.tiff");
    }

    r = Convert(dir.Path(), {"--mode=stack", "--csv-frames", "--check"});
    EXPECT_EQ(r.exitCode, 3);
    const std::vector<std::string> lines = CheckLines(r);
    ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
    EXPECT_EQ(lines[0], "[I] Complete: './a.ksf', 2 output(s) equal what a conversion writes");
    EXPECT_EQ(lines[1], "[E] Not complete: './b.ksf': './b.tiff' is missing");
    // Cut in its second half: the pages there and their directories are lost.
    EXPECT_EQ(lines[2], "[E] Not complete: './c.ksf': './c.tiff' has 1 page(s), expected more");
    EXPECT_EQ(lines[3], "[E] Not complete: './d.ksf': './d.tiff' page 1 differs at pixel (3, 2): " +
                            std::to_string(value ^ 1) + ", expected " + std::to_string(value));
    EXPECT_EQ(lines[4], "[E] Not complete: './e.ksf': './e.tiff' has 2 page(s), expected more");
    EXPECT_TRUE(Convert(dir.Path(), {"--mode=stack", "--check"}).err.find("'./a.tiff'") == std::string::npos);
}

#ifndef _WIN32
// What stands instead of an output is said as it is: a folder or a link at
// its name is no output, a recording that cannot be read to its end is why
// its stack and tables are not there, and a check whose options refuse the
// recording (a classic stack of 70000 frames) says the refusal.
TEST(Check, SaysWhyAnOutputIsNotThere)
{
    TempDir dir;
    ksfgen::Settings cut = Frames(3, 16, 8);
    cut.damage.truncateFrame = 2;
    cut.damage.truncateOffset = 10;
    Write(dir / "c.ksf", cut);
    Write(dir / "d.ksf", Frames(2, 16, 8));
    Write(dir / "e.ksf", Frames(2, 16, 8));
    const std::vector<std::string> options = {"--mode=stack", "--csv-frames", "--keep-going"};
    ASSERT_EQ(Convert(dir.Path(), options).exitCode, 3);
    fs::remove(dir / "d.tiff");
    fs::create_directory(dir / "d.tiff");
    fs::remove(dir / "e.frames.csv");
    fs::create_symlink(dir / "e.ksf", dir / "e.frames.csv");
    std::vector<std::string> check = options;
    check.push_back("--check");
    ProcessResult r = Convert(dir.Path(), check);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(CheckLines(r),
              (std::vector<std::string>{
                  "[E] Not complete: './c.ksf': the recording cannot be read whole (stack index 2 of 3), so no "
                  "conversion writes './c.tiff', './c.frames.csv'",
                  "[E] Not complete: './d.ksf': './d.tiff' is a folder, not an output",
                  "[E] Not complete: './e.ksf': './e.frames.csv' is not a regular file (a link or a device), not an "
                  "output"}))
        << r.out << r.err;

    TempDir big;
    Write(big / "b.ksf", Frames(70000, 2, 1));
    ASSERT_EQ(Convert(big.Path(), {"--mode=big-stack"}).exitCode, 0);
    r = Convert(big.Path(), {"--mode=stack", "--check"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(CheckLines(r), std::vector<std::string>{"[E] Not complete: './b.ksf': './b.tiff' cannot be composed "
                                                      "again: TIFF format is unable to store more than 65536 pages, "
                                                      "use --mode=big-stack instead"})
        << r.out << r.err;
}
#endif

// Single files, particle tables and compressed pages are checked the same
// way: a changed particle table is named by its first differing byte.
TEST(Check, SingleFilesParticlesAndCompressedPages)
{
    TempDir dir;
    ksfgen::Settings s = Frames(3, 64, 48);
    s.trajectories = true;
    ksfgen::MdBufferWriter::Description md;
    md.rois = ksfgen::RoisAcross(s.region, 2);
    ksfgen::UseEmbeddedMetadataWithRamp(s, md);
    ksfgen::NumberTrajectoriesLikeRois(s, md.rois);
    Write(dir / "m.ksf", s);
    const std::vector<std::string> options = {"--mode=single", "--csv-particles", "--tiff-compression=zstd"};
    std::vector<std::string> check = options;
    check.push_back("--check");
    ASSERT_EQ(Convert(dir.Path(), options).exitCode, 0);
    ProcessResult r = Convert(dir.Path(), check);
    EXPECT_EQ(CheckLines(r), std::vector<std::string>{"[I] Complete: './m.ksf', 6 output(s) equal what a conversion writes"})
        << r.out << r.err;

    std::string table = ReadFile(dir / "m_2.particles.csv");
    const size_t at = table.find('\n') + 1; // the first line after the header
    table[at] = table[at] == '9' ? '8' : '9';
    std::ofstream(dir / "m_2.particles.csv", std::ios::binary | std::ios::trunc) << table;
    r = Convert(dir.Path(), check);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(CheckLines(r), std::vector<std::string>{"[E] Not complete: './m.ksf': './m_2.particles.csv' differs at byte " +
                                                      std::to_string(at) + " (line 2)"});
}

#ifndef _WIN32
// The manifest holds every recording converted and every output, as
// `sha256sum -c` reads them: recordings hashed while they were read,
// padding and bytes after the last frame included; kept outputs and entries
// of other files stay. --check then names a changed output as changed since
// it was written.
TEST(Manifest, SumsAcceptedBySha256sumAndUsedByCheck)
{
    TempDir dir;
    Write(dir / "a.ksf", Frames(3, 64, 48));
    ksfgen::Settings aligned = Frames(2, 600, 500); // frames read on a thread of their own
    aligned.flags = ksfgen::kFlagAlignment;
    aligned.alignment = 4096;
    Write(dir / "b.ksf", aligned);
    std::ofstream(dir / "b.ksf", std::ios::binary | std::ios::app) << "bytes after the last frame";
    std::ofstream(dir / "ksf2tiff.sha256", std::ios::binary)
        << "0000000000000000000000000000000000000000000000000000000000000000  other.txt\n";

    ProcessResult r = Convert(dir.Path(), {"--mode=stack", "--csv-frames", "--manifest"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string manifest = ReadFile(dir / "ksf2tiff.sha256");
    std::vector<std::string> names;
    for (const std::string& line : Lines(manifest))
        names.push_back(line.substr(66));
    EXPECT_EQ(names, (std::vector<std::string>{"a.frames.csv", "a.ksf", "a.tiff", "b.frames.csv", "b.ksf", "b.tiff",
                                               "other.txt"}));
    std::ofstream(dir / "other.txt", std::ios::binary) << "";
    // sha256sum checks every line; other.txt's is no digest of it.
    r = RunProcess({"/bin/sh", "-c", "grep -v other.txt ksf2tiff.sha256 | sha256sum -c -"}, dir.Path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    // Kept outputs keep their entries.
    fs::remove(dir / "ksf2tiff.sha256");
    r = Convert(dir.Path(), {"--mode=stack", "--csv-frames", "--manifest", "--skip-existing"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Lines(ReadFile(dir / "ksf2tiff.sha256")).size(), 6u);
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", "sha256sum -c ksf2tiff.sha256"}, dir.Path()).exitCode, 0);

    FlipByte(dir / "a.tiff", StripOffset(dir / "a.tiff", 1) + 10);
    r = Convert(dir.Path(), {"--mode=stack", "--csv-frames", "--check"});
    EXPECT_EQ(r.exitCode, 3);
    const auto lines = CheckLines(r);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("'./a.tiff' page 2 differs at pixel (5, 0)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(changed since it was written: its SHA-256 differs from ksf2tiff.sha256)"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "[I] Complete: './b.ksf', 2 output(s) equal what a conversion writes");
}
// With --output-dir the manifest lies with the outputs, which it names
// relative to itself, and names the recordings of the other folder by their
// absolute paths; --check finds both there.
TEST(Manifest, LiesWithTheOutputsOfAnOutputFolder)
{
    TempDir dir;
    fs::create_directory(dir / "in");
    Write(dir / "in" / "a.ksf", Frames(2, 64, 48));
    const std::string out = (dir / "out").string();
    ProcessResult r = Convert(dir / "in", {"--mode=stack", "--manifest", "--output-dir=" + out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(SortedNames(dir / "in"), std::vector<std::string>{"a.ksf"});
    const std::vector<std::string> lines = Lines(ReadFile(dir / "out" / "ksf2tiff.sha256"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(66), fs::absolute(dir / "in" / "a.ksf").lexically_normal().string());
    EXPECT_EQ(lines[1].substr(66), "a.tiff");
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", "sha256sum -c ksf2tiff.sha256"}, dir / "out").exitCode, 0);
    r = Convert(dir / "in", {"--mode=stack", "--check", "--output-dir=" + out});
    EXPECT_EQ(CheckLines(r), std::vector<std::string>{"[I] Complete: './a.ksf', 1 output(s) equal what a conversion writes"})
        << r.out << r.err;
}

// Every option together, on debayered colour pages, compressed, in each
// mode: the run verifies and passes, sha256sum accepts its manifest, and
// --check with the same options finds the folder complete.
TEST(Check, DebayeredCompressedPagesWithEveryOptionTogether)
{
    for (const char* mode : {"--mode=single", "--mode=stack", "--mode=big-stack"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        ksfgen::Settings s = Frames(3, 64, 48);
        s.imageFormat = ksfgen::imageformat::Bayer16;
        s.colorMask = 2;
        s.bitDepth = 12;
        s.colorWbScaleRed = 1.5f;
        Write(dir / "c.ksf", s);
        const std::vector<std::string> options = {mode, "--tiff-opt-full", "--tiff-compression=deflate",
                                                  "--csv-frames"};
        std::vector<std::string> convert = options;
        convert.insert(convert.end(), {"--verify", "--manifest", "--sync"});
        ProcessResult r = Convert(dir.Path(), convert);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(RunProcess({"/bin/sh", "-c", "sha256sum -c ksf2tiff.sha256"}, dir.Path()).exitCode, 0);
        std::vector<std::string> check = options;
        check.push_back("--check");
        r = Convert(dir.Path(), check);
        const std::string outputs = std::string(mode) == "--mode=single" ? "4" : "2";
        EXPECT_EQ(CheckLines(r), std::vector<std::string>{"[I] Complete: './c.ksf', " + outputs +
                                                          " output(s) equal what a conversion writes"})
            << r.out << r.err;
        // The same pages without debayering are other pages.
        r = Convert(dir.Path(), {mode, "--tiff-compression=deflate", "--csv-frames", "--check"});
        EXPECT_EQ(r.exitCode, 3);
    }
}
#endif

// --sync changes nothing in what is written, in every mode.
TEST(Sync, OutputsAreThoseWrittenWithout)
{
    for (const char* mode : {"--mode=single", "--mode=stack", "--mode=big-stack"}) {
        TempDir plain, synced;
        Write(plain / "x.ksf", Frames(2, 64, 48));
        Write(synced / "x.ksf", Frames(2, 64, 48));
        ASSERT_EQ(Convert(plain.Path(), {mode, "--csv-frames"}).exitCode, 0);
        ASSERT_EQ(Convert(synced.Path(), {mode, "--csv-frames", "--sync"}).exitCode, 0);
        const auto names = SortedNames(plain.Path());
        EXPECT_EQ(SortedNames(synced.Path()), names) << mode;
        for (const std::string& name : names)
            EXPECT_EQ(ReadFile(synced / name), ReadFile(plain / name)) << mode << " " << name;
    }
}

} // namespace
