// Demosaicing and white balance of the colour helper, through its C entry
// points, once per kernel form this processor runs. Buffers are heap blocks of
// exactly the ROI's size, so the sanitizer build catches any access outside.

#include "ColorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

namespace vela::test {
namespace {

constexpr int32_t kMasks[] = {2, 3, 4, 5};

struct Format {
    int32_t code;
    uint16_t bitDepth;
};
constexpr Format kFormats[] = {{OZ_COLOR_FORMAT_16, 16}, {OZ_COLOR_FORMAT_16, 12}, {OZ_COLOR_FORMAT_8, 8}};

std::string Describe(int32_t kernel, int32_t mask, Format format, const OxRegion& roi)
{
    return "kernel " + std::to_string(kernel) + ", colour mask " + std::to_string(mask) + ", format " +
           std::to_string(format.code) + " at " + std::to_string(format.bitDepth) + " bits, ROI at (" +
           std::to_string(roi.x1) + ", " + std::to_string(roi.y1) + ") of " + std::to_string(roi.x2 - roi.x1 + 1) +
           "x" + std::to_string(roi.y2 - roi.y1 + 1);
}

// Index of the first difference, so that a failure names the pixel.
::testing::AssertionResult SameRgb(const std::vector<uint32_t>& actual, const std::vector<uint32_t>& expected,
                                   uint32_t width)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (a == actual.end())
        return ::testing::AssertionSuccess();
    const size_t i = size_t(a - actual.begin());
    return ::testing::AssertionFailure() << "pixel (" << i / 3 % width << ", " << i / 3 / width << ") channel " << i % 3
                                         << " is " << *a << ", expected " << *e;
}

std::vector<uint32_t> RandomMosaic(uint32_t width, uint32_t height, uint32_t maxValue, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> sample(0, maxValue);
    std::vector<uint32_t> mosaic(size_t(width) * height);
    for (uint32_t& s : mosaic)
        s = sample(random);
    return mosaic;
}

// ROI sizes that reach every path: the smallest mirrored ones, row ends that
// are not a whole vector, a width of two tiles, and heights done in bands of
// rows on threads of their own (two or more where there are processors for
// them), split at odd and even rows.
struct Size {
    uint32_t width, height;
};
constexpr Size kSizes[] = {{2, 2}, {3, 3}, {2, 7}, {7, 2}, {5, 4}, {37, 21}, {64, 3}, {2051, 5}, {40, 257}, {21, 515}};

TEST(Debayer, MatchesTheFiltersAtEverySizePatternPhaseAndKernel)
{
    const Gains gains{1.3f, 0.9f, 2.2f};
    for (int32_t kernel : SupportedKernels()) {
        SelectKernel(kernel);
        for (Format format : kFormats) {
            const uint32_t maxValue = (1u << format.bitDepth) - 1;
            for (Size size : kSizes) {
                // Samples above the bit depth too: a camera's stray high bits
                // must not push results past it.
                const auto mosaic =
                    RandomMosaic(size.width, size.height, format.code == OZ_COLOR_FORMAT_8 ? 255 : 65535,
                                 size.width * 131 + size.height);
                for (int32_t mask : kMasks) {
                    for (uint16_t offset : {0, 1}) {
                        const OxRegion roi = Roi(offset, uint16_t(3 * offset), size.width, size.height);
                        SCOPED_TRACE(Describe(kernel, mask, format, roi));
                        ColorContext context;
                        ASSERT_EQ(context.Set(mask, format.bitDepth, format.code, uint16_t(size.width),
                                              uint16_t(size.height), gains),
                                  0)
                            << LastColorError();
                        const auto expected =
                            ReferenceDebayer(mosaic, size.width, size.height, mask, roi.x1, roi.y1, gains, maxValue);
                        EXPECT_TRUE(SameRgb(RunDebayer(context, format.code, mosaic, roi), expected, size.width));
                    }
                }
            }
        }
    }
}

// A flat grey field under one gain for all three colours stays flat, at the
// grey times the gain clipped to the bit depth, whatever the ROI's shape:
// one pixel wide or high (the neighbour means) as well as the filtered sizes.
TEST(Debayer, FlatGreyStaysFlat)
{
    const struct Case {
        Format format;
        uint32_t grey;
        float gain;
    } cases[] = {
        {kFormats[1], 3000, 1.0f},
        {kFormats[1], 3000, 1.5f}, // 4500, past 12 bits
        {kFormats[2], 77, 1.0f},
        {kFormats[2], 77, 4.0f}, // 308, past 8 bits
    };
    for (int32_t kernel : SupportedKernels()) {
        SelectKernel(kernel);
        for (const Case& c : cases) {
            const uint32_t flat = BalancedSample(c.grey, c.gain, (1u << c.format.bitDepth) - 1);
            for (int32_t mask : kMasks) {
                for (Size size : {Size{1, 1}, Size{1, 6}, Size{5, 1}, Size{2, 2}, Size{37, 21}}) {
                    const OxRegion roi = Roi(1, 0, size.width, size.height);
                    SCOPED_TRACE(Describe(kernel, mask, c.format, roi) + ", gain " + std::to_string(c.gain));
                    ColorContext context;
                    ASSERT_EQ(context.Set(mask, c.format.bitDepth, c.format.code, 40, 40, {c.gain, c.gain, c.gain}),
                              0)
                        << LastColorError();
                    const std::vector<uint32_t> mosaic(size_t(size.width) * size.height, c.grey);
                    EXPECT_TRUE(SameRgb(RunDebayer(context, c.format.code, mosaic, roi),
                                        std::vector<uint32_t>(mosaic.size() * 3, flat), size.width));
                }
            }
        }
    }
}

// A chart of flat patches, each its own colour; away from the patch edges the
// interpolation must give each patch's colour exactly, the image border
// included, whatever the pattern and the ROI's phase.
TEST(Debayer, ColourChartComesOutRight)
{
    constexpr uint32_t kPatch = 8;
    constexpr uint32_t kColours[6][3] = {{4000, 200, 100},  {300, 3500, 250},   {150, 400, 3900},
                                         {3000, 3000, 500}, {2048, 2048, 2048}, {600, 2500, 3200}};
    constexpr uint32_t width = 3 * kPatch, height = 2 * kPatch;
    auto patchOf = [&](uint32_t x, uint32_t y) { return kColours[(y / kPatch) * 3 + x / kPatch]; };
    for (int32_t kernel : SupportedKernels()) {
        SelectKernel(kernel);
        for (int32_t mask : kMasks) {
            for (uint16_t offset : {0, 1}) {
                const OxRegion roi = Roi(uint16_t(2 + offset), offset, width, height);
                SCOPED_TRACE(Describe(kernel, mask, kFormats[1], roi));
                std::vector<uint32_t> mosaic(size_t(width) * height);
                for (uint32_t y = 0; y < height; ++y) {
                    for (uint32_t x = 0; x < width; ++x)
                        mosaic[y * width + x] = patchOf(x, y)[SiteColour(mask, roi.x1 + x, roi.y1 + y)];
                }
                ColorContext context;
                ASSERT_EQ(context.Set(mask, 12, OZ_COLOR_FORMAT_16, width, height), 0) << LastColorError();
                const auto rgb = RunDebayer(context, OZ_COLOR_FORMAT_16, mosaic, roi);
                ASSERT_EQ(rgb.size(), mosaic.size() * 3);
                for (uint32_t y = 0; y < height; ++y) {
                    for (uint32_t x = 0; x < width; ++x) {
                        const uint32_t px = x % kPatch, py = y % kPatch;
                        const bool nearInnerEdge = (px < 2 && x >= kPatch) ||
                                                   (px >= kPatch - 2 && x < width - kPatch) ||
                                                   (py < 2 && y >= kPatch) || (py >= kPatch - 2 && y < height - kPatch);
                        if (nearInnerEdge)
                            continue;
                        for (int c = 0; c < 3; ++c)
                            ASSERT_EQ(rgb[(y * width + x) * 3 + c], patchOf(x, y)[c])
                                << "pixel (" << x << ", " << y << ") channel " << c;
                    }
                }
            }
        }
    }
}

// A flat field under three gains: each channel is the field's value times
// its gain, rounded to nearest and clipped to the bit depth (a gain of 0, which
// the library accepts, gives 0), through the debayering entry and through
// oz_color_white_balance on interleaved RGB in place.
TEST(WhiteBalance, GainsOnAFlatFieldGiveTheirRatios)
{
    const struct Case {
        const char* name;
        Format format;
        uint32_t value;
        Gains gains;
    } cases[] = {
        {"ratios, blue a half that rounds to even", kFormats[0], 1001, {2.0f, 1.0f, 0.5f}},
        {"blue scale 0", kFormats[0], 1001, {1.0f, 1.0f, 0.0f}},
        {"red past 16 bits", kFormats[0], 40000, {2.0f, 1.0f, 1.0f}},
        {"red and blue past 12 bits", kFormats[1], 3000, {1.5f, 1.0f, 2.0f}},
        {"red past 8 bits, green scale 0", kFormats[2], 200, {2.0f, 0.0f, 1.0f}},
    };
    constexpr uint32_t width = 9, height = 6;
    const OxRegion roi = Roi(0, 0, width, height);
    for (int32_t kernel : SupportedKernels()) {
        SelectKernel(kernel);
        for (const Case& c : cases) {
            const uint32_t maxValue = (1u << c.format.bitDepth) - 1;
            const uint32_t balanced[3] = {BalancedSample(c.value, c.gains.red, maxValue),
                                          BalancedSample(c.value, c.gains.green, maxValue),
                                          BalancedSample(c.value, c.gains.blue, maxValue)};
            std::vector<uint32_t> expected;
            for (uint32_t i = 0; i < width * height; ++i)
                expected.insert(expected.end(), std::begin(balanced), std::end(balanced));
            for (int32_t mask : kMasks) {
                SCOPED_TRACE(std::string(c.name) + ", " + Describe(kernel, mask, c.format, roi));
                ColorContext context;
                ASSERT_EQ(context.Set(mask, c.format.bitDepth, c.format.code, width, height, c.gains), 0)
                    << LastColorError();
                const std::vector<uint32_t> field(width * height, c.value);
                EXPECT_TRUE(SameRgb(RunDebayer(context, c.format.code, field, roi), expected, width));
                const std::vector<uint32_t> rgb(width * height * 3, c.value);
                EXPECT_TRUE(SameRgb(RunWhiteBalance(context, c.format.code, rgb, roi), expected, width));
            }
        }
    }
}

// Strong edges make the gradient correction overshoot both ways: the results
// must clip at the bit depth's maximum and at 0, never wrap.
TEST(Debayer, OvershootClipsAtTheBitDepthAndAtZero)
{
    constexpr uint32_t width = 12, height = 10;
    for (int32_t kernel : SupportedKernels()) {
        SelectKernel(kernel);
        for (Format format : {kFormats[0], kFormats[1]}) {
            const uint32_t maxValue = (1u << format.bitDepth) - 1;
            std::vector<uint32_t> mosaic(width * height);
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x)
                    mosaic[y * width + x] = ((x / 3 + y / 2) % 2) ? maxValue : 0;
            }
            for (int32_t mask : kMasks) {
                SCOPED_TRACE(Describe(kernel, mask, format, Roi(0, 0, width, height)));
                std::vector<int64_t> unclipped;
                const auto expected = ReferenceDebayer(mosaic, width, height, mask, 0, 0, {}, maxValue, &unclipped);
                ASSERT_LT(*std::min_element(unclipped.begin(), unclipped.end()), -8) << "the fixture must undershoot";
                ASSERT_GT(*std::max_element(unclipped.begin(), unclipped.end()), 16 * int64_t(maxValue) + 8)
                    << "the fixture must overshoot";
                ColorContext context;
                ASSERT_EQ(context.Set(mask, format.bitDepth, format.code, width, height), 0) << LastColorError();
                const auto rgb = RunDebayer(context, format.code, mosaic, Roi(0, 0, width, height));
                EXPECT_TRUE(SameRgb(rgb, expected, width));
                EXPECT_LE(*std::max_element(rgb.begin(), rgb.end()), maxValue);
            }
        }
    }
}

