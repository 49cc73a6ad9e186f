// A conversion reads its recording once, whatever outputs it writes from
// it: pages, particle tables and the frame table come from one walk. The
// converter runs in-process so that the bytes it reads can be counted.
#ifdef __linux__
#include "app/Helper.h"
#include "ksfgen/MetadataFrames.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

class OnePass : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BindDriver(); }
    static void TearDownTestSuite() { UnbindDriver(); }
};

TEST_F(OnePass, PagesParticlesAndFrameTableReadTheRecordingOnce)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 6;
    s.region = {0, 511, 1, 0, 511, 1}; // frames of 512 KiB: read on the read-ahead thread
    s.trajectories = true;
    ksfgen::MdBufferWriter::Description md;
    md.rois = ksfgen::RoisAcross(s.region, 2);
    ksfgen::UseEmbeddedMetadataWithRamp(s, md);
    ksfgen::NumberTrajectoriesLikeRois(s, md.rois);
    ksfgen::KsfGenerator(s).WriteFile((dir / "m.ksf").string());
    const uint64_t size = fs::file_size(dir / "m.ksf");

    for (const char* mode : {"--mode=stack", "--mode=single"}) {
        SCOPED_TRACE(mode);
        const uint64_t before = BytesReadSoFar();
        ASSERT_EQ(ConvertInProcess(dir.Path(), {mode, "--csv-particles", "--csv-frames"}),
                  static_cast<int>(ExitCode::Success));
        const uint64_t read = BytesReadSoFar() - before;
        EXPECT_GE(read, size);
        EXPECT_LT(read, size + size / 4) << read << " bytes read of a " << size << "-byte recording";
        EXPECT_TRUE(fs::exists(dir / "m_6.particles.csv"));
        EXPECT_TRUE(fs::exists(dir / "m.frames.csv"));
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            if (entry.path().extension() != ".ksf")
                fs::remove(entry.path());
    }
}

// Without pages, the frame table and the particle tables still come from
// one walk: on frames small enough to be read ahead, reading the records
// for the table alone would read the whole file a second time.
TEST_F(OnePass, FrameTableAndParticlesWithoutPagesReadTheRecordingOnce)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 200;
    s.region = {0, 63, 1, 0, 47, 1};
    s.trajectories = true;
    ksfgen::MdBufferWriter::Description md;
    md.rois = ksfgen::RoisAcross(s.region, 2);
    ksfgen::UseEmbeddedMetadataWithRamp(s, md);
    ksfgen::NumberTrajectoriesLikeRois(s, md.rois);
    ksfgen::KsfGenerator(s).WriteFile((dir / "m.ksf").string());
    const uint64_t size = fs::file_size(dir / "m.ksf");

    const uint64_t before = BytesReadSoFar();
    ASSERT_EQ(ConvertInProcess(dir.Path(), {"--mode=none", "--csv-particles", "--csv-frames"}),
              static_cast<int>(ExitCode::Success));
    const uint64_t read = BytesReadSoFar() - before;
    EXPECT_GE(read, size);
    EXPECT_LT(read, size + size / 4) << read << " bytes read of a " << size << "-byte recording";
    EXPECT_TRUE(fs::exists(dir / "m_200.particles.csv"));
    EXPECT_TRUE(fs::exists(dir / "m.frames.csv"));
}

// The same walk keeps what the separate export did with a frame numbered
// 0: the frame table is named first with every stored frame, the frame is
// said to be skipped after it, the other frames get their particle tables,
// and the recording fails.
TEST_F(OnePass, AFrameNumberedZeroWithoutPagesFailsTheRecordingAfterItsTables)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 3;
    s.firstFrameNr = 0; // numbered 0, 1, 2
    s.region = {0, 63, 1, 0, 47, 1};
    s.trajectories = true;
    ksfgen::MdBufferWriter::Description md;
    md.rois = ksfgen::RoisAcross(s.region, 2);
    ksfgen::UseEmbeddedMetadataWithRamp(s, md);
    ksfgen::NumberTrajectoriesLikeRois(s, md.rois);
    ksfgen::KsfGenerator(s).WriteFile((dir / "m.ksf").string());

    LogCapture log;
    EXPECT_EQ(ConvertInProcess(dir.Path(), {"--mode=none", "--csv-particles", "--csv-frames"}),
              static_cast<int>(ExitCode::ProcessingFailure));
    EXPECT_EQ(log.Messages(Log::Level::Error),
              std::vector<std::string>{"Invalid frame number for stack index 0, skipping this frame"});
    const std::vector<std::string> info = log.Messages(Log::Level::Info);
    const auto said = [&](const std::string& start) {
        return std::find_if(info.begin(), info.end(),
                            [&](const std::string& line) { return line.rfind(start, 0) == 0; }) -
               info.begin();
    };
    const auto table = said("Successfully created file '" + InFolder(dir.Path(), "m.frames.csv") + "'");
    const auto first = said("Successfully created file '" + InFolder(dir.Path(), "m_1.particles.csv") + "'");
    EXPECT_LT(table, first) << "the frame table is named before the particle tables";
    EXPECT_LT(first, static_cast<long>(info.size()));
    EXPECT_TRUE(fs::exists(dir / "m_2.particles.csv"));
    EXPECT_FALSE(fs::exists(dir / "m_0.particles.csv"));
    // A header and a row for every stored frame, the one numbered 0 too.
    const std::string rows = ReadFile(dir / "m.frames.csv");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4);
}

