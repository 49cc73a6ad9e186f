// A conversion reads its recording once, whatever outputs it writes from
// it: pages, particle tables and the frame table come from one walk. The
// converter runs in-process so that the bytes it reads can be counted.
#ifdef __linux__
#include "app/Helper.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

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

} // namespace
#endif
