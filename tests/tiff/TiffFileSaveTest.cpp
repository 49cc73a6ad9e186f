// Frames written as TIFF pages and read back with libtiff, tag by tag and
// pixel by pixel against the values the generator is known to write.
#include "frame/FrameAssembly.h"
#include "frame/FrameDescription.h"
#include "ksfgen/KsfGenerator.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/TiffPageNumbers.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace vela;
using namespace vela::test;
using ksfgen::PixelValue;

namespace {

// Packed record fields are compared through a copy: a reference to one
// may be misaligned.
template <typename T>
T Copy(T value)
{
    return value;
}

ksfgen::Settings Small(uint32_t frames)
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.region = {0, 63, 1, 0, 47, 1}; // 64 x 48
    return s;
}

// Every sample of `page` against the generator's value for stored frame
// `frameIndex`; stops at the first difference so a failure names the pixel.
void ExpectGeneratedPixels(const TiffPage& page, uint32_t frameIndex, uint32_t bitDepth)
{
    for (uint32_t y = 0; y < page.height; ++y)
        for (uint32_t x = 0; x < page.width; ++x)
            ASSERT_EQ(page.Sample(x, y), PixelValue(frameIndex, x, y, bitDepth))
                << "frame " << frameIndex << " pixel " << x << "," << y;
}

} // namespace

TEST(TiffFileSave, SinglePageCarriesTheFixedTagsAndNoPageTags)
{
    TempDir dir;
    ksfgen::Settings s = Small(1);
    s.bitDepth = 14;
    Recording recording(s);
    ASSERT_EQ(WriteFrames(recording, dir / "one.tiff", false, {0}), std::vector<bool>{true});

    const TiffFile file = ReadTiff(dir / "one.tiff");
    ASSERT_EQ(file.pages.size(), 1u);
    EXPECT_FALSE(file.bigTiff);
    const TiffPage& page = file.pages[0];
    EXPECT_EQ(page.width, 64u);
    EXPECT_EQ(page.height, 48u);
    EXPECT_EQ(page.bitsPerSample, 16);
    EXPECT_EQ(page.samplesPerPixel, 1);
    EXPECT_EQ(page.sampleFormat, 1);
    EXPECT_EQ(page.photometric, 1);
    EXPECT_EQ(page.planarConfig, 1);
    EXPECT_EQ(page.orientation, 1);
    EXPECT_EQ(page.compression, 1);
    EXPECT_EQ(page.maxSampleValue, std::optional<uint16_t>(16383));
    EXPECT_EQ(page.software, std::optional<std::string>("Halomir"));
    EXPECT_EQ(page.strips, 1u);
    EXPECT_FALSE(page.subfileType.has_value());
    EXPECT_FALSE(page.pageNumber.has_value());
    ExpectGeneratedPixels(page, 0, 14);
}

class TiffStack : public ::testing::TestWithParam<bool> {};

// Three pages declared and the middle frame left out (as the converter skips
// a damaged one): two pages land and Close renumbers them 0 of 2 and 1 of 2
// without touching their pixels (the second page's first sample, 1994, has
// two non-zero bytes).
TEST_P(TiffStack, SkippedFrameLeavesTheWrittenPagesNumberedAndIntact)
{
    const bool bigTiff = GetParam();
    TempDir dir;
    Recording recording(Small(3));
    LogCapture log;
    EXPECT_EQ(WriteFrames(recording, dir / "stack.tiff", bigTiff, {0, 2}), (std::vector<bool>{true, true}));
    EXPECT_TRUE(log.Messages(Log::Level::Error).empty());

    const TiffFile file = ReadTiff(dir / "stack.tiff");
    EXPECT_EQ(file.bigTiff, bigTiff);
    ASSERT_EQ(file.pages.size(), 2u);
    for (uint16_t p = 0; p < 2; ++p) {
        EXPECT_EQ(file.pages[p].subfileType, std::optional<uint32_t>(2));
        EXPECT_EQ(file.pages[p].pageNumber, std::make_optional(std::make_pair(p, uint16_t(2))));
    }
    ExpectGeneratedPixels(file.pages[0], 0, 16);
    ExpectGeneratedPixels(file.pages[1], 2, 16);
    EXPECT_EQ(file.pages[1].Sample(0, 0), 1994u);
}

