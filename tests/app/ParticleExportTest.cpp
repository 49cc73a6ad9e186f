// Particle CSV export over recordings made by the generator, with the real
// driver decoding their embedded metadata. The expected CSV texts are
// written out by hand from the values the generator is told to store.
#include "app/ConsoleControl.h"
#include "app/ParticleExport.h"
#include "ksfgen/MetadataFrames.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include <csignal>
#include <filesystem>
#include <functional>
#include <locale>
#include <map>
#include <optional>
#include <set>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace vela;
using ksfgen::MdBufferWriter;
using vela::test::LogCapture;
namespace fs = std::filesystem;

namespace {

const std::string kHeader =
    "Frame number,ROI number,Particle ID,Center X,Center Y,M0,M2,Lifetime,Trajectory length\n";

constexpr uint8_t kM0 = OX_MD_EXT_TAG_PARTICLE_M0;
constexpr uint8_t kM2 = OX_MD_EXT_TAG_PARTICLE_M2;

// Two ROIs side by side over the 64 x 48 frame, numbered 1 and 2.
MdBufferWriter::Roi Roi(uint16_t roiNr, std::vector<MdBufferWriter::ExtItem> moments)
{
    MdBufferWriter::Roi roi;
    roi.roiNr = roiNr;
    const uint16_t x1 = roiNr == 1 ? 0 : 32;
    roi.region = {x1, uint16_t(x1 + 31), 1, 0, 47, 1};
    roi.extMd = std::move(moments);
    return roi;
}

ksfgen::Trajectory Particle(uint16_t roiNr, uint32_t id, uint32_t lifetime, std::vector<ksfgen::TrajectoryPoint> points,
                            std::optional<uint32_t> pointCount = {})
{
    ksfgen::Trajectory t;
    t.roiNr = roiNr;
    t.particleId = id;
    t.lifetime = lifetime;
    t.points = std::move(points);
    t.pointCount = pointCount;
    return t;
}

ksfgen::TrajectoryBlock Block(std::vector<ksfgen::Trajectory> trajectories)
{
    ksfgen::TrajectoryBlock block;
    block.maxTrajectories = 4;
    block.maxTrajectoryPoints = 3;
    block.trajectories = std::move(trajectories);
    return block;
}

// One particle at (10, 20) in ROI 1.
ksfgen::TrajectoryBlock OneParticle()
{
    return Block({Particle(1, 7, 3, {{1, 10, 20}, {1, 9, 19}})});
}

// Trajectories of stored frame i; none: the frame's trajectory flag is clear.
using Trajectories = std::function<std::optional<ksfgen::TrajectoryBlock>(uint32_t frameIndex)>;

// A version 9 recording of 64 x 48 pixels whose frames carry trajectories
// and, unless `rois` is empty, embedded metadata with these ROIs. The
// generator adds the frame index to every moment, so frames differ.
ksfgen::Settings Recording(uint32_t frames, Trajectories trajectories, std::vector<MdBufferWriter::Roi> rois)
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.trajectories = true; // makes room for blocks of 4 trajectories of 3 points
    s.maxTrajectories = 4;
    s.maxTrajectoryPoints = 3;
    s.customizeFrame = [trajectories](uint32_t index, ksfgen::FrameSpec& frame) {
        frame.trajectories = trajectories(index);
    };
    if (!rois.empty()) {
        MdBufferWriter::Description d;
        d.bitDepth = 16;
        d.rois = std::move(rois);
        ksfgen::UseEmbeddedMetadata(s, d);
    }
    return s;
}

ksfgen::Settings TwoRoiRecording(uint32_t frames, Trajectories trajectories)
{
    return Recording(frames, std::move(trajectories), {Roi(1, {{kM0, 10}, {kM2, 3u << 19}}), Roi(2, {{kM0, 20}, {kM2, 1u << 18}})});
}

