// The camera-like pictures of ksfgen --pattern: fixed for fixed settings,
// inside the bit depth, and with the statistics each claims, measured on the
// frame data as a reader sees it.
#include "ksfgen/KsfGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/Exception.h"
#include "ksfgen/FrameSamples.h"
#include "support/TestSupport.h"

namespace {

using ksfgen::KsfGenerator;
using ksfgen::Pattern;
using ksfgen::Settings;

Settings PatternSettings(Pattern pattern, uint32_t width, uint32_t height, uint16_t bitDepth = 12)
{
    Settings s;
    s.pattern = pattern;
    s.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
    s.bitDepth = bitDepth;
    s.frameCount = 3;
    return s;
}

// A frame's samples, row by row.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> samples;

    uint32_t At(uint32_t x, uint32_t y) const { return samples[size_t(y) * width + x]; }
};

Picture Render(const KsfGenerator& gen, uint32_t frame, uint32_t bytesPerSample = 2)
{
    Picture p{gen.Width(), gen.Height(), {}};
    p.samples = ksfgen::test::DecodeSamples(gen.EncodeFrameData(gen.Frame(frame)), bytesPerSample,
                                            size_t(p.width) * p.height);
    return p;
}

double Quantile(std::vector<uint32_t> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[size_t(q * double(values.size() - 1))];
}

TEST(PixelPattern, SameSettingsGiveTheSameFramesInAnyOrder)
{
    for (Pattern pattern : {Pattern::Natural, Pattern::Particles}) {
        SCOPED_TRACE(ksfgen::PatternName(pattern));
        const KsfGenerator first(PatternSettings(pattern, 96, 64));
        const KsfGenerator second(PatternSettings(pattern, 96, 64));
        const auto later = second.EncodeFrameData(second.Frame(2)); // asked for out of order
        EXPECT_EQ(first.EncodeFrameData(first.Frame(0)), second.EncodeFrameData(second.Frame(0)));
        EXPECT_EQ(first.EncodeFrameData(first.Frame(2)), later);
        EXPECT_EQ(first.Build(), second.Build());
        EXPECT_NE(first.EncodeFrameData(first.Frame(0)), first.EncodeFrameData(first.Frame(1)));
    }
    const KsfGenerator natural(PatternSettings(Pattern::Natural, 96, 64));
    const KsfGenerator particles(PatternSettings(Pattern::Particles, 96, 64));
    const KsfGenerator ramp(PatternSettings(Pattern::Ramp, 96, 64));
    EXPECT_NE(natural.EncodeFrameData(natural.Frame(0)), particles.EncodeFrameData(particles.Frame(0)));
    EXPECT_NE(natural.EncodeFrameData(natural.Frame(0)), ramp.EncodeFrameData(ramp.Frame(0)));
}

// Samples stay within the bit depth the sample can hold, and reach well into
// its upper half: the pictures are scaled to the range, not masked into it.
TEST(PixelPattern, SamplesSpanTheBitDepthOfEverySampleWidth)
{
    struct Case {
        const char* name;
        uint8_t format;
        uint8_t compression;
        uint16_t bitDepth;
        uint32_t bytesPerSample; // 0: 12-bit packed
        uint64_t top;
    };
    const Case cases[] = {
        {"Mono16 of 12 bits", ksfgen::imageformat::Mono16, 0, 12, 2, 4095},
        {"Mono16 of 10 bits", ksfgen::imageformat::Mono16, 0, 10, 2, 1023},
        {"Mono16 of 16 bits", ksfgen::imageformat::Mono16, 0, 16, 2, 65535},
        {"Mono8", ksfgen::imageformat::Mono8, 0, 8, 1, 255},
        {"Mono8 declared 12 bits holds 8", ksfgen::imageformat::Mono8, 0, 12, 1, 255},
        {"Mono32 of 20 bits", ksfgen::imageformat::Mono32, 0, 20, 4, (1u << 20) - 1},
        {"Mono32 of 32 bits", ksfgen::imageformat::Mono32, 0, 32, 4, 0xFFFFFFFFu},
        {"Bayer16 of 14 bits", ksfgen::imageformat::Bayer16, 0, 14, 2, 16383},
        {"12-bit packed", ksfgen::imageformat::Mono16, 12, 12, 0, 4095},
    };
    for (Pattern pattern : {Pattern::Natural, Pattern::Particles}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ksfgen::PatternName(pattern)) + ", " + c.name);
            Settings s = PatternSettings(pattern, 129, 100, c.bitDepth); // odd width: a packed pair split
            s.imageFormat = c.format;
            s.imageCompression = c.compression;
            const KsfGenerator gen(s);
            const uint64_t pixels = 129 * 100;
            ASSERT_EQ(gen.FrameDataSize(), c.bytesPerSample ? pixels * c.bytesPerSample : (pixels * 12 + 7) / 8);
            uint64_t highest = 0;
            for (uint32_t frame : {0u, 1u}) {
                const Picture p = Render(gen, frame, c.bytesPerSample);
                for (uint32_t v : p.samples) {
                    ASSERT_LE(v, c.top);
                    highest = std::max<uint64_t>(highest, v);
                }
            }
            EXPECT_GT(highest, c.top / 2);
        }
    }
}

