#include "Debayer.h"
#include "platform/UsableCpus.h"

#include "DebayerRows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace orvix::color {

namespace {

// Columns per tile: five balanced rows of a tile (about 21 KB) stay in the
// first-level cache however wide the image is, and each source row is read
// once per tile.
constexpr int64_t kTileColumns = 1024;
// Floats kept before column 0 of a tile in each row buffer: two for the
// filters' reach, rounded up to a cache line.
constexpr int64_t kRowPad = 16;

// Mirror without repeating the edge sample: -1 reads 1, n reads n - 2. Keeps
// the parity of the index, and with it the colour of the site. n >= 2.
int64_t Reflect(int64_t i, int64_t n)
{
    const int64_t period = 2 * (n - 1);
    i %= period;
    if (i < 0)
        i += period;
    return i < n ? i : period - i;
}

enum Channel { kRed = 0, kGreen = 1, kBlue = 2 };

Channel SiteColour(const DebayerJob& job, int64_t x, int64_t y)
{
    const bool redRow = uint32_t(y & 1) == job.redY;
    const bool chromaColumn = uint32_t(x & 1) == (redRow ? job.redX : job.redX ^ 1u);
    if (!chromaColumn)
        return kGreen;
    return redRow ? kRed : kBlue;
}

// A sample times its gain, clipped to 0 ... maxValue and rounded to nearest
// (halves to even), as the row loops balance it.
int32_t Balanced(float sample, float gain, float maxValue)
{
    float v = sample * gain;
    v = v > 0.0f ? v : 0.0f;
    v = v < maxValue ? v : maxValue;
    return int32_t(std::nearbyint(v));
}

const DebayerRows& RowsFor(DebayerKernel kernel)
{
    switch (kernel == DebayerKernel::Automatic ? BestKernel() : kernel) {
#if defined(__x86_64__)
    case DebayerKernel::Avx512: return kAvx512Rows;
    case DebayerKernel::Avx2: return kAvx2Rows;
#endif
    default: return kBaselineRows;
    }
}

// Rows a band of the image has at least before it is given a thread of its
// own: below that, starting the thread costs more than it saves.
constexpr int64_t kMinBandRows = 128;
// Bands at most, however many processors there are.
constexpr unsigned kMaxBands = 8;

// Floats of row buffer DebayerBand needs for an image `width` wide.
size_t BandBufferFloats(int64_t width)
{
    const int64_t tiles = (width + kTileColumns - 1) / kTileColumns;
    const int64_t tileWidth = ((width + tiles - 1) / tiles + 1) & ~int64_t(1);
    const int64_t half = kRowPad + tileWidth / 2 + 1 + int64_t(kRowOverread) + kRowPad;
    return 10 * size_t(half);
}

// Output rows [y0, y1) of the image. Every output row depends on the five
// source rows around it alone (mirrored at the image's edges), so bands of
// rows done apart give the bytes the whole image done at once gives.
// `buffer` holds BandBufferFloats zeroed floats.
template <typename S>
void DebayerBand(const DebayerJob& job, BalanceRowFn<S> balance, InterpolateRowFn<S> interpolate, int64_t y0,
                 int64_t y1, float* buffer)
{
    const S* const source = static_cast<const S*>(job.source);
    S* const destination = static_cast<S*>(job.destination);
    const int64_t width = job.width;
    const int64_t height = job.height;
    const float maxValue = float(job.maxValue);

    // Even tile widths keep every tile starting on an even column, so the
    // row loops see the pattern's phase of the image itself.
    const int64_t tiles = (width + kTileColumns - 1) / kTileColumns;
    const int64_t tileWidth = ((width + tiles - 1) / tiles + 1) & ~int64_t(1);
    // One row of a tile: its even columns, then its odd ones, each from pair
    // index -1 (columns -2 and -1) to tileWidth / 2 (columns tileWidth and
    // tileWidth + 1), plus what the row loops read past the end.
    const int64_t half = kRowPad + tileWidth / 2 + 1 + int64_t(kRowOverread) + kRowPad;
    auto evenOf = [&](int64_t logicalRow) { return buffer + 2 * ((logicalRow + 5) % 5) * half + kRowPad; };
    auto oddOf = [&](int64_t logicalRow) { return evenOf(logicalRow) + half; };

    for (int64_t tx0 = 0; tx0 < width; tx0 += tileWidth) {
        const int64_t tx1 = std::min(width, tx0 + tileWidth);
        const int64_t bx0 = std::max<int64_t>(tx0 - 2, 0);
        const int64_t bx1 = std::min(tx1 + 2, width);

        // Balanced row `logicalRow` (-2 ... height + 1) of the tile's columns
        // tx0 - 2 ... tx1 + 1; outside the image it mirrors the image.
        auto fill = [&](int64_t logicalRow) {
            float* const even = evenOf(logicalRow);
            float* const odd = oddOf(logicalRow);
            // Column x (tx0 - 2 ... tx1 + 1) in its half of the row. Written
            // without shifting a negative offset: GCC 12 with -fsanitize=shift
            // miscompiles (c ? a : b)[negative >> 1].
            auto at = [&](int64_t x) -> float& {
                float* const half = (x & 1) ? odd : even;
                return half[(x - tx0 + 2) / 2 - 1];
            };
            const int64_t y = Reflect(logicalRow, height);
            const float evenGain = job.gains[SiteColour(job, 0, y)];
            const float oddGain = job.gains[SiteColour(job, 1, y)];
            const int64_t first = (bx0 - tx0) / 2;
            balance(source + y * width + bx0, even + first, odd + first, size_t(bx1 - bx0), evenGain, oddGain,
                    maxValue);
            for (int64_t x = tx0 - 2; x < 0; ++x)
                at(x) = at(Reflect(x, width));
            for (int64_t x = std::max(width, tx0 - 2); x < tx1 + 2; ++x)
                at(x) = at(Reflect(x, width));
        };

        for (int64_t row = y0 - 2; row < y0 + 2; ++row)
            fill(row);
        for (int64_t y = y0; y < y1; ++y) {
            fill(y + 2);
            const float* const even[5] = {evenOf(y - 2), evenOf(y - 1), evenOf(y), evenOf(y + 1), evenOf(y + 2)};
            const float* const odd[5] = {oddOf(y - 2), oddOf(y - 1), oddOf(y), oddOf(y + 1), oddOf(y + 2)};
            const bool redRow = uint32_t(y & 1) == job.redY;
            const uint32_t chromaParity = redRow ? job.redX : job.redX ^ 1u;
            interpolate(even, odd, destination + (y * width + tx0) * 3, size_t(tx1 - tx0), chromaParity, !redRow,
                        maxValue);
        }
    }
}

// The image in bands of rows, one per processor (up to kMaxBands), the
// first on the calling thread: a large frame then takes a fraction of the
// time. The buffers are made before any thread starts, so that a failed
// allocation throws here.
template <typename S> void DebayerTiles(const DebayerJob& job, BalanceRowFn<S> balance, InterpolateRowFn<S> interpolate)
{
    const int64_t height = job.height;
    const unsigned processors = std::max(1u, std::min(vela::cpus::Usable(), kMaxBands));
    const auto bands = unsigned(std::max<int64_t>(1, std::min<int64_t>(processors, height / kMinBandRows)));
    const size_t floats = BandBufferFloats(job.width);
    // Zeroed, so that the lanes a row loop reads past the end are numbers.
    const std::unique_ptr<float[]> buffers(new float[floats * bands]());
    const auto bandStart = [&](unsigned band) { return height * band / bands; };
    std::vector<std::thread> threads;
    threads.reserve(bands - 1);
    const auto runBand = [&](unsigned band) {
        DebayerBand<S>(job, balance, interpolate, bandStart(band), bandStart(band + 1), buffers.get() + floats * band);
    };
    for (unsigned band = 1; band < bands; ++band) {
        try {
            threads.emplace_back(runBand, band);
        } catch (const std::system_error&) {
            runBand(band); // no thread to be had: this one does it
        }
    }
    runBand(0);
    for (std::thread& thread : threads)
        thread.join();
}

// A ROI one pixel wide or high has no 5 x 5 neighbourhood that mirroring
// could supply. Each missing colour is then the mean of the neighbours of that
// colour in the ROI; a colour absent from the neighbourhood (blue in a column
// of red and green sites) is taken to be the green one, and green, when no
// green site is near, the site's own value: without other information the
// pixel is taken to be grey after white balance.
template <typename S> void DebayerThin(const DebayerJob& job)
{
    const S* const source = static_cast<const S*>(job.source);
    S* const destination = static_cast<S*>(job.destination);
    const int64_t width = job.width;
    const int64_t height = job.height;
    const float maxValue = float(job.maxValue);
    auto balanced = [&](int64_t x, int64_t y) {
        return Balanced(float(source[y * width + x]), job.gains[SiteColour(job, x, y)], maxValue);
    };

    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            int64_t sum[3] = {};
            int64_t count[3] = {};
            for (int64_t ny = std::max<int64_t>(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
                for (int64_t nx = std::max<int64_t>(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                    if (nx == x && ny == y)
                        continue;
                    const Channel c = SiteColour(job, nx, ny);
                    sum[c] += balanced(nx, ny);
                    ++count[c];
                }
            }
            const Channel own = SiteColour(job, x, y);
            const int64_t value = balanced(x, y);
            auto mean = [&](int c, int64_t otherwise) {
                return count[c] ? int64_t(std::nearbyint(double(sum[c]) / double(count[c]))) : otherwise;
            };
            int64_t rgb[3];
            rgb[own] = value;
            if (own != kGreen)
                rgb[kGreen] = mean(kGreen, value);
            for (int c : {kRed, kBlue}) {
                if (c != own)
                    rgb[c] = mean(c, rgb[kGreen]);
            }
            S* const pixel = destination + (y * width + x) * 3;
            for (int c = 0; c < 3; ++c)
                pixel[c] = S(rgb[c]);
        }
    }
}

template <typename S> void Run(const DebayerJob& job, const DebayerRows& rows)
{
    if (job.width < 2 || job.height < 2)
        DebayerThin<S>(job);
    else if constexpr (sizeof(S) == 1)
        DebayerTiles<S>(job, rows.balance8, rows.interpolate8);
    else
        DebayerTiles<S>(job, rows.balance16, rows.interpolate16);
}

template <typename S> void WhiteBalance(S* rgb, size_t pixels, float maxValue, const float gains[3])
{
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c)
            rgb[3 * i + c] = S(Balanced(float(rgb[3 * i + c]), gains[c], maxValue));
    }
}

} // namespace

