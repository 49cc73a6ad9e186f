// Recordings stored as RGB (Rgb24, Rgb48, Rgb96) converted end to end by the
// real ksf2tiff: every page holds three samples per pixel of the recorded
// width, exactly the recorded samples, whether or not full processing is
// asked for, as long as the colour set-up has nothing to debayer. The
// expected samples are worked out here from the generator's documented
// pattern (or from values the test writes itself), never by converter code.
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

struct RgbFormat {
    const char* name;
    uint8_t imageFormat;
    uint32_t bytesPerSample;
    uint16_t bitDepth;
    std::optional<uint16_t> maxSampleValue; // absent above 16 bits
};

// Rgb48 with 12 significant bits: the tag follows the camera's depth, the
// samples keep their 16-bit width.
const RgbFormat kFormats[] = {
    {"Rgb24", ksfgen::imageformat::Rgb24, 1, 8, 255},
    {"Rgb48", ksfgen::imageformat::Rgb48, 2, 12, 4095},
    {"Rgb96", ksfgen::imageformat::Rgb96, 4, 32, std::nullopt},
};

const char* const kModes[] = {"single", "stack"};

uint32_t KeepBytes(uint32_t value, uint32_t bytes)
{
    return bytes >= 4 ? value : value & ((1u << (8 * bytes)) - 1);
}

// The generator's documented sample: diagonal ramps moving with the frame,
// masked to the bit depth, stored little-endian at the sample's width.
uint32_t GeneratorSample(const RgbFormat& format, uint32_t frame, uint32_t x, uint32_t y, uint32_t channel)
{
    uint32_t value = x * 37u + y * 101u + frame * 997u + channel * 5003u;
    if (format.bitDepth < 32)
        value &= (1u << format.bitDepth) - 1;
    return KeepBytes(value, format.bytesPerSample);
}

// Samples that use every byte of their width, so that a page written with
// narrower samples, or with the bytes of a sample swapped, shows; every
// pixel, channel and frame (or ROI) differs from its neighbours.
uint32_t WideSample(const RgbFormat& format, uint32_t frame, uint32_t x, uint32_t y, uint32_t channel)
{
    uint32_t h = (frame + 1) * 0x9E3779B1u ^ x * 0x85EBCA77u ^ y * 0xC2B2AE3Du ^ (channel + 1) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return KeepBytes(h, format.bytesPerSample);
}

using SampleFn = uint32_t (*)(const RgbFormat&, uint32_t, uint32_t, uint32_t, uint32_t);

std::vector<uint8_t> Pixels(const RgbFormat& format, SampleFn sample, uint32_t index, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> bytes;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t b = 0; b < format.bytesPerSample; ++b)
                    bytes.push_back(uint8_t(sample(format, index, x, y, c) >> (8 * b)));
    return bytes;
}

// A recording of `frames` frames over `region` in `format`'s samples.
ksfgen::Settings Recording(const RgbFormat& format, const ksfgen::Region& region, uint32_t frames)
{
    ksfgen::Settings s;
    s.imageFormat = format.imageFormat;
    s.bitDepth = format.bitDepth;
    s.region = region;
    s.frameCount = frames;
    return s;
}

ProcessResult Convert(const TempDir& dir, const std::string& mode, bool fullProcessing)
{
    std::vector<std::string> argv{ConverterPath().string(), "--mode=" + mode};
    if (fullProcessing)
        argv.push_back("--tiff-opt-full");
    return RunProcess(argv, dir.Path());
}

// The pages of recording `base` in `mode`: one file per frame (frames
// numbered from 1) or one stack.
std::vector<TiffPage> Pages(const TempDir& dir, const std::string& mode, uint32_t frames,
                            const std::string& base = "r")
{
    if (mode == "stack")
        return ReadTiff(dir / (base + ".tiff")).pages;
    std::vector<TiffPage> pages;
    for (uint32_t i = 0; i < frames; ++i) {
        const TiffFile file = ReadTiff(dir / (base + "_" + std::to_string(i + 1) + ".tiff"));
        EXPECT_EQ(file.pages.size(), 1u) << "frame " << i;
        if (!file.pages.empty())
            pages.push_back(file.pages[0]);
    }
    return pages;
}