// --check with a manifest hashes each output once: before its pages are
// compared, and not again to explain a difference the pages then show. An
// output changed in its last page is read as much as an untouched one.
TEST_F(OnePass, CheckHashesEachOutputOnce)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 6;
    s.region = {0, 511, 1, 0, 511, 1};
    ksfgen::KsfGenerator(s).WriteFile((dir / "m.ksf").string());
    ASSERT_EQ(ConvertInProcess(dir.Path(), {"--mode=stack", "--manifest"}), static_cast<int>(ExitCode::Success));
    const uint64_t size = fs::file_size(dir / "m.tiff");

    uint64_t before = BytesReadSoFar();
    ASSERT_EQ(ConvertInProcess(dir.Path(), {"--mode=stack", "--check"}), static_cast<int>(ExitCode::Success));
    const uint64_t untouched = BytesReadSoFar() - before;

    const uint64_t at = PageStarts(dir / "m.tiff").back() + 100;
    {
        std::fstream f(dir / "m.tiff", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        f.put('\x55');
    }
    LogCapture log;
    before = BytesReadSoFar();
    ASSERT_EQ(ConvertInProcess(dir.Path(), {"--mode=stack", "--check"}),
              static_cast<int>(ExitCode::ProcessingFailure));
    const uint64_t changed = BytesReadSoFar() - before;
    const auto lines = log.Messages(Log::Level::Error);
    ASSERT_EQ(lines.size(), 1u);
    const std::string stack = "'" + InFolder(dir.Path(), "m.tiff") + "'";
    EXPECT_NE(lines[0].find(stack + " differs from its SHA-256"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(stack + " page 6 differs at pixel"), std::string::npos) << lines[0];
    EXPECT_LT(changed, untouched + size / 2) << changed << " bytes read, " << untouched << " untouched, of a " << size
                                             << "-byte stack";
}

// --verify proves a compressed stack against what was written, read back
// once: the recording is not read a second time to compress every page
// again. With a stack corrected in place (a frame numbered 0 left out) it
// is, and both are proved.
TEST_F(OnePass, VerifyReadsACompressedStackBackWithoutCompressingItAgain)
{
    for (const bool corrected : {false, true}) {
        SCOPED_TRACE(corrected ? "corrected in place" : "as written");
        TempDir dir;
        ksfgen::Settings s;
        s.frameCount = 6;
        s.region = {0, 511, 1, 0, 511, 1};
        s.pattern = ksfgen::Pattern::Natural;
        if (corrected)
            s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
                if (i == 3)
                    f.frameNr = 0;
            };
        ksfgen::KsfGenerator(s).WriteFile((dir / "m.ksf").string());
        const uint64_t recording = fs::file_size(dir / "m.ksf");
        const std::vector<std::string> options = {"--mode=stack", "--tiff-compression=deflate", "--verify"};
        const uint64_t before = BytesReadSoFar();
        LogCapture log;
        EXPECT_EQ(ConvertInProcess(dir.Path(), options),
                  static_cast<int>(corrected ? ExitCode::ProcessingFailure : ExitCode::Success));
        const uint64_t read = BytesReadSoFar() - before;
        ASSERT_TRUE(fs::exists(dir / "m.tiff"));
        const uint64_t stack = fs::file_size(dir / "m.tiff");
        if (corrected)
            EXPECT_GT(read, 2 * recording) << read << " bytes read of a " << recording << "-byte recording";
        else
            EXPECT_LT(read, recording + 2 * stack + recording / 4)
                << read << " bytes read of a " << recording << "-byte recording and a " << stack << "-byte stack";
    }
}

} // namespace
#endif