// Log texts and file names are written with "@/" for the test's folder.
struct ExportCase {
    const char* name;
    std::function<ksfgen::Settings()> recording;
    bool result;
    std::vector<std::string> errors; // exact; a trailing '*' matches any rest
    std::vector<std::string> infos;
    std::map<std::string, std::string> files; // every CSV file expected, with its content
    std::function<void(const fs::path& dir)> prepare = {};
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

class ParticleExport : public ::testing::TestWithParam<ExportCase> {
protected:
    static void SetUpTestSuite() { vela::test::BindDriver(); }
    static void TearDownTestSuite() { vela::test::UnbindDriver(); }

    vela::test::TempDir dir;
    LogCapture log;

    std::string Resolve(const std::string& text) const
    {
        std::string out = text;
        for (size_t at; (at = out.find("@/")) != std::string::npos;)
            out.replace(at, 2, dir.Path().string() + "/");
        return out;
    }

    // Every file of the folder but the recording, with its content.
    std::map<std::string, std::string> Outputs() const
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            if (entry.path().filename() != "run7.ksf")
                files[entry.path().filename().string()] = vela::test::ReadFile(entry.path());
        return files;
    }

    void ExpectMessages(Log::Level level, const std::vector<std::string>& expected)
    {
        const auto actual = log.Messages(level);
        ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string want = Resolve(expected[i]);
            if (!want.empty() && want.back() == '*') {
                EXPECT_EQ(actual[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
            } else {
                EXPECT_EQ(actual[i], want);
            }
        }
    }
};

} // namespace

