// Colour recordings converted end to end with --tiff-opt-full: the real
// ksf2tiff debayers and white-balances every frame. Each mosaic holds one
// value on all its red sites, another on its green and a third on its blue
// ones, so the colour of every pixel of the RGB page is known from the
// mosaic alone, and sites taken for another colour show as wrong colours.
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

struct Rgb {
    uint32_t red, green, blue;
};

struct Scales {
    float red = 1.0f, green = 1.0f, blue = 1.0f;
};

// What one stored frame holds: the value of each colour's sites and the
// white-balance scales of its record (version 7 and later).
struct FrameContent {
    Rgb mosaic;
    Scales scales;
};

struct ColourFile {
    uint8_t colorMask = 2;
    uint16_t version = 9;
    uint8_t imageFormat = ksfgen::imageformat::Bayer16;
    bool packed = false; // 12-bit samples packed back to back (Bayer16 only)
    ksfgen::Region region{0, 31, 1, 0, 15, 1}; // 32 x 16
    std::vector<FrameContent> frames;

    uint32_t Width() const { return (uint32_t(region.x2) - region.x1 + 1) / region.xBin; }
    uint32_t Height() const { return (uint32_t(region.y2) - region.y1 + 1) / region.yBin; }
    uint32_t MaxValue() const { return imageFormat == ksfgen::imageformat::Bayer8 ? 255 : 4095; }
};

// The colour of the site at sensor pixel (x, y): the mask names the 2 x 2
// pattern at the sensor's first pixel, row by row.
char SiteColour(uint8_t colorMask, uint32_t x, uint32_t y)
{
    static const char* const patterns[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
    return patterns[colorMask - 2][(y % 2) * 2 + x % 2];
}

// The sample the flat mosaic of `values` holds at pixel (x, y) of `file`. A
// binned file gets the same pattern, counted in binned pixels.
uint32_t MosaicSample(const ColourFile& file, Rgb values, uint32_t x, uint32_t y)
{
    const char site = SiteColour(file.colorMask, file.region.x1 + x, file.region.y1 + y);
    return site == 'R' ? values.red : site == 'G' ? values.green : values.blue;
}

std::vector<uint8_t> FlatMosaic(const ColourFile& file, Rgb values)
{
    std::vector<uint32_t> samples;
    for (uint32_t y = 0; y < file.Height(); ++y)
        for (uint32_t x = 0; x < file.Width(); ++x)
            samples.push_back(MosaicSample(file, values, x, y));
    if (file.packed)
        return ksfgen::PackSamples(samples, 12);
    const uint32_t bytes = file.imageFormat == ksfgen::imageformat::Bayer8 ? 1 : 2;
    std::vector<uint8_t> data;
    for (const uint32_t value : samples)
        for (uint32_t b = 0; b < bytes; ++b)
            data.push_back(uint8_t(value >> (8 * b)));
    return data;
}

void Write(const fs::path& path, const ColourFile& file)
{
    ksfgen::Settings s;
    s.version = file.version;
    s.colorMask = file.colorMask;
    s.imageFormat = file.imageFormat;
    s.imageCompression = file.packed ? ksfgen::kCompressionBitpack12 : ksfgen::kCompressionNone;
    s.bitDepth = file.imageFormat == ksfgen::imageformat::Bayer8 ? 8 : 12;
    s.region = file.region;
    s.frameCount = uint32_t(file.frames.size());
    s.customizeFrame = [&file](uint32_t i, ksfgen::FrameSpec& f) {
        f.frameData = FlatMosaic(file, file.frames[i].mosaic);
        f.colorWbScaleRed = file.frames[i].scales.red;
        f.colorWbScaleGreen = file.frames[i].scales.green;
        f.colorWbScaleBlue = file.frames[i].scales.blue;
    };
    ksfgen::KsfGenerator(s).WriteFile(path.string());
}

// A site's value times its scale, rounded to nearest and clipped to the
// file's range, as the colour helper documents it.
uint32_t Balanced(uint32_t value, float scale, uint32_t maxValue)
{
    const float product = std::min(std::max(float(value) * scale, 0.0f), float(maxValue));
    return uint32_t(std::nearbyint(product));
}

Rgb Expected(const FrameContent& frame, uint32_t maxValue)
{
    return {Balanced(frame.mosaic.red, frame.scales.red, maxValue),
            Balanced(frame.mosaic.green, frame.scales.green, maxValue),
            Balanced(frame.mosaic.blue, frame.scales.blue, maxValue)};
}

// Every pixel of `page`, borders included: a flat mosaic mirrored at the
// borders keeps each site's colour there too.
::testing::AssertionResult IsRgbPage(const TiffPage& page, uint32_t width, uint32_t height, Rgb colour)
{
    if (page.samplesPerPixel != 3 || page.width != width || page.height != height)
        return ::testing::AssertionFailure() << "page of " << page.width << "x" << page.height << " with "
                                             << page.samplesPerPixel << " samples per pixel, not " << width << "x"
                                             << height << " RGB";
    const uint32_t want[3] = {colour.red, colour.green, colour.blue};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                if (page.Sample(x, y, c) != want[c])
                    return ::testing::AssertionFailure()
                           << "pixel " << x << "," << y << " is (" << page.Sample(x, y, 0) << ", "
                           << page.Sample(x, y, 1) << ", " << page.Sample(x, y, 2) << "), not (" << want[0] << ", "
                           << want[1] << ", " << want[2] << ")";
    return ::testing::AssertionSuccess();
}

ProcessResult Convert(const TempDir& dir, const std::string& mode, bool fullProcessing = true)
{
    std::vector<std::string> argv{ConverterPath().string(), "--mode=" + mode};
    if (fullProcessing)
        argv.push_back("--tiff-opt-full");
    return RunProcess(argv, dir.Path());
}

// The pages `file` was converted to as `base` in `mode` (one stack, or one
// file per frame, frames numbered from 1), against its frames' colours.
void ExpectPages(const TempDir& dir, const std::string& base, const std::string& mode, const ColourFile& file)
{
    std::vector<TiffPage> pages;
    if (mode == "single") {
        for (size_t i = 0; i < file.frames.size(); ++i) {
            const TiffFile single = ReadTiff(dir / (base + "_" + std::to_string(i + 1) + ".tiff"));
            ASSERT_EQ(single.pages.size(), 1u) << base << " frame " << i;
            pages.push_back(single.pages[0]);
        }
    } else {
        pages = ReadTiff(dir / (base + ".tiff")).pages;
    }
    ASSERT_EQ(pages.size(), file.frames.size()) << base;
    for (size_t i = 0; i < file.frames.size(); ++i)
        EXPECT_TRUE(IsRgbPage(pages[i], file.Width(), file.Height(), Expected(file.frames[i], file.MaxValue())))
            << base << " frame " << i;
}

// Distinct values for the three colours, and scales that tell them apart
// again: a site taken for another colour gets another value and another
// scale.
constexpr Rgb kMosaic{800, 1500, 2600};
constexpr Scales kScales{1.5f, 1.0f, 0.75f};

} // namespace