// An RGB page of width x height in `format`'s sample width whose sample
// (x, y, c) is expected(x, y, c).
template <typename Expected>
::testing::AssertionResult IsRgbPage(const TiffPage& page, const RgbFormat& format, uint32_t width, uint32_t height,
                                     Expected expected)
{
    if (page.samplesPerPixel != 3 || page.bitsPerSample != 8 * format.bytesPerSample || page.width != width ||
        page.height != height)
        return ::testing::AssertionFailure()
               << "page of " << page.width << "x" << page.height << " with " << page.samplesPerPixel << " x "
               << page.bitsPerSample << " bits, not " << width << "x" << height << " with 3 x "
               << 8 * format.bytesPerSample << " bits";
    // Min-is-black, as debayered pages have it.
    if (page.photometric != 1)
        return ::testing::AssertionFailure() << "photometric interpretation " << page.photometric;
    if (page.maxSampleValue != format.maxSampleValue)
        return ::testing::AssertionFailure() << "maximum sample value "
                                             << (page.maxSampleValue ? std::to_string(*page.maxSampleValue) : "absent");
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                if (page.Sample(x, y, c) != expected(x, y, c))
                    return ::testing::AssertionFailure() << "sample " << c << " of pixel " << x << "," << y << " is "
                                                         << page.Sample(x, y, c) << ", not " << expected(x, y, c);
    return ::testing::AssertionSuccess();
}

} // namespace

// Plain RGB frames: with and without full processing where the colour set-up
// leaves them alone (no colour mask, or a binned one), with a colour mask
// written as recorded, and large enough to be placed on the pool and taken
// from a map of the recording.
TEST(RgbRecording, PagesHoldTheRecordedSamples)
{
    const struct Variant {
        const char* name;
        ksfgen::Region region;
        uint8_t colorMask;
        bool fullProcessing;
        SampleFn sample;
    } variants[] = {
        {"as recorded, from an odd column and row", {3, 34, 1, 5, 20, 1}, 0, false, GeneratorSample},
        {"full processing without a colour mask", {0, 31, 1, 0, 15, 1}, 0, true, GeneratorSample},
        {"full processing, colour mask, binned", {0, 63, 2, 0, 31, 2}, 2, true, GeneratorSample},
        {"colour mask, as recorded", {0, 31, 1, 0, 15, 1}, 3, false, GeneratorSample},
        {"every byte of every sample in use", {0, 31, 1, 0, 15, 1}, 0, false, WideSample},
        {"large frames", {0, 511, 1, 0, 511, 1}, 0, false, WideSample},
    };
    constexpr uint32_t kFrames = 3;
    for (const RgbFormat& format : kFormats) {
        for (const Variant& v : variants) {
            ksfgen::Settings s = Recording(format, v.region, kFrames);
            s.colorMask = v.colorMask;
            const uint32_t width = (uint32_t(v.region.x2) - v.region.x1 + 1) / v.region.xBin;
            const uint32_t height = (uint32_t(v.region.y2) - v.region.y1 + 1) / v.region.yBin;
            if (v.sample != GeneratorSample) {
                s.customizeFrame = [&format, &v, width, height](uint32_t i, ksfgen::FrameSpec& f) {
                    f.frameData = Pixels(format, v.sample, i, width, height);
                };
            }
            for (const char* mode : kModes) {
                SCOPED_TRACE(std::string(format.name) + ", " + v.name + ", " + mode);
                TempDir dir;
                ksfgen::KsfGenerator(s).WriteFile((dir / "r.ksf").string());
                const ProcessResult r = Convert(dir, mode, v.fullProcessing);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.err, "");
                const std::vector<TiffPage> pages = Pages(dir, mode, kFrames);
                ASSERT_EQ(pages.size(), kFrames);
                for (uint32_t i = 0; i < kFrames; ++i)
                    EXPECT_TRUE(IsRgbPage(pages[i], format, width, height, [&](uint32_t x, uint32_t y, uint32_t c) {
                        return v.sample(format, i, x, y, c);
                    })) << "frame " << i;
            }
        }
    }
}