// Smooth structure under noise whose variance grows with the signal, as
// photon noise does, and a scene that changes only a little per frame.
TEST(PixelPattern, NaturalIsSmoothStructureWithShotNoise)
{
    const uint32_t size = 256;
    const double range = 4095;
    const KsfGenerator gen(PatternSettings(Pattern::Natural, size, size));
    const Picture p0 = Render(gen, 0);
    const Picture p1 = Render(gen, 1);

    // Neighbours: close relative to the range (a smooth picture), never all
    // equal (noise). Differences of pairs binned by the pair's brightness.
    double sumAbs = 0;
    size_t equal = 0, pairs = 0;
    std::vector<double> diffSquares[2]; // pairs below and above the median
    const double median = Quantile(p0.samples, 0.5);
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x + 1 < size; ++x) {
            const double a = p0.At(x, y), b = p0.At(x + 1, y);
            sumAbs += std::fabs(a - b);
            equal += a == b;
            ++pairs;
            diffSquares[(a + b) / 2 > median].push_back((a - b) * (a - b));
        }
    const double meanAbs = sumAbs / double(pairs);
    EXPECT_GT(meanAbs, 0.002 * range);
    EXPECT_LT(meanAbs, 0.05 * range);
    EXPECT_LT(double(equal) / double(pairs), 0.05);

    // The brighter half's noise: a variance clearly above the darker half's.
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double d : v)
            sum += d;
        return sum / double(v.size());
    };
    EXPECT_GT(mean(diffSquares[1]), 1.3 * mean(diffSquares[0]));

    // Structure: the darkest and brightest tenth of 16 x 16 block means lie
    // far apart, which noise alone would not do.
    std::vector<uint32_t> blockMeans[2];
    for (int f = 0; f < 2; ++f) {
        const Picture& p = f ? p1 : p0;
        for (uint32_t by = 0; by < size; by += 16)
            for (uint32_t bx = 0; bx < size; bx += 16) {
                uint64_t sum = 0;
                for (uint32_t y = by; y < by + 16; ++y)
                    for (uint32_t x = bx; x < bx + 16; ++x)
                        sum += p.At(x, y);
                blockMeans[f].push_back(uint32_t(sum / 256));
            }
    }
    EXPECT_GT(Quantile(blockMeans[0], 0.9) - Quantile(blockMeans[0], 0.1), 0.1 * range);

    // The next frame: nearly every pixel redrawn, the scene in place.
    size_t changed = 0;
    for (size_t i = 0; i < p0.samples.size(); ++i)
        changed += p0.samples[i] != p1.samples[i];
    EXPECT_GT(double(changed) / double(p0.samples.size()), 0.9);
    // Redrawn, not the same noise over a moved scene: neighbour differences,
    // which are mostly noise, do not follow those of the frame before.
    double d01 = 0, d00 = 0, d11 = 0;
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x + 1 < size; ++x) {
            const double a = double(p0.At(x + 1, y)) - p0.At(x, y);
            const double b = double(p1.At(x + 1, y)) - p1.At(x, y);
            d01 += a * b;
            d00 += a * a;
            d11 += b * b;
        }
    EXPECT_LT(d01 / std::sqrt(d00 * d11), 0.3);
    double blockShift = 0;
    for (size_t b = 0; b < blockMeans[0].size(); ++b)
        blockShift += std::fabs(double(blockMeans[0][b]) - double(blockMeans[1][b]));
    EXPECT_LT(blockShift / double(blockMeans[0].size()), 0.02 * range);
}

