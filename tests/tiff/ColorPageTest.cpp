// Colour frames with a colour context: the page is the colour helper's RGB
// output, three samples per pixel, white-balanced with each frame's scales.
#include "runtime/ColorRuntimeLoader.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

using namespace vela;
using namespace vela::test;

namespace {

class ColorPage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        BindDriver(); // frames with embedded metadata are decoded through it
        auto* loader = ColorRuntimeLoader::GetInstance();
        loader->Load((BinDir() / ColorRuntimeLoader::LibraryFileName()).string());
        if (!loader->LoadSymbols(false))
            throw std::runtime_error("the colour helper of this build lacks entry points");
    }
    static void TearDownTestSuite()
    {
        ColorRuntimeLoader::GetInstance()->Unload();
        ColorRuntimeLoader::ReleaseInstance();
        UnbindDriver();
    }

    void SetUp() override
    {
        symbols = ColorRuntimeLoader::GetInstance()->GetSymbols();
        ASSERT_NE(symbols, nullptr);
        ASSERT_EQ(symbols->oz_color_context_create(&context), 0);
    }
    void TearDown() override { symbols->oz_color_context_release(&context); }

    // The context a converter sets up for a colour file of this size.
    void Configure(int32_t colorMask, uint16_t bitDepth, uint16_t width, uint16_t height)
    {
        auto* fields = reinterpret_cast<OzColorContextFields*>(context);
        fields->colorMask = colorMask;
        fields->bitDepth = bitDepth;
        fields->formatCode = OZ_COLOR_FORMAT_16;
        fields->width = width;
        fields->height = height;
        ASSERT_EQ(symbols->oz_color_context_apply_changes(context), 0);
    }

    const ColorSymbols* symbols = nullptr;
    OzColorContext* context = nullptr;
};

// An RGB page for `header`: the converter's page bitmap when a colour
// context is in use.
std::unique_ptr<Bitmap> RgbPageFor(const KsfHeader& header)
{
    auto mono = PageBitmapFor(header);
    BitmapFormat format = mono->format;
    format.pixelType = BitmapPixelType::Rgb;
    format.imageFormat = ImageFormatFor(BitmapPixelType::Rgb, format.dataType);
    format.colorMask = static_cast<ColorMask>(header.colorMask);
    auto page = std::make_unique<Bitmap>(mono->width, mono->height, format);
    page->AllocateData();
    return page;
}

// A 12-bit RGGB mosaic of 32 x 24 pixels, 16 bits a sample.
ksfgen::Settings RggbSettings(uint32_t frames)
{
    ksfgen::Settings s;
    s.frameCount = frames;
    s.version = 9;
    s.region = {0, 31, 1, 0, 23, 1};
    s.bitDepth = 12;
    s.colorMask = 2; // Rggb
    s.imageFormat = ksfgen::imageformat::Bayer16;
    return s;
}

// The RGGB mosaic flat at 1000, frame i white-balanced with scales[i].
ksfgen::Settings FlatGreySettings(std::vector<std::array<float, 3>> scales)
{
    ksfgen::Settings s = RggbSettings(uint32_t(scales.size()));
    s.customizeFrame = [scales](uint32_t i, ksfgen::FrameSpec& f) {
        f.frameData.assign(32 * 24 * 2, 0);
        for (size_t k = 0; k < f.frameData.size(); k += 2) {
            const uint16_t grey = 1000;
            std::memcpy(&f.frameData[k], &grey, 2);
        }
        f.colorWbScaleRed = scales.at(i)[0];
        f.colorWbScaleGreen = scales.at(i)[1];
        f.colorWbScaleBlue = scales.at(i)[2];
    };
    return s;
}

} // namespace

