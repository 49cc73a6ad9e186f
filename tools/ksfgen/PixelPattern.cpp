#include "ksfgen/PixelPattern.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ksfgen {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// SplitMix64's output function: a cheap, well-mixed hash of a counter, so a
// row's noise depends on the frame and row only, not on what came before.
uint64_t Mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The fixed draws that place blobs and particles.
class Draws {
public:
    explicit Draws(uint64_t seed) : state(seed) {}
    float Uniform(float low, float high)
    {
        state += kGolden;
        return low + (high - low) * float(Mix(state) >> 40) * (1.0f / 16777216.0f);
    }

private:
    uint64_t state;
};

// Different salts keep the two patterns' noise apart.
constexpr uint64_t kNaturalSalt = 0x6E61747572616C00ull;
constexpr uint64_t kParticleSalt = 0x7061727469636C00ull;

// Photo-electrons at full scale. With 12-bit samples a mid-grey pixel then
// has a noise of about 75 units, which leaves frames of the natural pattern
// about 70 % of their size after deflate with the horizontal predictor and
// 77 % after zstd -3 of the raw samples, close to what real frames of this
// kind give.
constexpr float kFullWellElectrons = 1500.0f;

// A sum of four uniform bytes is close enough to a normal deviate for noise
// (it lacks only the far tails) and costs a few integer operations: mean
// 4 * 127.5, standard deviation sqrt(4 * (256 * 256 - 1) / 12).
constexpr float kByteSumMean = 510.0f;
constexpr float kByteSumDeviation = 147.8006f;

uint64_t RowSeed(uint64_t salt, uint32_t frameIndex, uint32_t y)
{
    return Mix(salt ^ (uint64_t(frameIndex) << 32 | y));
}

} // namespace

std::optional<Pattern> ParsePattern(const std::string& name)
{
    if (name == "ramp")
        return Pattern::Ramp;
    if (name == "natural")
        return Pattern::Natural;
    if (name == "particles")
        return Pattern::Particles;
    return std::nullopt;
}

const char* PatternName(Pattern pattern)
{
    switch (pattern) {
    case Pattern::Ramp: return "ramp";
    case Pattern::Natural: return "natural";
    case Pattern::Particles: return "particles";
    }
    return "?";
}

PatternRenderer::PatternRenderer(Pattern patternIn, uint32_t widthIn, uint32_t heightIn, uint32_t maxValueIn)
    : pattern(patternIn), width(widthIn), height(heightIn), maxValue(maxValueIn), top(float(maxValueIn)),
      wideSamples(maxValueIn > 0x7FFFFFFFu)
{
    // Above 24 bits float(maxValue) may round up past maxValue; the float
    // just below it converts without overflow.
    if (double(top) > double(maxValue))
        top = std::nextafter(top, 0.0f);
    const float range = float(maxValue);
    electronGain = range / kFullWellElectrons;
    if (pattern == Pattern::Natural) {
        offset = 0.0f;
        readVariance = (range * 0.0005f) * (range * 0.0005f);
        Draws draw(kNaturalSalt);
        for (int i = 0; i < 7; ++i) {
            Blob b;
            b.cx = draw.Uniform(0.1f, 0.9f);
            b.cy = draw.Uniform(0.1f, 0.9f);
            b.sx = draw.Uniform(0.05f, 0.25f);
            b.sy = draw.Uniform(0.05f, 0.25f);
            b.amplitude = draw.Uniform(-0.15f, 0.35f);
            b.phase = draw.Uniform(0.0f, 2 * std::numbers::pi_v<float>);
            blobs.push_back(b);
        }
        return;
    }

    // A camera's dark level and read noise, in proportion to the range.
    offset = range * 0.025f;
    readVariance = (range * 0.0006f) * (range * 0.0006f);
    // 300 spots per 2048 x 2048, at least one so that small frames show one.
    const double area = double(width) * height;
    const size_t count = size_t(std::max(1.0, std::round(300.0 * area / (2048.0 * 2048.0))));
    if (area == 0)
        return;
    Draws draw(kParticleSalt);
    particles.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Particle p;
        p.x = draw.Uniform(0.0f, float(width));
        p.y = draw.Uniform(0.0f, float(height));
        p.vx = draw.Uniform(-1.0f, 1.0f);
        p.vy = draw.Uniform(-1.0f, 1.0f);
        p.sigma = draw.Uniform(0.8f, 2.0f);
        p.peak = draw.Uniform(0.15f, 0.7f) * (range - offset);
        particles.push_back(p);
    }
}

