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
#include "support/InProcessConversion.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// `s` with trajectories in two ROIs side by side, in frames of the driver's
// embedded metadata: a recording with particle tables.
ksfgen::Settings WithParticles(ksfgen::Settings s)
{
    s.trajectories = true;
    ksfgen::MdBufferWriter::Description md;
    md.rois = ksfgen::RoisAcross(s.region, 2);
    ksfgen::UseEmbeddedMetadataWithRamp(s, md);
    ksfgen::NumberTrajectoriesLikeRois(s, md.rois);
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

class Verify : public InProcessConversion {};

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
    Write(dir / "m.ksf", WithParticles(Frames(3, 64, 48)));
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
    // Named as changed first, from its digest; the page then says where.
    EXPECT_EQ(lines[0].find("[E] Not complete: './a.ksf': './a.tiff' differs from its SHA-256 in ksf2tiff.sha256 "
                            "(changed since it was written); './a.tiff' page 2 differs at pixel (5, 0)"),
              0u)
        << lines[0];
    EXPECT_EQ(lines[0].find("(as written:"), std::string::npos) << lines[0];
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

// A changed copy of `text`: the first hexadecimal digit of the line that
// ends in "  <name>" replaced by another.
std::string WithDigitChanged(std::string text, const std::string& name)
{
    const size_t end = text.find("  " + name + "\n");
    EXPECT_NE(end, std::string::npos) << name;
    const size_t at = text.rfind('\n', end);
    const size_t digit = at == std::string::npos ? 0 : at + 1;
    text[digit] = text[digit] == '0' ? '1' : '0';
    return text;
}

void Overwrite(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// --check with the options ConvertedWithManifest converts with.
std::vector<std::string> CheckOfManifestFolder()
{
    return {"--mode=stack", "--csv-frames", "--csv-particles", "--check"};
}

// a.ksf, a recording with particle tables, padded blocks (the padding bytes
// 0xA5) and bytes after its last frame, made in `dir` and converted there to
// a stack and both tables with a manifest. The offsets of its frames.
std::vector<uint64_t> ConvertedWithManifest(const fs::path& dir)
{
    ksfgen::Settings s = WithParticles(Frames(3, 64, 48));
    s.flags |= ksfgen::kFlagAlignment;
    s.alignment = 4096;
    s.paddingByte = 0xA5;
    std::vector<uint64_t> frames;
    ksfgen::KsfGenerator(s).WriteFile((dir / "a.ksf").string(), &frames);
    std::ofstream(dir / "a.ksf", std::ios::binary | std::ios::app) << "bytes after the last frame";
    EXPECT_EQ(Convert(dir, {"--mode=stack", "--csv-frames", "--csv-particles", "--manifest"}).exitCode, 0);
    return frames;
}

// The error and warning lines of a check but the recording's `line`.
std::vector<std::string> OtherComplaints(const ProcessResult& r, const std::string& line)
{
    std::vector<std::string> others;
    for (const std::string& said : Lines(r.out + r.err))
        if ((said.rfind("[E] ", 0) == 0 || said.rfind("[W] ", 0) == 0) && said != line)
            others.push_back(said);
    return others;
}

// `line` alone, or nothing when it is empty.
std::vector<std::string> Listed(const std::string& line)
{
    return line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line};
}

// A recording converted with a manifest (ConvertedWithManifest); then one
// thing is changed. --check holds the recording and every output the
// manifest names against their digests before it looks at the pages, and
// names what differs whatever the pages say: an output changed where no
// page shows it, a recording changed only in bytes no page is made of. A
// manifest with a line that is no entry, or one that cannot be read, fails
// the folder with a line naming it, the recording still checked. An output
// the manifest does not name is compared as ever, with no word about it.
TEST(Check, HoldsEveryFileAgainstTheManifestFirst)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const std::vector<uint64_t>& frames)> change;
        int exitCode;
        std::string line;      // the recording's line, or its start when `whole` is false
        bool whole;
        std::string also;      // further words of the recording's line
        std::string manifest;  // the line naming the manifest, or empty: no error line but the recording's
    };
    const std::string kComplete = "[I] Complete: './a.ksf', 5 output(s) equal what a conversion writes";
    const std::string kChanged = "[E] Not complete: './a.ksf': the recording changed since it was converted (its "
                                 "SHA-256 differs from ksf2tiff.sha256)";
    const auto outputChanged = [](const std::string& name) {
        return "[E] Not complete: './a.ksf': './" + name +
               "' differs from its SHA-256 in ksf2tiff.sha256 (changed since it was written)";
    };
    const auto digitChanged = [](const std::string& name) {
        return [name](const fs::path& dir, const std::vector<uint64_t>&) {
            Overwrite(dir / "ksf2tiff.sha256", WithDigitChanged(ReadFile(dir / "ksf2tiff.sha256"), name));
        };
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&, const std::vector<uint64_t>&) {}, 0, kComplete, true, "", ""},
        {"entries of other files in the binary and the escaped form",
         [](const fs::path& dir, const std::vector<uint64_t>&) {
             std::ofstream(dir / "ksf2tiff.sha256", std::ios::binary | std::ios::app)
                 << std::string(64, 'a') << " *other.bin\n\\" << std::string(64, 'B') << "  back\\\\slash\n";
         },
         0, kComplete, true, "", ""},
        {"the frame table's entry removed",
         [](const fs::path& dir, const std::vector<uint64_t>&) {
             std::string text;
             for (const std::string& line : Lines(ReadFile(dir / "ksf2tiff.sha256")))
                 if (line.find("a.frames.csv") == std::string::npos)
                     text += line + "\n";
             Overwrite(dir / "ksf2tiff.sha256", text);
         },
         0, kComplete, true, "", ""},
        {"a digit of the stack's digest", digitChanged("a.tiff"), 3, outputChanged("a.tiff"), true, "", ""},
        {"a digit of the frame table's digest", digitChanged("a.frames.csv"), 3, outputChanged("a.frames.csv"),
         true, "", ""},
        {"a digit of a particle table's digest", digitChanged("a_2.particles.csv"), 3,
         outputChanged("a_2.particles.csv"), true, "", ""},
        {"a byte of a page's description",
         [](const fs::path& dir, const std::vector<uint64_t>&) {
             const size_t at = ReadFile(dir / "a.tiff").find("frameNr=");
             ASSERT_NE(at, std::string::npos);
             FlipByte(dir / "a.tiff", at + 1);
         },
         3, outputChanged("a.tiff") + "; './a.tiff' is not what this version writes: page 1 description differs (fsameNr=1, expected frameNr=1)", true,
         "", ""},
        {"a byte of a frame's pixels",
         [](const fs::path& dir, const std::vector<uint64_t>& frames) {
             // The record and its padding first, then the frame data: a byte in its middle.
             FlipByte(dir / "a.ksf", frames[0] + 4096 + 64 * 48);
         },
         3, kChanged + "; './a.tiff' page 1 differs at pixel ", false,
         " (as written: its SHA-256 is the one in ksf2tiff.sha256)", ""},
        {"a byte of padding",
         [](const fs::path& dir, const std::vector<uint64_t>& frames) {
             ASSERT_EQ(ReadFile(dir / "a.ksf")[frames[0] - 1], char(0xA5));
             FlipByte(dir / "a.ksf", frames[0] - 1);
         },
         3, kChanged, true, "", ""},
        {"a byte after the last frame",
         [](const fs::path& dir, const std::vector<uint64_t>&) {
             FlipByte(dir / "a.ksf", fs::file_size(dir / "a.ksf") - 1);
         },
         3, kChanged, true, "", ""},
        {"a line that is no entry",
         [](const fs::path& dir, const std::vector<uint64_t>&) {
             const std::string text = ReadFile(dir / "ksf2tiff.sha256");
             const size_t second = text.find('\n') + 1;
             Overwrite(dir / "ksf2tiff.sha256", text.substr(0, second) + "no entry\n" + text.substr(second));
         },
         3, kComplete, true, "",
         "[E] Line 2 of the manifest './ksf2tiff.sha256' is no entry \"<SHA-256>  <name>\": the check of the "
         "folder fails"},
        {"a manifest of garbage",
         [](const fs::path& dir, const std::vector<uint64_t>&) {
             Overwrite(dir / "ksf2tiff.sha256", "garbage\n" + std::string(64, 'g') + "  a.tiff\n\n" +
                                                    std::string(64, '0') + " a.tiff\n");
         },
         3, kComplete, true, "",
         "[E] Lines 1, 2 and 4 of the manifest './ksf2tiff.sha256' are no entries \"<SHA-256>  <name>\": the "
         "check of the folder fails"},
        {"a folder at the manifest's name",
         [](const fs::path& dir, const std::vector<uint64_t>&) {
             fs::remove(dir / "ksf2tiff.sha256");
             fs::create_directory(dir / "ksf2tiff.sha256");
         },
         3, kComplete, true, "",
         "[E] Cannot read the manifest './ksf2tiff.sha256': it is a folder; the outputs were checked without it, "
         "the check of the folder fails"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<uint64_t> frames = ConvertedWithManifest(dir.Path());
        c.change(dir.Path(), frames);

        const ProcessResult r = Convert(dir.Path(), CheckOfManifestFolder());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        const std::vector<std::string> lines = CheckLines(r);
        ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
        if (c.whole)
            EXPECT_EQ(lines[0], c.line);
        else
            EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
        EXPECT_NE(lines[0].find(c.also), std::string::npos) << lines[0];
        EXPECT_EQ(OtherComplaints(r, lines[0]), Listed(c.manifest));
    }
}