// A flat grey mosaic of 1000 with per-frame scales: the first frame's
// (2, 1, 0.5) gives (2000, 1000, 500) everywhere, the second frame's
// (1, 1, 1) must reach the context too and gives grey again.
TEST_F(ColorPage, FlatMosaicBecomesWhiteBalancedRgb)
{
    Recording recording(FlatGreySettings({{2.0f, 1.0f, 0.5f}, {1.0f, 1.0f, 1.0f}}));
    Configure(2, 12, 32, 24);

    PageComposer composer(recording.header);
    composer.helper.bitmap = RgbPageFor(recording.header);
    composer.helper.colorContext = context;
    TempDir dir;
    ASSERT_EQ(WriteFrames(recording, dir / "rgb.tiff", false, {0, 1}, &composer), (std::vector<bool>{true, true}));

    const TiffFile file = ReadTiff(dir / "rgb.tiff");
    ASSERT_EQ(file.pages.size(), 2u);
    const uint32_t expected[2][3] = {{2000, 1000, 500}, {1000, 1000, 1000}};
    for (uint32_t p = 0; p < 2; ++p) {
        const TiffPage& page = file.pages[p];
        EXPECT_EQ(page.samplesPerPixel, 3);
        EXPECT_EQ(page.photometric, 1);
        EXPECT_EQ(page.bitsPerSample, 16);
        EXPECT_EQ(page.maxSampleValue, std::optional<uint16_t>(4095));
        for (uint32_t y = 0; y < page.height; ++y)
            for (uint32_t x = 0; x < page.width; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(page.Sample(x, y, c), expected[p][c])
                        << "page " << p << " pixel " << x << "," << y << " channel " << c;
    }
}

// A frame the colour helper refuses fails its page, and the error line
// carries the helper's own reason, so a user sees why.
TEST_F(ColorPage, HelperRefusalNamesItsReason)
{
    Recording recording(RggbSettings(1));
    Configure(2, 12, 16, 16); // smaller than the frame's 32 x 24

    PageComposer composer(recording.header);
    composer.helper.bitmap = RgbPageFor(recording.header);
    composer.helper.colorContext = context;
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(WriteFrames(recording, dir / "rgb.tiff", false, {0}, &composer), (std::vector<bool>{false}));
    EXPECT_TRUE(log.Contains(Log::Level::Error,
                             "Failed to process frame - Unable to debayer and white-balance frame "
                             "(oz_color_debayer_and_white_balance: ROI of 32x24 binned pixels does not match the "
                             "colour context's image of 16x16 pixels)"))
        << ::testing::PrintToString(log.Messages(Log::Level::Error));
}

// The debayered copy of a ROI is kept for the next frame; when that ROI is
// header-only in the next frame, its area there is background, not the
// earlier frame's colours. Every frame generates the same samples for a ROI,
// so page 2 must be page 1 with ROI b's area cleared.
TEST_F(ColorPage, HeaderOnlyRoiLeavesBackgroundOnTheNextPage)
{
    const Region a{0, 15, 1, 0, 7, 1}, b{20, 35, 1, 10, 17, 1};
    for (const uint8_t compression : {uint8_t(0), ksfgen::kCompressionBitpack12}) {
        SCOPED_TRACE(compression ? "packed" : "unpacked");
        Recording recording = VaryingMetadataRecording(
            {0, 63, 1, 0, 47, 1}, {{RoiAt(1, a), RoiAt(2, b)}, {RoiAt(1, a), RoiAt(2, b, true)}}, compression, 2);
        Configure(2, recording.header.bitDepth, 64, 48);
        PageComposer composer(recording.header);
        composer.helper.bitmap = RgbPageFor(recording.header);
        composer.helper.colorContext = context;
        TempDir dir;
        LogCapture log;
        ASSERT_EQ(WriteFrames(recording, dir / "rgb.tiff", false, {0, 1}, &composer),
                  (std::vector<bool>{true, true}))
            << ::testing::PrintToString(log.Messages(Log::Level::Error));

        const TiffFile file = ReadTiff(dir / "rgb.tiff");
        ASSERT_EQ(file.pages.size(), 2u);
        const TiffPage &first = file.pages[0], &second = file.pages[1];
        ASSERT_EQ(first.samplesPerPixel, 3);
        uint64_t lit = 0;
        for (uint32_t y = 0; y < 48; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const bool inB = x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2;
                for (uint32_t c = 0; c < 3; ++c) {
                    lit += first.Sample(x, y, c) != 0 && inB;
                    ASSERT_EQ(second.Sample(x, y, c), inB ? 0u : first.Sample(x, y, c))
                        << "pixel " << x << "," << y << " channel " << c;
                }
            }
        EXPECT_GT(lit, 0u) << "ROI b had colours on the first page";
    }
}

// A scale the colour helper refuses fails every frame that carries it, not
// only the first: the context must not take the refused scale for its own.
// A later frame with an acceptable scale is balanced with that one.
TEST_F(ColorPage, RefusedScaleFailsEveryFrameCarryingIt)
{
    Recording recording(FlatGreySettings({{-1.0f, 1.0f, 1.0f}, {-1.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 1.0f}}));
    Configure(2, 12, 32, 24);
    PageComposer composer(recording.header);
    composer.helper.bitmap = RgbPageFor(recording.header);
    composer.helper.colorContext = context;
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(WriteFrames(recording, dir / "rgb.tiff", false, {0, 1, 2}, &composer),
              (std::vector<bool>{false, false, true}));
    const std::vector<std::string> errors = log.Messages(Log::Level::Error);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& e) {
                                return e.rfind("Failure applying color context changes (", 0) == 0 &&
                                       e.find("-1") != std::string::npos;
                            }),
              2)
        << ::testing::PrintToString(errors);

    const TiffFile file = ReadTiff(dir / "rgb.tiff");
    ASSERT_EQ(file.pages.size(), 1u);
    for (uint32_t c = 0; c < 3; ++c)
        EXPECT_EQ(file.pages[0].Sample(5, 5, c), c == 0 ? 2000u : 1000u) << "channel " << c;
}