// Every Bayer arrangement, in both sample sizes and with regions that start
// on an odd sensor column or row (which shifts the pattern's phase). Packed
// 12-bit samples are unpacked before debayering: they give the colours of
// the same samples stored whole.
TEST(ColorConvert, EachMaskGivesEverySiteItsOwnColour)
{
    const struct Case {
        const char* name;
        uint8_t mask;
        uint8_t format;
        ksfgen::Region region;
        Rgb mosaic;
        bool packed = false;
    } cases[] = {
        {"RGGB", 2, ksfgen::imageformat::Bayer16, {0, 31, 1, 0, 15, 1}, kMosaic},
        {"GRBG", 3, ksfgen::imageformat::Bayer16, {0, 31, 1, 0, 15, 1}, kMosaic},
        {"GBRG", 4, ksfgen::imageformat::Bayer16, {0, 31, 1, 0, 15, 1}, kMosaic},
        {"BGGR", 5, ksfgen::imageformat::Bayer16, {0, 31, 1, 0, 15, 1}, kMosaic},
        {"GBRG, 8-bit", 4, ksfgen::imageformat::Bayer8, {0, 31, 1, 0, 15, 1}, {60, 110, 200}},
        {"BGGR, 8-bit", 5, ksfgen::imageformat::Bayer8, {0, 31, 1, 0, 15, 1}, {60, 110, 200}},
        {"RGGB from an odd column and row", 2, ksfgen::imageformat::Bayer16, {1, 32, 1, 3, 18, 1}, kMosaic},
        {"BGGR from an odd column", 5, ksfgen::imageformat::Bayer16, {5, 36, 1, 2, 17, 1}, kMosaic},
        {"GBRG from an odd row", 4, ksfgen::imageformat::Bayer16, {2, 33, 1, 1, 16, 1}, kMosaic},
        {"RGGB, packed", 2, ksfgen::imageformat::Bayer16, {0, 31, 1, 0, 15, 1}, kMosaic, true},
        {"GBRG from an odd row, packed", 4, ksfgen::imageformat::Bayer16, {2, 33, 1, 1, 16, 1}, kMosaic, true},
        // Every bit of the 12 set somewhere, and red clipping at 4095.
        {"BGGR, packed, full range", 5, ksfgen::imageformat::Bayer16, {0, 31, 1, 0, 15, 1}, {4095, 2730, 1365}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColourFile file;
        file.colorMask = c.mask;
        file.imageFormat = c.format;
        file.region = c.region;
        file.packed = c.packed;
        file.frames = {{c.mosaic, kScales}};
        TempDir dir;
        Write(dir / "c.ksf", file);
        const ProcessResult r = Convert(dir, "stack");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectPages(dir, "c", "stack", file);
    }
}

// One run over files of other sizes and patterns: the colour context and the
// page bitmap follow each file (width growing, height growing, width
// shrinking, then only the Bayer pattern changing), and each file's own
// colours reach its pages.
TEST(ColorConvert, FilesOfOtherSizesOrPatternsInOneRun)
{
    const struct {
        ksfgen::Region region;
        uint8_t mask;
    } kinds[] = {
        {{0, 31, 1, 0, 15, 1}, 2}, // 32 x 16, RGGB
        {{0, 47, 1, 0, 15, 1}, 2}, // 48 x 16
        {{0, 47, 1, 0, 23, 1}, 2}, // 48 x 24
        {{0, 23, 1, 0, 23, 1}, 2}, // 24 x 24
        {{0, 23, 1, 0, 23, 1}, 3}, // 24 x 24, GRBG
        {{0, 23, 1, 0, 23, 1}, 5}, // 24 x 24, BGGR
    };
    for (const char* mode : {"stack", "single"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::vector<ColourFile> files;
        for (uint32_t i = 0; i < std::size(kinds); ++i) {
            ColourFile file;
            file.region = kinds[i].region;
            file.colorMask = kinds[i].mask;
            file.frames = {{{800 + 100 * i, 1500 - 100 * i, 2600 + 100 * i}, kScales}};
            files.push_back(file);
            Write(dir / (std::string(1, char('a' + i)) + ".ksf"), files.back());
        }
        const ProcessResult r = Convert(dir, mode);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (size_t i = 0; i < files.size(); ++i)
            ExpectPages(dir, std::string(1, char('a' + i)), mode, files[i]);
    }
}

// Scales of version 7 records that change in one channel alone, up, down to
// 0 (which blanks the channel) and back to 1: each page follows its own
// frame's scales, whether the frames follow each other in one file or each
// is a file of its own (of one kind, so that the colour context is kept from
// file to file).
TEST(ColorConvert, EachFrameIsBalancedWithItsOwnScales)
{
    const struct {
        const char* name;
        float Scales::*scale;
    } channels[] = {{"red", &Scales::red}, {"green", &Scales::green}, {"blue", &Scales::blue}};
    const float values[] = {1.0f, 2.0f, 2.0f, 0.0f, 0.5f, 1.0f};
    for (const auto& channel : channels) {
        ColourFile file;
        file.version = 7;
        for (const float value : values) {
            Scales scales;
            scales.*channel.scale = value;
            file.frames.push_back({kMosaic, scales});
        }
        for (const bool filePerFrame : {false, true}) {
            for (const char* mode : {"stack", "single"}) {
                SCOPED_TRACE(std::string(channel.name) + (filePerFrame ? ", a file per frame, " : ", one file, ") +
                             mode);
                TempDir dir;
                std::vector<std::pair<std::string, ColourFile>> written;
                if (filePerFrame) {
                    for (size_t i = 0; i < file.frames.size(); ++i) {
                        ColourFile single = file;
                        single.frames = {file.frames[i]};
                        written.emplace_back(std::string(1, char('a' + i)), single);
                    }
                } else {
                    written.emplace_back("c", file);
                }
                for (const auto& [base, content] : written)
                    Write(dir / (base + ".ksf"), content);
                const ProcessResult r = Convert(dir, mode);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                for (const auto& [base, content] : written)
                    ExpectPages(dir, base, mode, content);
            }
        }
    }
}

// A binned mosaic mixes the colours of its sites, so a colour file binned
// along either axis, or both, is written as recorded: one sample a pixel,
// the recorded values, also with full processing asked for.
TEST(ColorConvert, BinnedFilesStayMosaics)
{
    const struct {
        const char* name;
        ksfgen::Region region;
    } cases[] = {
        {"binned vertically", {0, 31, 1, 0, 31, 2}},
        {"binned horizontally", {0, 63, 2, 0, 15, 1}},
        {"binned both ways", {0, 63, 2, 0, 31, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ColourFile file;
        file.region = c.region;
        file.frames = {{kMosaic, kScales}};
        TempDir dir;
        Write(dir / "c.ksf", file);
        const ProcessResult r = Convert(dir, "stack");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const TiffFile tiff = ReadTiff(dir / "c.tiff");
        ASSERT_EQ(tiff.pages.size(), 1u);
        const TiffPage& page = tiff.pages[0];
        ASSERT_EQ(page.samplesPerPixel, 1u);
        ASSERT_EQ(page.width, file.Width());
        ASSERT_EQ(page.height, file.Height());
        for (uint32_t y = 0; y < page.height; ++y)
            for (uint32_t x = 0; x < page.width; ++x)
                ASSERT_EQ(page.Sample(x, y), MosaicSample(file, kMosaic, x, y)) << "pixel " << x << "," << y;
    }
}

// Colour mask 6 names no Bayer pattern: the file is refused before any
// output is opened, with full processing (the colour helper refuses the
// mask) and without it (the page cannot be set up).
TEST(ColorConvert, UnknownColourMaskIsRefusedBeforeAnyOutput)
{
    const struct {
        const char* name;
        bool fullProcessing;
        const char* error;
    } cases[] = {
        {"as recorded", false, "[E] Unsupported color mask 6\n"},
        {"full processing", true,
         "[E] Failure applying color context changes (Invalid colour context: colour mask 6 is not a Bayer "
         "pattern (2 to 5))\n"},
    };
    ksfgen::Settings s;
    s.colorMask = 6;
    s.imageFormat = ksfgen::imageformat::Bayer16;
    s.bitDepth = 12;
    s.region = {0, 31, 1, 0, 15, 1};
    s.frameCount = 2;
    for (const auto& c : cases) {
        for (const char* mode : {"stack", "single"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            TempDir dir;
            ksfgen::KsfGenerator(s).WriteFile((dir / "c.ksf").string());
            const ProcessResult r = Convert(dir, mode, c.fullProcessing);
            EXPECT_EQ(r.exitCode, 3);
            EXPECT_EQ(r.err, c.error);
            // Not even opened and removed again.
            EXPECT_EQ(r.out.find("Removed output file"), std::string::npos) << r.out;
            EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.Path()), fs::directory_iterator()),
                      std::vector<fs::path>{dir / "c.ksf"});
        }
    }
}

// --- White balance that must not outlive its frame or its file ---------------

// Frames whose scales the colour helper refuses (a negative one) fail one by
// one, also when the frame before carried the same scales, and leave no
// page; a frame with valid scales among them gets its own balance.
TEST(ColorConvert, RefusedScalesFailEveryFrameThatCarriesThem)
{
    const Scales refused{-1.0f, 1.0f, 1.0f};
    const struct Case {
        const char* name;
        std::vector<Scales> scales;
    } cases[] = {
        {"every frame refused", {refused, refused, refused}},
        {"a valid frame among them", {refused, refused, kScales, refused, refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColourFile file;
        for (const Scales& s : c.scales)
            file.frames.push_back({kMosaic, s});
        TempDir dir;
        Write(dir / "c.ksf", file);
        const ProcessResult r = Convert(dir, "single");
        EXPECT_EQ(r.exitCode, 3);
        std::string errors;
        for (size_t i = 0; i < c.scales.size(); ++i) {
            const std::string name = "c_" + std::to_string(i + 1) + ".tiff";
            if (c.scales[i].red >= 0) {
                const TiffFile page = ReadTiff(dir / name);
                ASSERT_EQ(page.pages.size(), 1u);
                EXPECT_TRUE(IsRgbPage(page.pages[0], file.Width(), file.Height(),
                                      Expected(file.frames[i], file.MaxValue())))
                    << name;
                continue;
            }
            EXPECT_FALSE(fs::exists(dir / name)) << name;
            EXPECT_EQ(r.out.find("created file './" + name + "'"), std::string::npos) << r.out;
            errors += "[E] Failure applying color context changes (Invalid colour context: white-balance scales -1, "
                      "1, 1 are not all finite and >= 0)\n"
                      "[E] Cannot write frame for stack index " +
                      std::to_string(i) + ", frame number " + std::to_string(i + 1) + ", skipping this frame\n";
        }
        EXPECT_EQ(r.err, errors);
    }
}

// A file whose records carry no scales (before version 7) is balanced
// neutrally, as when it is converted alone, also right after a file whose
// frames carried other scales: of the same size (the colour context is kept
// for it) or of another.
TEST(ColorConvert, FileWithoutScalesIsBalancedNeutrallyAfterOneWithScales)
{
    ColourFile without;
    without.version = 6;
    without.frames = {{kMosaic, {}}, {{900, 1400, 2200}, {}}};
    const struct Case {
        const char* name;
        bool before; // a file with scales is converted first
        ksfgen::Region regionBefore;
    } cases[] = {
        {"alone", false, {}},
        {"after one of the same size", true, without.region},
        {"after one of another size", true, {0, 47, 1, 0, 23, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ColourFile with;
        with.version = 7;
        with.region = c.regionBefore;
        with.frames = {{kMosaic, {2.0f, 1.0f, 1.0f}}};
        if (c.before)
            Write(dir / "a.ksf", with);
        Write(dir / "b.ksf", without);
        const ProcessResult r = Convert(dir, "stack");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (c.before)
            ExpectPages(dir, "a", "stack", with);
        ExpectPages(dir, "b", "stack", without);
    }
}