TEST_P(TiffStack, FullStackKeepsTheDeclaredNumbers)
{
    TempDir dir;
    Recording recording(Small(3));
    EXPECT_EQ(WriteFrames(recording, dir / "stack.tiff", GetParam(), {0, 1, 2}),
              (std::vector<bool>{true, true, true}));
    const TiffFile file = ReadTiff(dir / "stack.tiff");
    ASSERT_EQ(file.pages.size(), 3u);
    for (uint16_t p = 0; p < 3; ++p) {
        EXPECT_EQ(file.pages[p].pageNumber, std::make_optional(std::make_pair(p, uint16_t(3))));
        ExpectGeneratedPixels(file.pages[p], p, 16);
    }
}

// Makes the next page-number correction fail, and disarms the switch when
// the test ends however it ends, so that no later test meets it.
struct FailingPageNumberFix {
    FailingPageNumberFix() { FailNextTiffPageNumberFixForTests(true); }
    ~FailingPageNumberFix() { FailNextTiffPageNumberFixForTests(false); }
};

// A correction that fails after libtiff has closed the file leaves pages
// that promise more pages than there are: Close must say the file is not to
// be trusted. A complete stack needs no correction, so the same failure must
// not reach it.
TEST_P(TiffStack, FailedPageNumberCorrectionFailsTheClose)
{
    const struct {
        std::vector<uint32_t> frames;
        bool fails;
    } cases[] = {{{0}, true}, {{0, 2}, true}, {{0, 1, 2}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames.size() << " of 3 pages");
        TempDir dir;
        Recording recording(Small(3));
        PageComposer composer(recording.header);
        TiffFileSave writer((dir / "s.tiff").string(), recording.header, nullptr, &composer.helper, GetParam());
        ASSERT_TRUE(writer.Open());
        for (uint32_t i : c.frames)
            ASSERT_TRUE(writer.WriteFrame(recording.records[i].data(), nullptr, recording.data[i].data()));
        LogCapture log;
        FailingPageNumberFix failing;
        writer.Close();
        EXPECT_EQ(writer.CloseFailed(), c.fails);
        EXPECT_EQ(log.Messages(Log::Level::Error),
                  c.fails ? std::vector<std::string>{"Failed to fix frame count in multi-page tiff"}
                          : std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(ClassicAndBig, TiffStack, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigTiff" : "Classic"; });

TEST(TiffFileSave, MorePagesThanDeclaredAreRefused)
{
    TempDir dir;
    Recording recording(Small(2));
    LogCapture log;
    EXPECT_EQ(WriteFrames(recording, dir / "s.tiff", false, {0, 1, 1}), (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(log.Contains(Log::Level::Error, "Cannot write more pages to TIFF file than declared during open"));
    EXPECT_EQ(ReadTiff(dir / "s.tiff").pages.size(), 2u);
}

struct SampleWidthCase {
    const char* name;
    uint8_t imageFormat;
    uint16_t bitDepth;
    uint16_t bitsPerSample;
    std::optional<uint16_t> maxSampleValue;
};

class TiffSampleWidth : public ::testing::TestWithParam<SampleWidthCase> {};

TEST_P(TiffSampleWidth, BitsPerSampleAndMaxSampleValueFollowTheFormat)
{
    const SampleWidthCase& c = GetParam();
    TempDir dir;
    ksfgen::Settings s = Small(1);
    s.imageFormat = c.imageFormat;
    s.bitDepth = c.bitDepth;
    Recording recording(s);
    ASSERT_EQ(WriteFrames(recording, dir / "p.tiff", false, {0}), std::vector<bool>{true});
    const TiffFile file = ReadTiff(dir / "p.tiff");
    ASSERT_EQ(file.pages.size(), 1u);
    EXPECT_EQ(file.pages[0].bitsPerSample, c.bitsPerSample);
    EXPECT_EQ(file.pages[0].maxSampleValue, c.maxSampleValue);
    ExpectGeneratedPixels(file.pages[0], 0, c.bitDepth);
}

INSTANTIATE_TEST_SUITE_P(Formats, TiffSampleWidth,
                         ::testing::Values(SampleWidthCase{"Mono8", ksfgen::imageformat::Mono8, 8, 8, 255},
                                           SampleWidthCase{"Mono16At12Bits", ksfgen::imageformat::Mono16, 12, 16,
                                                           4095},
                                           SampleWidthCase{"Mono16", ksfgen::imageformat::Mono16, 16, 16, 65535},
                                           SampleWidthCase{"Mono32", ksfgen::imageformat::Mono32, 32, 32,
                                                           std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffFileSave, PackedTwelveBitFramesAreUnpacked)
{
    TempDir dir;
    ksfgen::Settings s = Small(2);
    s.region = {0, 60, 1, 0, 50, 1}; // 61 x 51: an odd pixel count ends the packed stream mid-pair
    s.bitDepth = 12;
    s.imageCompression = ksfgen::kCompressionBitpack12;
    Recording recording(s);
    ASSERT_EQ(WriteFrames(recording, dir / "packed.tiff", false, {0, 1}), (std::vector<bool>{true, true}));
    const TiffFile file = ReadTiff(dir / "packed.tiff");
    ASSERT_EQ(file.pages.size(), 2u);
    for (uint32_t p = 0; p < 2; ++p) {
        EXPECT_EQ(file.pages[p].bitsPerSample, 16);
        EXPECT_EQ(file.pages[p].maxSampleValue, std::optional<uint16_t>(4095));
        ExpectGeneratedPixels(file.pages[p], p, 12);
    }
}

// The description stored in each page is the one of the record the writer
// encoded for that frame, with the writer's header (alignment dropped).
TEST(TiffFileSave, EachPageDescribesItsEncodedRecord)
{
    TempDir dir;
    ksfgen::Settings s = Small(2);
    s.version = 8;
    s.flags = ksfgen::kFlagAlignment;
    s.alignment = 512;
    Recording recording(s);
    PageComposer composer(recording.header);
    TiffFileSave writer((dir / "d.tiff").string(), recording.header, nullptr, &composer.helper, false);
    ASSERT_TRUE(writer.Open());
    EXPECT_EQ(Copy(writer.header.alignment), 0);
    EXPECT_EQ(Copy(writer.header.flags & kKsfFlagAlignment), 0);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(writer.WriteFrame(recording.records[i].data(), nullptr, recording.data[i].data()));
        expected.push_back(DescribeFrame(writer.header, writer.frameHeaderBuffer, nullptr));
    }
    writer.Close();
    const TiffFile file = ReadTiff(dir / "d.tiff");
    ASSERT_EQ(file.pages.size(), 2u);
    for (size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(file.pages[p].description, std::optional<std::string>(expected[p]));
        EXPECT_NE(expected[p].find("frameNr=" + std::to_string(p + 1)), std::string::npos) << expected[p];
    }
}

// --- Open -------------------------------------------------------------------

struct OpenCase {
    const char* name;
    uint32_t frameCount;
    uint32_t frameDataSize; // 0: a small frame
    bool bigTiff;
    const char* error; // null: opens
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class TiffOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(TiffOpen, DeclaredSizeIsCheckedBeforeTheFileIsCreated)
{
    const OpenCase& c = GetParam();
    KsfHeader header{};
    std::memcpy(header.signature, kKsfSignature, 4);
    header.version = 9;
    header.bitDepth = 16;
    header.frameCount = c.frameCount;
    header.frameHeaderSize = 54;
    header.region = {0, 7, 1, 0, 7, 1};
    header.frameDataSize = c.frameDataSize ? c.frameDataSize : 128;
    if (c.frameDataSize == 8388608u)
        header.region = {0, 2047, 1, 0, 2047, 1}; // 2048 x 2048 x 2 bytes

    FrameProcessor processor;
    FrameProcessingHelper helper;
    helper.frameProcessor = &processor;
    const Region r = header.region;
    helper.bitmap = std::make_unique<Bitmap>(r.x2 + 1u, r.y2 + 1u, BitmapFormat{}); // no pixels needed to open

    TempDir dir;
    LogCapture log;
    TiffFileSave writer((dir / "o.tiff").string(), header, nullptr, &helper, c.bigTiff);
    const bool opened = writer.Open();
    EXPECT_EQ(opened, c.error == nullptr);
    EXPECT_EQ(std::filesystem::exists(dir / "o.tiff"), opened);
    if (c.error) {
        EXPECT_EQ(log.Messages(Log::Level::Error), std::vector<std::string>{c.error});
    }
    writer.Close();
}

constexpr const char* kBigTiffAdvice =
    "The libtiff is unable to store Classic TIFF files bigger than 4GB, use Big TIFF instead";
constexpr const char* kTooManyPages =
    "TIFF format is unable to store more than 65536 pages, use --mode=big-stack instead";

INSTANTIATE_TEST_SUITE_P(
    Limits, TiffOpen,
    ::testing::Values(OpenCase{"Classic511PagesOf8MiB", 511, 8388608u, false, nullptr},
                      OpenCase{"Classic512PagesOf8MiB", 512, 8388608u, false, kBigTiffAdvice},
                      OpenCase{"Big512PagesOf8MiB", 512, 8388608u, true, nullptr},
                      // Each page is reckoned at its data plus 1500 bytes of
                      // directory and description: 65535 x (64037 + 1500) and
                      // 1 x (4294965795 + 1500) are exactly 4 GiB - 1, which
                      // still fits; one byte more a page does not, though the
                      // data alone would.
                      OpenCase{"ClassicManyPagesUpToTheLimit", 65535, 64037u, false, nullptr},
                      OpenCase{"ClassicManyPagesOneByteEachOver", 65535, 64038u, false, kBigTiffAdvice},
                      OpenCase{"BigManyPagesOneByteEachOver", 65535, 64038u, true, nullptr},
                      OpenCase{"ClassicOnePageUpToTheLimit", 1, 4294965795u, false, nullptr},
                      OpenCase{"ClassicOnePageOneByteOver", 1, 4294965796u, false, kBigTiffAdvice},
                      OpenCase{"Classic65535Pages", 65535, 0, false, nullptr},
                      OpenCase{"Classic65536Pages", 65536, 0, false, kTooManyPages},
                      // BigTIFF has no page limit: its pages then go without
                      // PageNumber.
                      OpenCase{"Big65536Pages", 65536, 0, true, nullptr},
                      OpenCase{"BigFourBillionPages", 0xFFFFFFFFu, 0, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TiffOpen, HelperMustBeCompleteAndMatchTheFrameSize)
{
    Recording recording(Small(1));
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(FrameProcessingHelper&)> spoil;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no processor", [](FrameProcessingHelper& h) { h.frameProcessor = nullptr; },
         "Given frame processing helper not initialized"},
        {"no bitmap", [](FrameProcessingHelper& h) { h.bitmap.reset(); },
         "Given frame processing helper not initialized"},
        {"bitmap larger", [](FrameProcessingHelper& h) { h.bitmap = std::make_unique<Bitmap>(65, 48, BitmapFormat{}); },
         "Given helper bitmap is too small"},
        {"bitmap shorter", [](FrameProcessingHelper& h) { h.bitmap = std::make_unique<Bitmap>(64, 47, BitmapFormat{}); },
         "Given helper bitmap is too small"},
        {"bitmap packed",
         [](FrameProcessingHelper& h) { h.bitmap->format.imageCompression = ImageCompression::Bitpack12; },
         "TIFF format doesn't support ORVIX compressions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageComposer composer(recording.header);
        c.spoil(composer.helper);
        LogCapture log;
        TiffFileSave writer((dir / "x.tiff").string(), recording.header, nullptr, &composer.helper, false);
        EXPECT_FALSE(writer.Open());
        EXPECT_EQ(log.Messages(Log::Level::Error), std::vector<std::string>{c.error});
    }
    LogCapture log;
    TiffFileSave writer((dir / "x.tiff").string(), recording.header, nullptr, nullptr, false);
    EXPECT_FALSE(writer.Open());
    EXPECT_TRUE(log.Contains(Log::Level::Error, "Given frame processing helper not initialized"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.tiff"));
}

// The composer (and with it the page encoder) serves writer after writer,
// as the converter keeps it across files: each writer still compresses with
// its own codec and level. Every file must be byte for byte the one a fresh
// composer writes with that writer's setting.
TEST(TiffFileSave, EachWriterCompressesWithItsOwnCodecAndLevel)
{
    const Recording recording(Small(3));
    TempDir dir;
    const auto write = [&](PageComposer& composer, const TiffCompression& compression,
                           const std::filesystem::path& path) {
        TiffFileSave writer(path.string(), recording.header, nullptr, &composer.helper, false);
        writer.CompressWith(compression);
        ASSERT_TRUE(writer.Open());
        for (uint32_t i = 0; i < recording.header.frameCount; ++i)
            ASSERT_TRUE(writer.WriteFrame(recording.records[i].data(), nullptr, recording.data[i].data()));
        writer.Close();
        ASSERT_FALSE(writer.CloseFailed());
    };
    const TiffCompression settings[] = {
        {TiffCodec::Deflate, 0}, {TiffCodec::Deflate, 9}, {TiffCodec::Zstd, 1},
        {TiffCodec::Zstd, 19},   {TiffCodec::Lzw, 0},     {TiffCodec::Deflate, 9},
    };
    PageComposer shared(recording.header);
    for (size_t i = 0; i < std::size(settings); ++i) {
        const TiffCompression& c = settings[i];
        SCOPED_TRACE(std::string(InfoOf(c.codec).word) + " " + std::to_string(c.level));
        const auto file = dir / (std::to_string(i) + ".tiff");
        const auto alone = dir / (std::to_string(i) + "-alone.tiff");
        write(shared, c, file);
        PageComposer fresh(recording.header);
        write(fresh, c, alone);
        EXPECT_EQ(ReadFile(file), ReadFile(alone));
    }
}
