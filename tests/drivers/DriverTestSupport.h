#pragma once

#include "ksfgen/MdBufferWriter.h"
#include "runtime/OrvixSymbols.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vela::test {

// The real driver library of this build, loaded once for the whole test
// program and unloaded when GoogleTest finishes.
const OrvixSymbols& Driver();

// The driver's last error, fetched the way the converter does it.
struct DriverError {
    int16_t code = 0;
    std::string message;
};
DriverError LastDriverError();

struct FrameRelease {
    void operator()(MdFrame* frame) const;
};
using FramePtr = std::unique_ptr<MdFrame, FrameRelease>;

// A descriptor from ox_md_create_frame_struct_cont; fails the test when the
// driver cannot make one.
FramePtr MakeFrame(uint16_t roiCapacity);

// Bytes per pixel data block, computed here from the format table on its own
// rather than through the writer or the driver.
struct FormatInfo {
    bool supported = false;
    uint32_t samples = 0;
    uint32_t bytesPerSample = 0;
};
FormatInfo FormatOf(uint8_t imageFormat);
uint64_t ExpectedDataSize(const OxRegion& region, uint8_t imageFormat, uint8_t compression);

// Reads sample `index` of a pixel data block: little-endian words when
// `compression` is 0, else `compression`-bit fields most significant bit
// first, as the packed layout is described.
uint32_t ReadSample(const uint8_t* data, uint64_t index, uint32_t bytesPerSample, uint8_t compression);

// Fields of the packed driver records cannot bind to the references that the
// GoogleTest macros take; pass them through this copy.
template <typename T> T Value(T value) { return value; }

inline uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
inline void Set16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

} // namespace vela::test