// Bright spots on a dark floor: nearly every pixel near a low offset, a small
// fraction bright, and the bright spots moving by about a pixel per frame.
TEST(PixelPattern, ParticlesAreFewSmallSpotsOnADarkBackground)
{
    const uint32_t size = 512; // about 19 particles at 300 per 2048 x 2048
    const double range = 4095;
    const KsfGenerator gen(PatternSettings(Pattern::Particles, size, size));
    const Picture p0 = Render(gen, 0);
    const Picture p1 = Render(gen, 1);

    const double floor = Quantile(p0.samples, 0.5);
    EXPECT_GT(floor, 0.005 * range);
    EXPECT_LT(floor, 0.05 * range);
    const double spread = Quantile(p0.samples, 0.95) - Quantile(p0.samples, 0.05);
    EXPECT_GT(spread, 0); // read noise
    EXPECT_LT(spread, 0.01 * range);

    const auto brightMask = [&](const Picture& p) {
        std::vector<bool> mask(p.samples.size());
        for (size_t i = 0; i < mask.size(); ++i)
            mask[i] = p.samples[i] > floor + 0.1 * range;
        return mask;
    };
    const std::vector<bool> bright0 = brightMask(p0), bright1 = brightMask(p1);
    const size_t count0 = size_t(std::count(bright0.begin(), bright0.end(), true));
    const size_t count1 = size_t(std::count(bright1.begin(), bright1.end(), true));
    EXPECT_GT(count0, 19u);                        // at least a pixel per spot
    EXPECT_LT(double(count0) / (size * size), 0.01); // but sparse

    // Every bright pixel of frame 1 lies within 3 pixels of a bright pixel of
    // frame 0 (a spot moves little), yet the bright pixels are not the same.
    size_t near = 0;
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x) {
            if (!bright1[size_t(y) * size + x])
                continue;
            bool found = false;
            for (uint32_t ny = y >= 3 ? y - 3 : 0; ny <= std::min(size - 1, y + 3) && !found; ++ny)
                for (uint32_t nx = x >= 3 ? x - 3 : 0; nx <= std::min(size - 1, x + 3) && !found; ++nx)
                    found = bright0[size_t(ny) * size + nx];
            near += found;
        }
    EXPECT_GT(double(near), 0.9 * double(count1));
    EXPECT_NE(bright0, bright1);
}

TEST(PixelPattern, FormatsWithSeveralSamplesPerPixelAreRefused)
{
    for (uint8_t format : {ksfgen::imageformat::Rgb24, ksfgen::imageformat::Rgb48, ksfgen::imageformat::Rgb96}) {
        Settings s = PatternSettings(Pattern::Natural, 16, 16);
        s.imageFormat = format;
        EXPECT_THROW(KsfGenerator{s}, vela::Exception) << "format " << int(format);
        s.pattern = Pattern::Ramp;
        EXPECT_NO_THROW(KsfGenerator{s});
    }
    Settings s = PatternSettings(Pattern::Particles, 16, 16, 0);
    EXPECT_THROW(KsfGenerator{s}, vela::Exception);
}

TEST(PixelPattern, ToolTakesThePatternByName)
{
    vela::test::TempDir dir;
    const std::string ksfgen = vela::test::ProgramIn(vela::test::BinDir(), "ksfgen").string();
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ksfgen);
        return vela::test::RunProcess(args, dir.Path());
    };
    const std::vector<std::string> common = {"--width=40", "--height=30", "--bit-depth=12", "--frames=2"};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return run(args);
    };
    const auto read = [&](const char* name) { return vela::test::ReadFile(dir / name); };

    ASSERT_EQ(with({"--out=" + (dir / "plain.ksf").string()}).exitCode, 0);
    ASSERT_EQ(with({"--out=" + (dir / "ramp.ksf").string(), "--pattern=ramp"}).exitCode, 0);
    EXPECT_EQ(read("plain.ksf"), read("ramp.ksf"));

    const auto made = with({"--out=" + (dir / "particles.ksf").string(), "--pattern=particles"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Settings s = PatternSettings(Pattern::Particles, 40, 30);
    s.frameCount = 2;
    const auto expected = KsfGenerator(s).Build();
    EXPECT_EQ(read("particles.ksf"), std::string(expected.begin(), expected.end()));

    const auto unknown = with({"--out=" + (dir / "x.ksf").string(), "--pattern=stripes"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("--pattern"), std::string::npos) << unknown.err;
    const auto rgb = with({"--out=" + (dir / "x.ksf").string(), "--pattern=natural", "--format=6"});
    EXPECT_EQ(rgb.exitCode, 1);
    EXPECT_NE(rgb.err.find("one sample per pixel"), std::string::npos) << rgb.err;

    const auto help = run({"--help"});
    for (const char* name : {"--pattern", "ramp", "natural", "particles"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
}

} // namespace
