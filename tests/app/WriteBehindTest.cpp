// Large computed pages (unpacked, composed from ROIs, debayered) go to the
// file while the next page is computed, from two page buffers in turn: the
// pages are those the recording holds, and a page whose bytes are lost on
// their way to the file in the background is still the one named, and its
// stack is not kept. The converter runs in-process, so that a test-only hook
// can fail those writes.
#ifdef __linux__
#include "app/Helper.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/TiffOutputFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

class WriteBehind : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BindDriver(); }
    static void TearDownTestSuite() { UnbindDriver(); }
    void TearDown() override
    {
        TiffOutputFile::FailWritesBehindForTests(0);
        TiffOutputFile::DelayWritesBehindForTests(0);
    }

    // The converter in-process over `dir`, as a user would call it.
    static ExitCode Run(const TempDir& dir, std::vector<std::string> options)
    {
        return static_cast<ExitCode>(ConvertInProcess(dir.Path(), std::move(options)));
    }

    // Converts a recording of `settings` in `dir` to a stack while every
    // background write fails: the file's failure and then the frame `named`
    // are logged, and nothing but the recording is left.
    static void ExpectStackLost(const TempDir& dir, const ksfgen::Settings& settings, const std::string& named)
    {
        ksfgen::KsfGenerator(settings).WriteFile((dir / "x.ksf").string());
        TiffOutputFile::FailWritesBehindForTests(EIO);
        LogCapture log;
        EXPECT_EQ(Run(dir, {"--mode=stack"}), ExitCode::ProcessingFailure);
        TiffOutputFile::FailWritesBehindForTests(0);
        const std::string stack = InFolder(dir.Path(), "x.tiff");
        EXPECT_EQ(log.Messages(Log::Level::Error),
                  (std::vector<std::string>{"Cannot write '" + stack + "': " + std::strerror(EIO), named}));
        EXPECT_FALSE(fs::exists(dir / "x.tiff"));
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            EXPECT_EQ(entry.path().filename(), "x.ksf");
    }
};

// 2048 x 1024 frames: pages of 4 MiB, the smallest written in the background.
constexpr uint16_t kWidth = 2048;
constexpr uint16_t kHeight = 1024;
constexpr uint32_t kFrames = 5;

ksfgen::Settings Packed()
{
    ksfgen::Settings s;
    s.frameCount = kFrames;
    s.region = {0, kWidth - 1, 1, 0, kHeight - 1, 1};
    s.bitDepth = 12;
    s.imageCompression = ksfgen::kCompressionBitpack12;
    return s;
}

// Four packed ROIs side by side, composed onto the page.
ksfgen::Settings PackedRois()
{
    ksfgen::Settings s = Packed();
    ksfgen::MdBufferWriter::Description md;
    md.bitDepth = 12;
    md.imageCompression = ksfgen::kCompressionBitpack12;
    md.rois = ksfgen::RoisAcross(s.region, 4);
    ksfgen::UseEmbeddedMetadataWithRamp(s, md);
    return s;
}

} // namespace

// Every page holds its own frame's samples, whichever of the two buffers it
// was composed in and however the writes before it went.
TEST_F(WriteBehind, EveryPageHoldsItsOwnFrame)
{
    for (const auto& [name, settings] : {std::pair{"packed", Packed()}, std::pair{"packed ROIs", PackedRois()}}) {
        SCOPED_TRACE(name);
        TempDir dir;
        ksfgen::KsfGenerator(settings).WriteFile((dir / "x.ksf").string());
        ASSERT_EQ(Run(dir, {"--mode=stack"}), ExitCode::Success);
        const TiffFile tiff = ReadTiff(dir / "x.tiff");
        ASSERT_EQ(tiff.pages.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) {
            const TiffPage& page = tiff.pages[i];
            ASSERT_EQ(page.width, kWidth);
            ASSERT_EQ(page.height, kHeight);
            // Corners, the middle and a row in each quarter.
            for (const auto& [x, y] : std::vector<std::pair<uint32_t, uint32_t>>{
                     {0, 0}, {kWidth - 1, kHeight - 1}, {kWidth / 2, kHeight / 2}, {511, 17}, {1537, 1000}}) {
                ASSERT_EQ(page.Sample(x, y), ksfgen::PixelValue(i, x, y, 12)) << "page " << i << " at " << x << ", " << y;
            }
        }
    }
}

// The first page goes to the file at once (no room is reserved yet); the
// second is the first written in the background. Its loss shows when the
// third is handed over, and the second is named; with two frames, it shows
// at the end of the walk.
TEST_F(WriteBehind, APageLostInTheBackgroundIsTheOneNamed)
{
    for (const uint32_t frames : {kFrames, 2u}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        TempDir dir;
        ksfgen::Settings settings = PackedRois();
        settings.frameCount = frames;
        ExpectStackLost(dir, settings, "Cannot write frame for stack index 1, frame number 2, skipping whole file");
    }
}

// Small pages collect in a window that goes to the file in the background
// once it holds a MiB, hundreds of pages later than its first. When that
// write is lost, the frame named is the first whose page was in it (the
// first of the file here), not the one being written when the loss shows;
// the stack is not kept.
TEST_F(WriteBehind, AWindowLostInTheBackgroundNamesItsFirstPage)
{
    TempDir dir;
    ksfgen::Settings settings;
    settings.frameCount = 600; // some 5 MiB of 64 x 64 pages: several windows
    settings.region = {0, 63, 1, 0, 63, 1};
    ExpectStackLost(dir, settings, "Cannot write frame for stack index 0, frame number 1, skipping whole file");
}
#endif

#ifndef _WIN32
// --manifest hashes a stack behind its writer: a strip still being written in
// the background is not read before it is on the file (each background
// write waits a while here, so that the hash would run into it), and the
// manifest's digest is the file's.
TEST_F(WriteBehind, TheHashWaitsForTheStripInFlight)
{
    TempDir dir;
    ksfgen::KsfGenerator(Packed()).WriteFile((dir / "x.ksf").string());
    TiffOutputFile::DelayWritesBehindForTests(30);
    const ExitCode code = Run(dir, {"--mode=stack", "--manifest"});
    TiffOutputFile::DelayWritesBehindForTests(0);
    ASSERT_EQ(code, ExitCode::Success);
    const ProcessResult sums = RunProcess({"/bin/sh", "-c", "sha256sum -c ksf2tiff.sha256"}, dir.Path());
    EXPECT_EQ(sums.exitCode, 0) << sums.out << sums.err;
    EXPECT_NE(sums.out.find("x.tiff: OK"), std::string::npos) << sums.out;
}
#endif