// RGB ROIs decoded by the camera driver: each is placed at its position
// relative to the bounding region of all ROIs, on a background of 0 where no
// ROI lies, with all three samples of a pixel.
TEST(RgbRecording, EmbeddedMetadataRoisArePlacedWithAllThreeSamples)
{
    struct Box {
        uint16_t x1, x2, y1, y2; // sensor pixels, inclusive
    };
    const struct Layout {
        const char* name;
        ksfgen::Region region; // the file's
        std::vector<Box> rois;
    } layouts[] = {
        {"side by side over the page", {0, 47, 1, 0, 15, 1}, {{0, 15, 0, 15}, {16, 31, 0, 15}, {32, 47, 0, 15}}},
        {"diagonal, background between", {0, 31, 1, 0, 15, 1}, {{0, 15, 0, 7}, {16, 31, 8, 15}}},
        {"inside the region, background around", {0, 63, 1, 0, 47, 1}, {{8, 23, 4, 19}, {28, 39, 10, 27}}},
        {"large, placed on the pool", {0, 127, 1, 0, 63, 1}, {{0, 63, 0, 63}, {64, 127, 0, 63}}},
    };
    constexpr uint32_t kFrames = 2;
    for (const RgbFormat& format : kFormats) {
        for (const Layout& layout : layouts) {
            ksfgen::Settings s = Recording(format, layout.region, kFrames);
            ksfgen::MdBufferWriter::Description d;
            d.bitDepth = uint8_t(format.bitDepth);
            d.imageFormat = format.imageFormat;
            d.timeEofPs = 5000000;
            for (size_t i = 0; i < layout.rois.size(); ++i) {
                const Box& b = layout.rois[i];
                ksfgen::MdBufferWriter::Roi roi;
                roi.roiNr = uint16_t(i + 1);
                roi.region = {b.x1, b.x2, 1, b.y1, b.y2, 1};
                roi.pixels = Pixels(format, WideSample, uint32_t(i), b.x2 - b.x1 + 1u, b.y2 - b.y1 + 1u);
                d.rois.push_back(roi);
            }
            ksfgen::UseEmbeddedMetadata(s, d);

            // The page's origin is the ROIs' bounding region's first pixel.
            uint16_t originX = 0xFFFF, originY = 0xFFFF;
            for (const Box& b : layout.rois) {
                originX = std::min(originX, b.x1);
                originY = std::min(originY, b.y1);
            }
            const auto expected = [&](uint32_t x, uint32_t y, uint32_t c) -> uint32_t {
                for (size_t i = 0; i < layout.rois.size(); ++i) {
                    const Box& b = layout.rois[i];
                    const uint32_t sx = x + originX, sy = y + originY;
                    if (sx >= b.x1 && sx <= b.x2 && sy >= b.y1 && sy <= b.y2)
                        return WideSample(format, uint32_t(i), sx - b.x1, sy - b.y1, c);
                }
                return 0;
            };
            const uint32_t width = layout.region.x2 - layout.region.x1 + 1u;
            const uint32_t height = layout.region.y2 - layout.region.y1 + 1u;
            for (const char* mode : kModes) {
                SCOPED_TRACE(std::string(format.name) + ", " + layout.name + ", " + mode);
                TempDir dir;
                ksfgen::KsfGenerator(s).WriteFile((dir / "r.ksf").string());
                const ProcessResult r = Convert(dir, mode, true);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.err, "");
                const std::vector<TiffPage> pages = Pages(dir, mode, kFrames);
                ASSERT_EQ(pages.size(), kFrames);
                for (uint32_t i = 0; i < kFrames; ++i)
                    EXPECT_TRUE(IsRgbPage(pages[i], format, width, height, expected)) << "frame " << i;
            }
        }
    }
}

