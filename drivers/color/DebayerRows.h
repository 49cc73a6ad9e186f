#pragma once

// The two row loops the demosaicer is built from, in one table per
// instruction set. Each table comes from the same loop source
// (DebayerRowsImpl.h) compiled for its instruction set in a file of its own.

#include <cstddef>
#include <cstdint>

namespace orvix::color {

// A balanced row is kept as two arrays, the samples of its even columns and
// those of its odd ones: every lane of a vector then holds the same kind of
// site, and needs only the two filters of that kind.

// n samples of one mosaic row (starting at an even column) times their
// white-balance gain, rounded to nearest and clipped to 0 ... maxValue, into
// even[0 ... (n + 1) / 2) and odd[0 ... n / 2). Even columns take gainEven,
// odd ones gainOdd. Reads exactly n samples.
template <typename S>
using BalanceRowFn = void (*)(const S* source, float* even, float* odd, size_t n, float gainEven, float gainOdd,
                              float maxValue);

// One RGB row of n pixels from five balanced rows centred on it (index 2 is
// the row itself). Each array is read from index -1 to (n + 1) / 2 +
// kRowOverread; only the first n pixels (3 * n samples) of `out` are written.
// chromaParity is the parity of the row's red or blue columns; blueRow says
// that they are blue.
template <typename S>
using InterpolateRowFn = void (*)(const float* const even[5], const float* const odd[5], S* out, size_t n,
                                  uint32_t chromaParity, bool blueRow, float maxValue);

// How far past the last pair a row loop may read, in floats.
constexpr size_t kRowOverread = 16;

struct DebayerRows {
    BalanceRowFn<uint8_t> balance8;
    BalanceRowFn<uint16_t> balance16;
    InterpolateRowFn<uint8_t> interpolate8;
    InterpolateRowFn<uint16_t> interpolate16;
};

extern const DebayerRows kBaselineRows;
#if defined(__x86_64__)
extern const DebayerRows kAvx2Rows;
extern const DebayerRows kAvx512Rows;
#endif

} // namespace orvix::color