// A ROI one pixel wide or high: each missing colour is the mean of the
// neighbours that have it, else green, else the site's own value.
TEST(Debayer, ThinRoisTakeMissingColoursFromTheirNeighbours)
{
    struct Case {
        const char* name;
        uint32_t width, height;
        std::vector<uint32_t> mosaic;
        std::vector<uint32_t> rgb;
    };
    // Colour mask 2 (red at (0, 0)), ROI at sensor (0, 0), scales 1.
    const Case cases[] = {
        {"red pixel alone", 1, 1, {90}, {90, 90, 90}},
        {"green pixel between reds", 3, 1, {100, 50, 121}, {100, 50, 50, 110, 50, 50, 121, 50, 50}},
        {"column of red and green", 1, 4, {100, 50, 120, 61}, {100, 50, 50, 110, 50, 50, 120, 56, 56, 120, 61, 61}},
        {"two pixels", 2, 1, {100, 40}, {100, 40, 40, 100, 40, 40}},
    };
    for (int32_t kernel : SupportedKernels()) {
        SelectKernel(kernel);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", kernel " + std::to_string(kernel));
            ColorContext context;
            ASSERT_EQ(context.Set(2, 8, OZ_COLOR_FORMAT_8, 8, 8), 0) << LastColorError();
            EXPECT_TRUE(SameRgb(RunDebayer(context, OZ_COLOR_FORMAT_8, c.mosaic, Roi(0, 0, c.width, c.height)), c.rgb,
                                c.width));
        }
    }
}