bool KernelSupported(DebayerKernel kernel)
{
    switch (kernel) {
    case DebayerKernel::Automatic:
    case DebayerKernel::Baseline: return true;
#if defined(__x86_64__)
    case DebayerKernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case DebayerKernel::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
#endif
    default: return false;
    }
}

DebayerKernel BestKernel()
{
    static const DebayerKernel best = [] {
        for (DebayerKernel k : {DebayerKernel::Avx512, DebayerKernel::Avx2}) {
            if (KernelSupported(k))
                return k;
        }
        return DebayerKernel::Baseline;
    }();
    return best;
}

const char* KernelName(DebayerKernel kernel)
{
    switch (kernel) {
    case DebayerKernel::Automatic: return "automatic";
    case DebayerKernel::Baseline: return "baseline";
    case DebayerKernel::Avx2: return "avx2";
    case DebayerKernel::Avx512: return "avx512";
    }
    return "unknown";
}

void Debayer(const DebayerJob& job, DebayerKernel kernel)
{
    const DebayerRows& rows = RowsFor(kernel);
    switch (job.sampleBytes) {
    case 1: Run<uint8_t>(job, rows); break;
    case 2: Run<uint16_t>(job, rows); break;
    default: throw std::invalid_argument("samples of " + std::to_string(job.sampleBytes) + " bytes");
    }
}

void WhiteBalanceRgb(void* rgb, size_t pixels, uint32_t sampleBytes, uint32_t maxValue, const float gains[3])
{
    switch (sampleBytes) {
    case 1: WhiteBalance(static_cast<uint8_t*>(rgb), pixels, float(maxValue), gains); break;
    case 2: WhiteBalance(static_cast<uint16_t*>(rgb), pixels, float(maxValue), gains); break;
    default: throw std::invalid_argument("samples of " + std::to_string(sampleBytes) + " bytes");
    }
}

} // namespace orvix::color
