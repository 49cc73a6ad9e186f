// Recording: the pages of any stack index, composed in this process, are
// byte for byte the pages the converter writes (read back from its stack),
// in every pixel format, with and without full processing; the stored
// pixels it points at for plain recordings are those pages too; pages read
// from many threads at once equal those read one by one; and a recording
// that cannot be read whole opens with the converter's own line.

#include "app/Recording.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "runtime/ColorRuntimeLoader.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

class RecordingPages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        BindDriver();
        ColorRuntimeLoader* color = ColorRuntimeLoader::GetInstance();
        color->Load((BinDir() / ColorRuntimeLoader::LibraryFileName()).string());
        color->LoadSymbols(false);
    }
    static void TearDownTestSuite()
    {
        ColorRuntimeLoader::GetInstance()->Unload();
        ColorRuntimeLoader::ReleaseInstance();
        UnbindDriver();
    }
};

struct Case {
    const char* name;
    ksfgen::Settings settings;
    bool full;
    bool plain = true;       // stored pixels are the page
    bool secondZero = false; // stack index 1 is numbered 0
};

ksfgen::Settings Plain(uint8_t format, uint16_t bits)
{
    ksfgen::Settings s;
    s.frameCount = 4;
    s.imageFormat = format;
    s.bitDepth = bits;
    return s;
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    cases.push_back({"Mono16", Plain(ksfgen::imageformat::Mono16, 16), false});
    cases.push_back({"Mono8", Plain(ksfgen::imageformat::Mono8, 8), false});
    cases.push_back({"Mono32", Plain(ksfgen::imageformat::Mono32, 32), false});
    cases.push_back({"Rgb24", Plain(ksfgen::imageformat::Rgb24, 8), false});
    ksfgen::Settings packed = Plain(ksfgen::imageformat::Mono16, 12);
    packed.imageCompression = ksfgen::kCompressionBitpack12;
    cases.push_back({"Packed12", packed, false, false});
    ksfgen::Settings bayer = Plain(ksfgen::imageformat::Bayer16, 12);
    bayer.colorMask = 2;
    bayer.colorWbScaleRed = 1.5f;
    bayer.colorWbScaleBlue = 2.0f;
    cases.push_back({"BayerRaw", bayer, false});
    cases.push_back({"BayerFull", bayer, true, false});
    ksfgen::Settings binned = Plain(ksfgen::imageformat::Mono16, 16);
    binned.region = {0, 63, 2, 0, 47, 2};
    cases.push_back({"Binned", binned, false});
    cases.push_back({"EmbeddedRois", ksfgen::ParticleRoiRecording(3, {0, 63, 1, 0, 31, 1}, 3), false, false});
    ksfgen::Settings zero = Plain(ksfgen::imageformat::Mono16, 16);
    zero.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& frame) {
        if (i == 1)
            frame.frameNr = 0;
    };
    cases.push_back({"FrameNumberedZero", zero, false, true, true});
    return cases;
}

std::vector<uint8_t> PageOf(const Recording& recording, uint32_t index)
{
    std::vector<uint8_t> page(recording.PageBytes());
    std::string error;
    EXPECT_TRUE(recording.Page(index, page.data(), error)) << error;
    return page;
}

} // namespace

TEST_F(RecordingPages, EqualTheConvertersPagesInEveryFormat)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ksfgen::KsfGenerator(c.settings).WriteFile((dir / "rec.ksf").string());
        std::vector<std::string> args = {"--mode=stack", "--csv-frames"};
        if (c.full)
            args.push_back("--tiff-opt-full");
        const ProcessResult run = ConvertFolder(dir.Path(), args);
        const TiffFile tiff = ReadTiff(dir / "rec.tiff");
        std::string error;
        const std::unique_ptr<Recording> recording = Recording::Open((dir / "rec.ksf").string(), c.full, error);
        ASSERT_TRUE(recording) << error;
        ASSERT_EQ(recording->Frames(), c.settings.frameCount);
        // Frames numbered 0 are no page of the stack, but a page all the same.
        // All pages at once, on three threads, are the pages one by one.
        std::vector<uint8_t> all(recording->PageBytes() * recording->Frames());
        ASSERT_TRUE(recording->Pages(0, recording->Frames(), all.data(), 3, error)) << error;
        size_t page = 0;
        for (uint32_t i = 0; i < recording->Frames(); ++i) {
            const std::vector<uint8_t> composed = PageOf(*recording, i);
            EXPECT_TRUE(std::equal(composed.begin(), composed.end(), all.begin() + std::ptrdiff_t(i * composed.size())))
                << "stack index " << i << " of all pages at once";
            if (c.secondZero && i == 1)
                continue;
            ASSERT_LT(page, tiff.pages.size()) << run.out << run.err;
            const TiffPage& p = tiff.pages[page++];
            EXPECT_EQ(p.width, recording->Width());
            EXPECT_EQ(p.height, recording->Height());
            EXPECT_EQ(p.samplesPerPixel, recording->SamplesPerPixel());
            EXPECT_EQ(p.bitsPerSample, 8 * recording->BytesPerSample());
            EXPECT_TRUE(composed == p.pixels) << "stack index " << i;
            // The stored pixels a plain recording points at are the page.
            if (const std::optional<uint64_t> at = recording->StoredPixelsOffset(i)) {
                std::ifstream in(dir / "rec.ksf", std::ios::binary);
                in.seekg(std::streamoff(*at));
                std::vector<uint8_t> stored(composed.size());
                in.read(reinterpret_cast<char*>(stored.data()), std::streamsize(stored.size()));
                EXPECT_TRUE(stored == composed) << "stored pixels of stack index " << i;
            }
        }
        EXPECT_EQ(page, tiff.pages.size());
        EXPECT_EQ(recording->StoredPixelsOffset(0).has_value(), c.plain);
        // The frame table is the one --csv-frames writes beside the stack.
        EXPECT_EQ(recording->FrameTableCsv(), ReadFile(dir / "rec.frames.csv"));
    }
}