void PatternRenderer::Render(uint32_t frameIndex, const RowSink& sink) const
{
    if (width == 0 || height == 0)
        return;
    if (pattern == Pattern::Natural)
        RenderNatural(frameIndex, sink);
    else
        RenderParticles(frameIndex, sink);
}

namespace {

// Fills `deviates` (a multiple of eight long) with normal-like deviates of
// unit variance from eight xorshift generators side by side, seeded from the
// row: shifts and exclusive-ors only, so the compiler turns each block of
// eight into a few vector instructions. A hash per pixel took longer than
// the rest of a frame.
void FillDeviates(std::vector<float>& deviates, uint64_t seed)
{
    constexpr uint32_t lanes = 8;
    uint32_t state[lanes];
    for (uint32_t l = 0; l < lanes; ++l)
        state[l] = uint32_t(Mix(seed + l * kGolden)) | 1u; // never zero
    for (size_t x0 = 0; x0 + lanes <= deviates.size(); x0 += lanes) {
        for (uint32_t l = 0; l < lanes; ++l) {
            uint32_t s = state[l];
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            state[l] = s;
            const uint32_t pairs = (s & 0x00FF00FFu) + ((s >> 8) & 0x00FF00FFu);
            deviates[x0 + l] =
                (float(int32_t((pairs & 0xFFFFu) + (pairs >> 16))) - kByteSumMean) * (1.0f / kByteSumDeviation);
        }
    }
}

} // namespace

void PatternRenderer::AddNoise(const float* signal, std::vector<float>& deviates, uint32_t* out, uint64_t seed) const
{
    deviates.resize((size_t(width) + 7) / 8 * 8);
    FillDeviates(deviates, seed);
    // Locals, not members: `out` could alias them as far as the compiler
    // knows, which would keep it from vectorising the loop.
    const uint32_t n = width;
    const float dark = offset, gain = electronGain, read = readVariance, high = top;
    const float* noise = deviates.data();
    const auto apply = [&](auto convert) {
        for (uint32_t x = 0; x < n; ++x) {
            const float s = signal[x];
            const float variance = read + std::max(s - dark, 0.0f) * gain;
            out[x] = convert(std::min(std::max(s + std::sqrt(variance) * noise[x] + 0.5f, 0.0f), high));
        }
    };
    // The signed conversion is the one the vector units have.
    if (wideSamples)
        apply([](float v) { return uint32_t(v); });
    else
        apply([](float v) { return uint32_t(int32_t(v)); });
}