// Mono and RGB recordings of one size in one run: the page of each file has
// its own pixel type, also where the file before had the other one.
TEST(RgbRecording, MonoAndRgbFilesTakeTurnsInOneRun)
{
    // Of one bit depth, so that only the pixel type tells the pages apart.
    const RgbFormat rgb{"Rgb48", ksfgen::imageformat::Rgb48, 2, 16, 65535};
    const RgbFormat mono16{"Mono16", ksfgen::imageformat::Mono16, 2, 16, 65535};
    const RgbFormat* const files[] = {&mono16, &rgb, &mono16, &rgb};
    constexpr uint32_t kFrames = 2;
    constexpr uint32_t kWidth = 32, kHeight = 16;
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        TempDir dir;
        for (size_t f = 0; f < std::size(files); ++f) {
            const ksfgen::Settings s = Recording(*files[f], {0, kWidth - 1, 1, 0, kHeight - 1, 1}, kFrames);
            ksfgen::KsfGenerator(s).WriteFile((dir / (std::string(1, char('a' + f)) + ".ksf")).string());
        }
        const ProcessResult r = Convert(dir, mode, false);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (size_t f = 0; f < std::size(files); ++f) {
            const RgbFormat& format = *files[f];
            const std::vector<TiffPage> pages = Pages(dir, mode, kFrames, std::string(1, char('a' + f)));
            ASSERT_EQ(pages.size(), kFrames) << "file " << f;
            for (uint32_t i = 0; i < kFrames; ++i) {
                if (&format == &rgb) {
                    EXPECT_TRUE(IsRgbPage(pages[i], format, kWidth, kHeight, [&](uint32_t x, uint32_t y, uint32_t c) {
                        return GeneratorSample(format, i, x, y, c);
                    })) << "file " << f << ", frame " << i;
                    continue;
                }
                const TiffPage& page = pages[i];
                ASSERT_EQ(page.samplesPerPixel, 1u) << "file " << f << ", frame " << i;
                ASSERT_EQ(page.bitsPerSample, 16u);
                for (uint32_t y = 0; y < kHeight; ++y)
                    for (uint32_t x = 0; x < kWidth; ++x)
                        ASSERT_EQ(page.Sample(x, y), GeneratorSample(format, i, x, y, 0))
                            << "file " << f << ", frame " << i << ", pixel " << x << "," << y;
            }
        }
    }
}

// What stays refused for RGB recordings: full processing of an unbinned one
// with a colour mask (there is no mosaic to debayer), a colour mask that
// names no pattern, both before any output is made; and 12-bit packed RGB,
// which cannot be unpacked, frame by frame.
TEST(RgbRecording, RefusalsKeepTheirTexts)
{
    const struct Case {
        const char* name;
        uint8_t colorMask;
        bool packed;
        bool fullProcessing;
        const char* error;
    } cases[] = {
        {"colour mask, full processing", 2, false, true,
         "[E] Color processing not supported for current image format\n"},
        {"colour mask 6, full processing", 6, false, true,
         "[E] Color processing not supported for current image format\n"},
        {"colour mask 6, as recorded", 6, false, false, "[E] Unsupported color mask 6\n"},
        {"packed", 0, true, false,
         "[E] Failed to process frame - Decompression not supported for selected pixel type\n"},
    };
    for (const RgbFormat& format : kFormats) {
        for (const Case& c : cases) {
            if (c.packed && format.imageFormat != ksfgen::imageformat::Rgb48)
                continue; // 12-bit packing holds 16-bit samples
            ksfgen::Settings s = Recording(format, {0, 31, 1, 0, 15, 1}, 2);
            if (c.packed) {
                s.bitDepth = 12;
                s.imageCompression = ksfgen::kCompressionBitpack12;
            }
            s.colorMask = c.colorMask;
            for (const char* mode : kModes) {
                SCOPED_TRACE(std::string(format.name) + ", " + c.name + ", " + mode);
                TempDir dir;
                ksfgen::KsfGenerator(s).WriteFile((dir / "r.ksf").string());
                const ProcessResult r = Convert(dir, mode, c.fullProcessing);
                EXPECT_EQ(r.exitCode, 3);
                if (c.packed)
                    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
                else
                    EXPECT_EQ(r.err, c.error);
                EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.Path()), fs::directory_iterator()),
                          std::vector<fs::path>{dir / "r.ksf"});
            }
        }
    }
}
