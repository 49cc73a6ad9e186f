// The demosaicer's row loops built for any processor of the architecture.
#include "DebayerRows.h"

#include <cstring>

namespace orvix::color {

namespace {
#define DEBAYER_LANES 4
#include "DebayerRowsImpl.h"
} // namespace

const DebayerRows kBaselineRows = kRows;

} // namespace orvix::color