#ifndef _WIN32
// A manifest, or an output it names, that the user cannot read: the check
// says which and fails; the recording is still checked and reported.
TEST(Check, AManifestOrAnOutputThatCannotBeReadFails)
{
    const std::string denied = std::strerror(EACCES);
    struct Case {
        const char* file; // made unreadable
        std::string line;    // the recording's
        std::string manifest; // the manifest's, or empty
    };
    const std::vector<Case> cases = {
        {"ksf2tiff.sha256", "[I] Complete: './a.ksf', 5 output(s) equal what a conversion writes",
         "[E] Cannot read the manifest './ksf2tiff.sha256': " + denied +
             "; the outputs were checked without it, the check of the folder fails"},
        {"a.frames.csv",
         "[E] Not complete: './a.ksf': './a.frames.csv' cannot be read for its SHA-256 in ksf2tiff.sha256: " + denied +
             "; './a.frames.csv' cannot be read: " + denied,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        GiveToUnprivilegedUser(dir.Path());
        ConvertedWithManifest(dir.Path());
        fs::permissions(dir / c.file, fs::perms::none);
        std::vector<std::string> argv{UnprivilegedConverterPath().string()};
        for (const std::string& option : CheckOfManifestFolder())
            argv.push_back(option);
        const ProcessResult r = RunProcess(AsUnprivilegedUser(argv), dir.Path());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_EQ(CheckLines(r), std::vector<std::string>{c.line}) << r.out << r.err;
        EXPECT_EQ(OtherComplaints(r, c.line), Listed(c.manifest));
    }
}
#endif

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

#ifndef _WIN32
// The SHA-256 of a TIFF output is taken while it is written, behind the
// writer: in every layout (large pages written straight and in the
// background, small ones through the write-back window, compressed ones by
// libtiff, single files) and after corrections in place (page numbers of a
// stack short of a frame, stack metadata), the manifest's digest is the one
// sha256sum gives the file.
TEST(Manifest, DigestsTakenWhileWritingAreTheFiles)
{
    struct Case {
        const char* name;
        ksfgen::Settings recording;
        std::vector<std::string> options;
    };
    ksfgen::Settings zero = Frames(5, 64, 48);
    zero.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
        if (i == 2)
            f.frameNr = 0;
    };
    ksfgen::Settings packed = Frames(6, 2048, 1024); // pages of 4 MiB: written while the next is composed
    packed.imageCompression = ksfgen::kCompressionBitpack12;
    packed.bitDepth = 12;
    const Case cases[] = {
        {"large pages", Frames(6, 1024, 1024), {"--mode=stack"}},
        {"large composed pages", packed, {"--mode=stack"}},
        {"small pages", Frames(300, 32, 16), {"--mode=stack"}},
        {"big stack", Frames(40, 128, 64), {"--mode=big-stack"}},
        {"deflate", Frames(20, 256, 128), {"--mode=stack", "--tiff-compression=deflate"}},
        {"page numbers corrected", zero, {"--mode=stack"}},
        {"ImageJ", Frames(7, 64, 48), {"--mode=stack", "--tiff-metadata=imagej"}},
        {"OME", Frames(7, 64, 48), {"--mode=stack", "--tiff-metadata=ome"}},
        {"single files", Frames(4, 512, 256), {"--mode=single", "--csv-frames"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Write(dir / "x.ksf", c.recording);
        std::vector<std::string> options = c.options;
        options.push_back("--manifest");
        const ProcessResult r = Convert(dir.Path(), options);
        EXPECT_EQ(r.exitCode, c.name == std::string("page numbers corrected") ? 3 : 0) << r.err;
        const ProcessResult sums = RunProcess({"/bin/sh", "-c", "sha256sum -c ksf2tiff.sha256"}, dir.Path());
        EXPECT_EQ(sums.exitCode, 0) << sums.out << sums.err;
        EXPECT_NE(sums.out.find(".tiff: OK"), std::string::npos) << sums.out;
    }
}
#endif

#ifndef _WIN32
// --skip-existing --manifest over a folder where some recordings were
// converted and some are converted now (their stacks hashed while read, the
// kept ones read for their digest): every recording's entry is its own.
TEST(Manifest, KeptAndConvertedRecordingsEachGetTheirOwnDigest)
{
    TempDir dir;
    for (const char* name : {"a", "b", "c", "d"}) {
        ksfgen::Settings s = Frames(3, 64, 48);
        s.firstFrameNr = uint32_t(name[0]); // recordings that differ
        Write(dir / (std::string(name) + ".ksf"), s);
    }
    ASSERT_EQ(Convert(dir.Path(), {"--mode=stack"}).exitCode, 0);
    fs::remove(dir / "b.tiff");
    fs::remove(dir / "d.tiff");
    const ProcessResult r = Convert(dir.Path(), {"--mode=stack", "--skip-existing", "--manifest"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const ProcessResult sums = RunProcess({"/bin/sh", "-c", "sha256sum -c ksf2tiff.sha256"}, dir.Path());
    EXPECT_EQ(sums.exitCode, 0) << sums.out << sums.err;
    for (const char* name : {"a.ksf", "b.ksf", "c.ksf", "d.ksf", "a.tiff", "b.tiff", "c.tiff", "d.tiff"})
        EXPECT_NE(sums.out.find(std::string(name) + ": OK"), std::string::npos) << sums.out;
}
#endif

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// --sync flushes every output before it gets its name and its folder after:
// seen through a preloaded library that notes every fsync and rename in
// order. Without --sync no output is flushed. (The sanitizers' runtimes must
// come first in a process, before any preloaded library.)
TEST(Sync, EveryOutputIsFlushedBeforeItsRenameAndItsFolderAfter)
{
    const fs::path shim = BinDir() / "libksf_sync_log.so";
    ASSERT_TRUE(fs::exists(shim)) << shim;
    for (const char* mode : {"--mode=single", "--mode=stack"}) {
        for (const bool sync : {true, false}) {
            SCOPED_TRACE(std::string(mode) + (sync ? " --sync" : ""));
            TempDir dir;
            Write(dir / "x.ksf", Frames(2, 64, 48));
            const fs::path log = dir / "sync.log";
            std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" + shim.string(), "KSF_SYNC_LOG=" + log.string(),
                                             ConverterPath().string(), mode, "--csv-frames"};
            if (sync)
                argv.push_back("--sync");
            const ProcessResult r = RunProcess(argv, dir.Path());
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const std::vector<std::string> lines = fs::exists(log) ? Lines(ReadFile(log)) : std::vector<std::string>{};
            const std::string folder = fs::canonical(dir.Path()).string();
            std::vector<std::string> outputs;
            for (const std::string& name : SortedNames(dir.Path()))
                if (name != "x.ksf" && name != "sync.log")
                    outputs.push_back(name);
            ASSERT_EQ(outputs.size(), std::string(mode) == "--mode=single" ? 3u : 2u);
            for (const std::string& output : outputs) {
                SCOPED_TRACE(output);
                const std::string to = folder + "/" + output;
                const auto renamed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.rfind("rename ", 0) == 0 && line.size() > to.size() &&
                           line.compare(line.size() - to.size() - 1, to.size() + 1, " " + to) == 0;
                });
                ASSERT_NE(renamed, lines.end()) << ::testing::PrintToString(lines);
                const std::string from = renamed->substr(7, renamed->size() - 7 - to.size() - 1);
                const bool flushedBefore = std::find(lines.begin(), renamed, "fsync " + from) != renamed;
                const bool folderAfter = std::find(renamed, lines.end(), "fsync " + folder) != lines.end();
                EXPECT_EQ(flushedBefore, sync) << ::testing::PrintToString(lines);
                EXPECT_EQ(folderAfter, sync) << ::testing::PrintToString(lines);
            }
        }
    }
}
#endif

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// An output that cannot be given its final name (the rename fails) is no
// output: its frame, or its stack, fails with the system's reason, its
// temporary file is removed, and the rest of the run goes on as it does
// after any failed output.
TEST(Sync, AnOutputWhoseRenameFailsIsNoOutput)
{
    const fs::path shim = BinDir() / "libksf_sync_log.so";
    ASSERT_TRUE(fs::exists(shim)) << shim;
    struct Case {
        const char* mode;
        const char* refused;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"--mode=single", "x_2.tiff", {"x.ksf", "x_1.tiff", "x_3.tiff"}},
        {"--mode=stack", "x.tiff", {"x.ksf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        Write(dir / "x.ksf", Frames(3, 64, 48));
        const ProcessResult r =
            RunProcess({"/usr/bin/env", "LD_PRELOAD=" + shim.string(), std::string("KSF_FAIL_RENAME_TO=/") + c.refused,
                        ConverterPath().string(), c.mode},
                       dir.Path());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_NE(r.err.find("' to './" + std::string(c.refused) + "': " + std::strerror(EIO)), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Successfully created file './" + std::string(c.refused) + "'"), std::string::npos) << r.out;
        EXPECT_EQ(SortedNames(dir.Path()), c.kept);
    }
}
#endif