TEST_P(ParticleExport, WritesTheFilesAndMessagesOfTheRecording)
{
    const ExportCase& c = GetParam();
    log.Clear(); // nothing from earlier tests
    ksfgen::KsfGenerator(c.recording()).WriteFile((dir / "run7.ksf").string());
    if (c.prepare)
        c.prepare(dir.Path());

    // Named as the converter names them: the folder, '/', the name.
    EXPECT_EQ(ExportParticles(vela::test::InFolder(dir.Path(), "run7.ksf"), vela::test::InFolder(dir.Path(), "run7")),
              c.result);

    ExpectMessages(Log::Level::Error, c.errors);
    ExpectMessages(Log::Level::Info, c.infos);
    std::map<std::string, std::string> files;
    for (const auto& [name, content] : c.files)
        files[name] = vela::test::AsTextFile(content);
    if (!c.prepare) { // a prepared folder holds things of its own
        EXPECT_EQ(Outputs(), files);
    }
    for (const auto& [name, content] : files)
        EXPECT_EQ(vela::test::ReadFile(dir / name), content) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, ParticleExport,
    ::testing::Values(
        // M0 keeps the low 22 bits; M2 is fixed point with the integer part
        // in bits 19 to 21 and 19 bits of fraction, higher bits ignored.
        // Particles without a position in this frame give no line, and are
        // not asked for moments (ROI 9 has none).
        ExportCase{"MomentsAndPositions",
                   [] {
                       auto s = Recording(
                           1,
                           [](uint32_t) {
                               return Block({Particle(1, 7, 3, {{1, 10, 20}, {1, 9, 19}}),
                                             Particle(9, 8, 1, {}, 0u),                 // no points
                                             Particle(9, 9, 2, {{0, 1, 1}, {1, 2, 2}}), // point 0 invalid
                                             Particle(2, 4000000000u, 4294967295u, {{1, 63, 47}})});
                           },
                           {Roi(1, {{kM0, 0xFFC00001u}, {kM2, (2u << 19) | (1u << 18) | 0xFFC00000u}}),
                            Roi(2, {{kM2, 0x003FFFFFu}, {kM0, 0x003FFFFFu}})});
                       s.firstFrameNr = 42;
                       return s;
                   },
                   true,
                   {},
                   {"Successfully created file '@/run7_42.particles.csv' for frame number 42"},
                   {{"run7_42.particles.csv", kHeader + "42,1,7,10,20,1,2.5,3,2\n"
                                                        "42,2,4000000000,63,47,4194303,7.9999980926513672,4294967295,1\n"}}},
        ExportCase{"NoParticleWithAPosition",
                   [] {
                       return TwoRoiRecording(1, [](uint32_t) {
                           return Block({Particle(1, 1, 1, {}, 0u), Particle(2, 2, 1, {{0, 5, 5}})});
                       });
                   },
                   true,
                   {},
                   {"Successfully created file '@/run7_1.particles.csv' for frame number 1"},
                   {{"run7_1.particles.csv", kHeader}}},
        ExportCase{"OldVersionWithoutTrajectories",
                   [] {
                       auto s = TwoRoiRecording(1, [](uint32_t) { return OneParticle(); });
                       s.version = 4;
                       return s;
                   },
                   false,
                   {},
                   {"Old KSF file version (0004) without trajectory data, skipping whole file."},
                   {}},
        ExportCase{"TrajectoryFlagClear",
                   [] {
                       return TwoRoiRecording(2, [](uint32_t i) {
                           return i == 0 ? std::nullopt : std::optional(OneParticle());
                       });
                   },
                   true,
                   {},
                   {"No trajectory data in frame for stack index 0, frame number 1, skipping this frame",
                    "Successfully created file '@/run7_2.particles.csv' for frame number 2"},
                   {{"run7_2.particles.csv", kHeader + "2,1,7,10,20,11,3.0000019073486328,3,2\n"}}},
        ExportCase{"NoEmbeddedMetadata",
                   [] { return Recording(2, [](uint32_t) { return OneParticle(); }, {}); },
                   true,
                   {},
                   {},
                   {}},
        // The frame stops before its file is created; the export goes on.
        ExportCase{"MissingM2",
                   [] {
                       return Recording(
                           2,
                           [](uint32_t i) {
                               return Block({Particle(uint16_t(i + 1), 5, 1, {{1, 3, 4}})});
                           },
                           {Roi(1, {{kM0, 10}}), Roi(2, {{kM0, 20}, {kM2, 1u << 19}})});
                   },
                   false,
                   {"Missing M2 moment in ext. metadata, frameNr 1, roiNr=1"},
                   {"Successfully created file '@/run7_2.particles.csv' for frame number 2"},
                   {{"run7_2.particles.csv", kHeader + "2,2,5,3,4,21,1.0000019073486328,1,1\n"}}},
        // A ROI without any extended metadata, and a particle in a ROI the
        // frame does not have.
        ExportCase{"MissingM0",
                   [] {
                       return Recording(
                           2, [](uint32_t i) { return Block({Particle(uint16_t(i == 0 ? 2 : 5), 5, 1, {{1, 3, 4}})}); },
                           {Roi(1, {{kM0, 10}, {kM2, 1}}), Roi(2, {})});
                   },
                   false,
                   {"Missing M0 moment in ext. metadata, frameNr 1, roiNr=2",
                    "Missing M0 moment in ext. metadata, frameNr 2, roiNr=5"},
                   {},
                   {}},
        // The later frame replaces the earlier one's file.
        ExportCase{"SameFrameNumberTwice",
                   [] {
                       auto s = TwoRoiRecording(2, [](uint32_t) { return OneParticle(); });
                       s.firstFrameNr = 5;
                       auto previous = s.customizeFrame;
                       s.customizeFrame = [previous](uint32_t i, ksfgen::FrameSpec& frame) {
                           frame.frameNr = 5;
                           previous(i, frame);
                       };
                       return s;
                   },
                   // The second frame would replace the first one's file:
                   // it is refused, and the first frame's file stays.
                   false,
                   {"Stack index 1 repeats frame number 5 of stack index 0, skipping this frame: "
                    "'@/run7_5.particles.csv' is not replaced"},
                   {"Successfully created file '@/run7_5.particles.csv' for frame number 5"},
                   {{"run7_5.particles.csv", kHeader + "5,1,7,10,20,10,3,3,2\n"}}},
        ExportCase{"FrameNumberZero",
                   [] {
                       auto s = TwoRoiRecording(2, [](uint32_t) { return OneParticle(); });
                       s.firstFrameNr = 0;
                       return s;
                   },
                   false,
                   {"Invalid frame number for stack index 0, skipping this frame"},
                   {"Successfully created file '@/run7_1.particles.csv' for frame number 1"},
                   {{"run7_1.particles.csv", kHeader + "1,1,7,10,20,11,3.0000019073486328,3,2\n"}}},
        // An unreadable frame ends the file; what was written stays.
        ExportCase{"TruncatedFile",
                   [] {
                       auto s = TwoRoiRecording(3, [](uint32_t) { return OneParticle(); });
                       s.damage.truncateFrame = 1;
                       s.damage.truncateOffset = 10;
                       return s;
                   },
                   false,
                   {"Cannot read frame for stack index 1, skipping whole file"},
                   {"Successfully created file '@/run7_1.particles.csv' for frame number 1"},
                   {{"run7_1.particles.csv", kHeader + "1,1,7,10,20,10,3,3,2\n"}}},
        ExportCase{"MalformedTrajectoryBlock",
                   [] {
                       return TwoRoiRecording(2, [](uint32_t i) {
                           auto block = OneParticle();
                           if (i == 0)
                               block.trajectoryCount = 5; // more than its capacity of 4
                           return block;
                       });
                   },
                   false,
                   {"Cannot reconstruct frame for stack index 0, frame number 1, skipping this frame"},
                   {"Successfully created file '@/run7_2.particles.csv' for frame number 2"},
                   {{"run7_2.particles.csv", kHeader + "2,1,7,10,20,11,3.0000019073486328,3,2\n"}}},
        // The flag promises embedded metadata, but the data is plain pixels.
        ExportCase{"Undecodable",
                   [] {
                       auto s = Recording(1, [](uint32_t) { return OneParticle(); }, {});
                       s.flags |= 0x01; // frame data in the driver's embedded-metadata layout
                       return s;
                   },
                   false,
                   {"Unable to decode frame 1 (*", "Cannot decode frame with number 1"},
                   {},
                   {}},
        ExportCase{"OutputCannotBeCreated",
                   [] { return TwoRoiRecording(1, [](uint32_t) { return OneParticle(); }); },
                   false,
                   {"Cannot create '@/run7_1.particles.csv': Is a directory",
                    "Cannot open output file '@/run7_1.particles.csv'"},
                   {},
                   {},
                   [](const fs::path& dir) { fs::create_directory(dir / "run7_1.particles.csv"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParticleExportInput, MissingFileIsReported)
{
    vela::test::TempDir dir;
    LogCapture log;
    log.Clear();
    const std::string path = (dir / "absent.ksf").string();
    EXPECT_FALSE(ExportParticles(path, (dir / "absent").string()));
    EXPECT_EQ(log.Messages(Log::Level::Error),
              std::vector<std::string>{"Cannot open input file '" + path + "', skipping"});
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// A stop request ends the file before its next frame; the run, not the
// export, reports the abort.
TEST(ParticleExportInput, StopRequestEndsTheFile)
{
    vela::test::TempDir dir;
    ksfgen::KsfGenerator(TwoRoiRecording(2, [](uint32_t) { return OneParticle(); })).WriteFile((dir / "a.ksf").string());
    vela::test::BindDriver();
    LogCapture log;
    log.Clear();
    abortRequested = true;
    const bool result = ExportParticles((dir / "a.ksf").string(), (dir / "a").string());
    abortRequested = false;
    vela::test::UnbindDriver();
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.Entries().empty());
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.Path()), fs::directory_iterator()),
              std::vector<fs::path>{dir / "a.ksf"});
}

#ifndef _WIN32
// A CSV whose text cannot be stored is removed, whether the device is full
// or the process may not write more. The limit is POSIX's RLIMIT_FSIZE.
class ParticleWriteFailurePosixOnly : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vela::test::BindDriver(); }
    static void TearDownTestSuite() { vela::test::UnbindDriver(); }

    // Exports the recording of WriteRecording, expecting its one CSV file
    // `csv` to fail with errno `writeError`, and reports what went wrong, or
    // "".
    static std::string ExportAndCheckRemoval(const fs::path& dir, const fs::path& csv, int writeError)
    {
        LogCapture log;
        log.Clear();
        const bool result = ExportParticles((dir / "run7.ksf").string(), (dir / "run7").string());
        std::string problems;
        if (result)
            problems += "export reported success; ";
        const std::vector<std::string> errors{"Cannot write '" + csv.string() + "': " + std::strerror(writeError),
                                              "Cannot write data to file '" + csv.string() + "' for frame number 1"};
        const std::vector<std::string> infos{"Removed output file '" + csv.string() + "'"};
        if (log.Messages(Log::Level::Error) != errors)
            problems += "errors: " + ::testing::PrintToString(log.Messages(Log::Level::Error)) + "; ";
        if (log.Messages(Log::Level::Info) != infos)
            problems += "infos: " + ::testing::PrintToString(log.Messages(Log::Level::Info)) + "; ";
        std::error_code error;
        if (fs::exists(fs::symlink_status(csv, error)))
            problems += "the CSV file is still there; ";
        return problems;
    }

    // Runs in the child: the whole export under a file size limit of 100
    // bytes, then the checks; the exit code and standard error tell.
    [[noreturn]] static void ExportUnderFileSizeLimit()
    {
        std::string problems;
        {
            vela::test::TempDir dir;
            WriteRecording(dir.Path());
            std::signal(SIGXFSZ, SIG_IGN); // a refused write then fails with EFBIG
            const rlimit limit{100, 100};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                problems = "setrlimit failed";
            else
                problems = ExportAndCheckRemoval(dir.Path(), dir / "run7_1.particles.csv", EFBIG);
        }
        std::fprintf(stderr, "%s", problems.c_str());
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
    }

    // One frame with four particles: a CSV text of more than 100 bytes.
    static void WriteRecording(const fs::path& dir)
    {
        ksfgen::KsfGenerator(TwoRoiRecording(1, [](uint32_t) {
                                 return Block({Particle(1, 1, 1, {{1, 1, 1}}), Particle(2, 2, 2, {{1, 2, 2}}),
                                               Particle(1, 3, 3, {{1, 3, 3}}), Particle(2, 4, 4, {{1, 4, 4}})});
                             }))
            .WriteFile((dir / "run7.ksf").string());
    }
};

