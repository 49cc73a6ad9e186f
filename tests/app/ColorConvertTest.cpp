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
    ksfgen::Region region{0, 31, 1, 0, 15, 1}; // 32 x 16
    std::vector<FrameContent> frames;

    uint32_t Width() const { return uint32_t(region.x2) - region.x1 + 1; }
    uint32_t Height() const { return uint32_t(region.y2) - region.y1 + 1; }
    uint32_t MaxValue() const { return imageFormat == ksfgen::imageformat::Bayer8 ? 255 : 4095; }
};

// The colour of the site at sensor pixel (x, y): the mask names the 2 x 2
// pattern at the sensor's first pixel, row by row.
char SiteColour(uint8_t colorMask, uint32_t x, uint32_t y)
{
    static const char* const patterns[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
    return patterns[colorMask - 2][(y % 2) * 2 + x % 2];
}

std::vector<uint8_t> FlatMosaic(const ColourFile& file, Rgb values)
{
    const uint32_t bytes = file.imageFormat == ksfgen::imageformat::Bayer8 ? 1 : 2;
    std::vector<uint8_t> data;
    for (uint32_t y = 0; y < file.Height(); ++y) {
        for (uint32_t x = 0; x < file.Width(); ++x) {
            const char site = SiteColour(file.colorMask, file.region.x1 + x, file.region.y1 + y);
            const uint32_t value = site == 'R' ? values.red : site == 'G' ? values.green : values.blue;
            for (uint32_t b = 0; b < bytes; ++b)
                data.push_back(uint8_t(value >> (8 * b)));
        }
    }
    return data;
}

void Write(const fs::path& path, const ColourFile& file)
{
    ksfgen::Settings s;
    s.version = file.version;
    s.colorMask = file.colorMask;
    s.imageFormat = file.imageFormat;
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

ProcessResult Convert(const TempDir& dir, const std::string& mode)
{
    return RunProcess({(BinDir() / "ksf2tiff").string(), "--mode=" + mode, "--tiff-opt-full"}, dir.Path());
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
// on an odd sensor column or row (which shifts the pattern's phase).
TEST(ColorConvert, EachMaskGivesEverySiteItsOwnColour)
{
    const struct Case {
        const char* name;
        uint8_t mask;
        uint8_t format;
        ksfgen::Region region;
        Rgb mosaic;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColourFile file;
        file.colorMask = c.mask;
        file.imageFormat = c.format;
        file.region = c.region;
        file.frames = {{c.mosaic, kScales}};
        TempDir dir;
        Write(dir / "c.ksf", file);
        const ProcessResult r = Convert(dir, "stack");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectPages(dir, "c", "stack", file);
    }
}

// One run over files of other sizes: the colour context and the page bitmap
// follow each file (width growing, height growing, width shrinking), and
// each file's own colours reach its pages.
TEST(ColorConvert, FilesOfOtherSizesInOneRun)
{
    const ksfgen::Region regions[] = {
        {0, 31, 1, 0, 15, 1}, // 32 x 16
        {0, 47, 1, 0, 15, 1}, // 48 x 16
        {0, 47, 1, 0, 23, 1}, // 48 x 24
        {0, 23, 1, 0, 23, 1}, // 24 x 24
    };
    for (const char* mode : {"stack", "single"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::vector<ColourFile> files;
        for (uint32_t i = 0; i < std::size(regions); ++i) {
            ColourFile file;
            file.region = regions[i];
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

// Frames of a version 7 file that differ only in their blue scale: each
// page's blue follows its own frame, its red and green stay.
TEST(ColorConvert, EachFrameIsBalancedWithItsOwnScales)
{
    ColourFile file;
    file.version = 7;
    for (const float blue : {1.0f, 0.5f, 0.5f, 1.25f, 1.0f})
        file.frames.push_back({kMosaic, {1.0f, 1.0f, blue}});
    for (const char* mode : {"stack", "single"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        Write(dir / "c.ksf", file);
        const ProcessResult r = Convert(dir, mode);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectPages(dir, "c", mode, file);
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