// Guard samples on both sides of the destination catch a write past the ROI
// in every build, also from the wide kernels' masked stores, which the
// sanitizer does not see.
TEST(Debayer, WritesNothingOutsideTheDestination)
{
    constexpr size_t kGuard = 64;
    constexpr uint16_t kSentinel = 0xA5A5;
    for (int32_t kernel : SupportedKernels()) {
        SelectKernel(kernel);
        for (uint32_t height : {1u, 2u, 3u}) {
            for (uint32_t width = 1; width <= 70; ++width) {
                SCOPED_TRACE("kernel " + std::to_string(kernel) + ", " + std::to_string(width) + "x" +
                             std::to_string(height));
                ColorContext context;
                ASSERT_EQ(context.Set(4, 16, OZ_COLOR_FORMAT_16, 70, 3), 0) << LastColorError();
                const std::vector<uint16_t> source(size_t(width) * height, 1234);
                std::vector<uint16_t> buffer(kGuard + source.size() * 3 + kGuard, kSentinel);
                const OxRegion roi = Roi(0, 0, width, height);
                ASSERT_EQ(Color().debayerAndWhiteBalance(context.Get(), source.data(), &roi, buffer.data() + kGuard), 0)
                    << LastColorError();
                EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + kGuard, kSentinel), kGuard);
                EXPECT_EQ(std::count(buffer.end() - kGuard, buffer.end(), kSentinel), kGuard);
                EXPECT_EQ(std::count(buffer.begin() + kGuard, buffer.end() - kGuard, 1234), int64_t(source.size() * 3));
            }
        }
    }
}

TEST(Debayer, PlainDebayerIgnoresTheScales)
{
    ColorContext context;
    ASSERT_EQ(context.Set(3, 16, OZ_COLOR_FORMAT_16, 6, 4, {2.0f, 1.5f, 0.25f}), 0) << LastColorError();
    const auto mosaic = RandomMosaic(6, 4, 65535, 7);
    const std::vector<uint16_t> source(mosaic.begin(), mosaic.end());
    std::vector<uint16_t> rgb(6 * 4 * 3);
    const OxRegion roi = Roi(0, 0, 6, 4);
    ASSERT_EQ(Color().debayer(context.Get(), source.data(), &roi, rgb.data()), 0) << LastColorError();
    EXPECT_TRUE(
        SameRgb(std::vector<uint32_t>(rgb.begin(), rgb.end()), ReferenceDebayer(mosaic, 6, 4, 3, 0, 0, {}, 65535), 6));
}

} // namespace
} // namespace vela::test