// A file size limit lets the first 100 bytes reach the file and refuses the
// rest when the buffered text is flushed at close: a real half-written file.
TEST_F(ParticleWriteFailurePosixOnly, FileSizeLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the child starts afresh, with its own threads
    // The child runs this test from the start in a new process: its folder
    // is its own, so it checks everything itself and reports through its
    // exit code and standard error.
    EXPECT_EXIT(ExportUnderFileSizeLimit(), ::testing::ExitedWithCode(0), "^$");
}
#endif

// The CSV's numbers: 17 significant digits, the shorter of fixed and
// scientific form, a point as decimal separator even when the program's
// locale would write a comma and group thousands.
TEST(CsvReal, SeventeenDigitsInTheClassicLocale)
{
    struct CommaGrouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaGrouping));

    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100, "100"},
        {2.5, "2.5"},
        {0.1, "0.10000000000000001"},
        {0, "0"},
        {4194303, "4194303"},
        {65535, "65535"},
        {1.0 / 3, "0.33333333333333331"},
        {7 + 524287 / 524288.0, "7.9999980926513672"}, // largest M2
        {1.0 / 524288, "1.9073486328125e-06"},          // smallest M2 step
        {1e16, "10000000000000000"},
        {1e20, "1e+20"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCsvReal(c.value), c.text) << c.text;

    std::locale::global(previous);
}
