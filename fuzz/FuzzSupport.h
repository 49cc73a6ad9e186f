#pragma once

// What the fuzz targets share: a scratch folder of their own, the two
// libraries bound from the program's folder, and the size limits that keep
// an input's declared sizes within what one run can afford.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ksffuzz {

// A folder made for this process (unique name under $TMPDIR or /tmp) and
// removed when the process ends normally.
const std::string& ScratchFolder();
// Writes `size` bytes to `name` in the scratch folder; returns its path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);
// Removes everything in the scratch folder: outputs never pile up from one
// input to the next.
void ClearScratchFolder();

// Once per process: binds liborvix64.so, and the colour helper when
// `withColor`, from the folder of this program, as the converter binds them
// from its own. Throws when the driver cannot be bound: without it frames
// with embedded metadata would not reach the decoder at all. The converter's
// log lines are shown when KSF_FUZZ_LOG is set (to follow one input), and
// dropped otherwise.
void SetUp(bool withColor);

// Refuses inputs whose file header asks for more than a fuzz run should
// spend: large frames or pages, or more than a few stored frames. The
// reader and the writer would accept them, but they cost gigabytes or
// seconds per input, and libFuzzer would report them as out of memory or
// crawl through them instead of exercising the checks that matter. A
// frameCount far above what the input holds still passes. Inputs shorter
// than a file header pass (the reader refuses them itself).
bool HeaderWithinLimits(const uint8_t* data, size_t size);

} // namespace ksffuzz
