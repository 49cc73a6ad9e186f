#pragma once

// Demosaicing of a Bayer mosaic into interleaved RGB, with white-balance
// gains applied to the mosaic first.
//
// Interpolation is gradient-corrected linear (Malvar, He and Cutler, 2004):
// bilinear interpolation of the missing colour plus a fraction of the
// Laplacian of the colour the site does have, which removes most of the
// zipper and colour fringes of plain bilinear interpolation at the cost of a
// 5 x 5 neighbourhood. Borders mirror without repeating the edge sample
// (index -k reads k); that keeps every site's colour, so border pixels get
// the same filters as the interior.

#include <cstddef>
#include <cstdint>

namespace orvix::color {

struct DebayerJob {
    const void* source = nullptr; // width * height samples, row by row
    void* destination = nullptr; // width * height * 3 samples, R G B
    uint32_t width = 0; // at least 1
    uint32_t height = 0; // at least 1
    uint32_t sampleBytes = 2; // 1 or 2
    uint32_t maxValue = 65535; // 2^bitDepth - 1
    uint32_t redX = 0; // column parity of the red sites
    uint32_t redY = 0; // row parity of the red sites
    float gains[3] = {1.0f, 1.0f, 1.0f}; // red, green, blue; finite, >= 0
};

// The forms of the row kernels. Baseline is built for any processor of the
// architecture (SSE2 on x86-64); the others are picked when the processor has
// them.
enum class DebayerKernel { Automatic = 0, Baseline = 1, Avx2 = 2, Avx512 = 3 };

bool KernelSupported(DebayerKernel kernel);
// The widest kernel this processor runs.
DebayerKernel BestKernel();
const char* KernelName(DebayerKernel kernel);

// Demosaics `job` with `kernel` (Automatic: BestKernel()); the kernel must
// be supported. Reads nothing outside the source and writes nothing outside
// the destination. Throws std::bad_alloc when its row buffers cannot be had.
void Debayer(const DebayerJob& job, DebayerKernel kernel = DebayerKernel::Automatic);

// Multiplies each channel of `pixels` interleaved RGB pixels in place by its
// gain, rounding to nearest and clipping to 0 ... maxValue.
void WhiteBalanceRgb(void* rgb, size_t pixels, uint32_t sampleBytes, uint32_t maxValue, const float gains[3]);

} // namespace orvix::color
