// The demosaicer's row loops built for AVX2; chosen at run time.
#include "DebayerRows.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

namespace orvix::color {

namespace {
#define DEBAYER_LANES 8
#include "DebayerRowsImpl.h"
} // namespace

const DebayerRows kAvx2Rows = kRows;

} // namespace orvix::color
#endif