TEST_F(RecordingPages, ManyThreadsReadWhatOneReads)
{
    for (const Case& c : Cases()) {
        if (std::string(c.name) != "EmbeddedRois" && std::string(c.name) != "BayerFull" &&
            std::string(c.name) != "Packed12")
            continue;
        SCOPED_TRACE(c.name);
        TempDir dir;
        ksfgen::Settings s = c.settings;
        s.frameCount = 12;
        if (std::string(c.name) == "EmbeddedRois")
            s = ksfgen::ParticleRoiRecording(12, {0, 63, 1, 0, 31, 1}, 3);
        ksfgen::KsfGenerator(s).WriteFile((dir / "rec.ksf").string());
        std::string error;
        const std::unique_ptr<Recording> recording = Recording::Open((dir / "rec.ksf").string(), c.full, error);
        ASSERT_TRUE(recording) << error;
        std::vector<std::vector<uint8_t>> serial;
        for (uint32_t i = 0; i < recording->Frames(); ++i)
            serial.push_back(PageOf(*recording, i));
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 pick(static_cast<uint32_t>(t));
                std::vector<uint8_t> page(recording->PageBytes());
                for (int n = 0; n < 60; ++n) {
                    const uint32_t i = uint32_t(pick() % recording->Frames());
                    std::string why;
                    if (!recording->Page(i, page.data(), why) || page != serial[i])
                        ++wrong;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST_F(RecordingPages, ARecordingThatCannotBeReadWholeSaysWhyAsTheConverterDoes)
{
    TempDir dir;
    ksfgen::Settings s = Plain(ksfgen::imageformat::Mono16, 16);
    ksfgen::KsfGenerator(s).WriteFile((dir / "rec.ksf").string());
    const std::string bytes = ReadFile(dir / "rec.ksf");
    std::ofstream(dir / "cut.ksf", std::ios::binary) << bytes.substr(0, bytes.size() - 100);
    std::ofstream(dir / "none.ksf", std::ios::binary) << "KSF";
    std::string error;
    EXPECT_FALSE(Recording::Open((dir / "cut.ksf").string(), false, error));
    EXPECT_EQ(error, "Cannot read frame for stack index 3, skipping whole file");
    EXPECT_FALSE(Recording::Open((dir / "none.ksf").string(), false, error));
    EXPECT_EQ(error, "Cannot open input file '" + (dir / "none.ksf").string() + "', skipping");
    EXPECT_FALSE(Recording::Open((dir / "missing.ksf").string(), false, error));
    EXPECT_NE(error.find("Cannot open input file"), std::string::npos);
    const std::unique_ptr<Recording> whole = Recording::Open((dir / "rec.ksf").string(), false, error);
    ASSERT_TRUE(whole);
    std::vector<uint8_t> page(whole->PageBytes());
    EXPECT_FALSE(whole->Page(4, page.data(), error));
    EXPECT_NE(error.find("No stack index 4"), std::string::npos) << error;
}

// A stack's writer holds every record to the trajectory block of the first
// frame it is given: when that frame has none, every later frame with one is
// refused. A Recording composes as a stack's writer does and refuses them
// alike, also when such a frame is the first page asked for.
TEST_F(RecordingPages, AFrameAConversionRefusesIsRefusedWhateverIsReadFirst)
{
    TempDir dir;
    ksfgen::Settings s = Plain(ksfgen::imageformat::Mono16, 16);
    s.trajectories = true;
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& frame) {
        if (i == 0)
            frame.trajectories.reset();
    };
    ksfgen::KsfGenerator(s).WriteFile((dir / "rec.ksf").string());
    const ProcessResult run = ConvertFolder(dir.Path(), {"--mode=stack"});
    ASSERT_EQ(run.exitCode, 3) << run.out << run.err;
    ASSERT_FALSE(fs::exists(dir / "rec.tiff")) << "the conversion took the frames after all";
    std::string error;
    const std::unique_ptr<Recording> recording = Recording::Open((dir / "rec.ksf").string(), false, error);
    ASSERT_TRUE(recording) << error;
    std::vector<uint8_t> page(recording->PageBytes());
    for (const uint32_t i : {2u, 1u, 3u}) {
        EXPECT_FALSE(recording->Page(i, page.data(), error)) << i;
        EXPECT_NE((run.out + run.err).find(error), std::string::npos) << "not the converter's line: " << error;
    }
    EXPECT_TRUE(recording->Page(0, page.data(), error)) << error;
}
