// The demosaicer's row loops built for AVX-512 (F, BW, VL, DQ); chosen at run time.
#include "DebayerRows.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

namespace orvix::color {

namespace {
#define DEBAYER_LANES 16
#include "DebayerRowsImpl.h"
} // namespace

const DebayerRows kAvx512Rows = kRows;

} // namespace orvix::color
#endif