void PatternRenderer::RenderNatural(uint32_t frameIndex, const RowSink& sink) const
{
    // Every part of the picture is a product of a function of the column and
    // one of the row, so a row costs one multiply-add per part and pixel:
    // level(x, y) = sum over parts of across[part][x] * down[part](y).
    constexpr float twoPi = 2 * std::numbers::pi_v<float>;
    const float f = float(frameIndex);
    const size_t blobCount = blobs.size();
    const size_t parts = 2 + blobCount + 4;
    std::vector<float> across(parts * width);
    std::vector<float> down(parts);
    std::vector<float> signal(width);
    std::vector<uint32_t> samples(width);
    std::vector<float> deviates;

    // Slow drifts: blobs wander by a few per cent of the frame over hundreds
    // of frames, the ripples slide, the whole picture breathes by 1 %.
    struct Drifted {
        float cx, cy;
    };
    std::vector<Drifted> at(blobCount);
    for (size_t b = 0; b < blobCount; ++b) {
        at[b].cx = blobs[b].cx + 0.04f * std::sin(0.03f * f + blobs[b].phase);
        at[b].cy = blobs[b].cy + 0.04f * std::cos(0.025f * f + blobs[b].phase);
    }
    const float ripplePhase = 0.05f * f;
    const float scale = float(maxValue) * (1.0f + 0.01f * std::sin(0.2f * f));

    for (uint32_t x = 0; x < width; ++x) {
        const float u = (float(x) + 0.5f) / float(width);
        float* a = &across[x];
        a[0] = 1.0f;                   // level plus a vertical gradient
        a[width] = 0.12f * u;          // horizontal gradient
        for (size_t b = 0; b < blobCount; ++b) {
            const float d = (u - at[b].cx) / blobs[b].sx;
            a[(2 + b) * width] = std::exp(-0.5f * d * d);
        }
        const float coarse = twoPi * 7.0f * u + ripplePhase;
        const float fine = twoPi * 37.0f * u - 1.7f * ripplePhase;
        a[(2 + blobCount) * width] = std::sin(coarse);
        a[(3 + blobCount) * width] = std::cos(coarse);
        a[(4 + blobCount) * width] = std::sin(fine);
        a[(5 + blobCount) * width] = std::cos(fine);
    }

    const float low = 0.03f * float(maxValue);
    const float high = 0.95f * float(maxValue);
    for (uint32_t y = 0; y < height; ++y) {
        const float v = (float(y) + 0.5f) / float(height);
        down[0] = 0.20f + 0.10f * v;
        down[1] = 1.0f;
        for (size_t b = 0; b < blobCount; ++b) {
            const float d = (v - at[b].cy) / blobs[b].sy;
            down[2 + b] = blobs[b].amplitude * std::exp(-0.5f * d * d);
        }
        // sin(a + b) = sin a cos b + cos a sin b keeps the slanted ripples
        // in the same column-times-row form.
        const float coarse = twoPi * 4.0f * v;
        const float fine = twoPi * 23.0f * v;
        down[2 + blobCount] = 0.04f * std::cos(coarse);
        down[3 + blobCount] = 0.04f * std::sin(coarse);
        down[4 + blobCount] = 0.006f * std::cos(fine);
        down[5 + blobCount] = 0.006f * std::sin(fine);

        std::fill(signal.begin(), signal.end(), 0.0f);
        for (size_t p = 0; p < parts; ++p) {
            const float weight = down[p] * scale;
            const float* a = &across[p * width];
            for (uint32_t x = 0; x < width; ++x)
                signal[x] += weight * a[x];
        }
        for (uint32_t x = 0; x < width; ++x)
            signal[x] = std::clamp(signal[x], low, high);
        AddNoise(signal.data(), deviates, samples.data(), RowSeed(kNaturalSalt, frameIndex, y));
        sink(y, samples.data());
    }
}

void PatternRenderer::RenderParticles(uint32_t frameIndex, const RowSink& sink) const
{
    struct Spot {
        float x, y, twoSigma2, peak;
        int32_t left, right, topRow, bottomRow;
    };
    std::vector<Spot> spots;
    spots.reserve(particles.size());
    const double f = frameIndex;
    for (const Particle& p : particles) {
        // Positions wrap around, so particles stay in the frame however long
        // the recording.
        auto wrap = [](double value, double span) {
            const double r = std::fmod(value, span);
            return float(r < 0 ? r + span : r);
        };
        Spot s;
        s.x = wrap(p.x + p.vx * f, width);
        s.y = wrap(p.y + p.vy * f, height);
        s.twoSigma2 = 2 * p.sigma * p.sigma;
        s.peak = p.peak;
        const float reach = 3 * p.sigma;
        s.left = std::max(0, int32_t(std::floor(s.x - reach)));
        s.right = std::min(int32_t(width) - 1, int32_t(std::ceil(s.x + reach)));
        s.topRow = std::max(0, int32_t(std::floor(s.y - reach)));
        s.bottomRow = std::min(int32_t(height) - 1, int32_t(std::ceil(s.y + reach)));
        spots.push_back(s);
    }
    std::sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.topRow < b.topRow; });

    std::vector<float> signal(width);
    std::vector<uint32_t> samples(width);
    std::vector<float> deviates;
    std::vector<const Spot*> active;
    size_t next = 0;
    for (uint32_t y = 0; y < height; ++y) {
        while (next < spots.size() && spots[next].topRow <= int32_t(y))
            active.push_back(&spots[next++]);
        std::erase_if(active, [y](const Spot* s) { return s->bottomRow < int32_t(y); });

        std::fill(signal.begin(), signal.end(), offset);
        for (const Spot* s : active) {
            const float dy = float(y) + 0.5f - s->y;
            const float rowPeak = s->peak * std::exp(-dy * dy / s->twoSigma2);
            for (int32_t x = s->left; x <= s->right; ++x) {
                const float dx = float(x) + 0.5f - s->x;
                signal[x] += rowPeak * std::exp(-dx * dx / s->twoSigma2);
            }
        }
        AddNoise(signal.data(), deviates, samples.data(), RowSeed(kParticleSalt, frameIndex, y));
        sink(y, samples.data());
    }
}

} // namespace ksfgen
