#pragma once

// Frame data taken back to samples the way a consumer reads it, written
// here rather than borrowed from the generator so that its tests compare
// against an independent reading.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ksfgen::test {

inline uint64_t LittleEndian(const uint8_t* p, uint32_t bytes)
{
    uint64_t v = 0;
    for (uint32_t b = 0; b < bytes; ++b)
        v |= uint64_t(p[b]) << (8 * b);
    return v;
}

// The converter's unpacking rule for 12-bit data: three bytes per pair, an
// odd last sample from two bytes.
inline std::vector<uint16_t> Unpack12(const uint8_t* p, size_t samples)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < samples; i += 2, p += 3) {
        out.push_back(uint16_t(p[0] * 16 + (p[1] >> 4)));
        out.push_back(uint16_t((p[1] & 0x0F) * 256 + p[2]));
    }
    if (samples % 2)
        out.push_back(uint16_t(p[0] * 16 + (p[1] >> 4)));
    return out;
}

// `count` samples of `bytesPerSample` little-endian bytes each, or 12-bit
// packed ones when bytesPerSample is 0.
inline std::vector<uint32_t> DecodeSamples(const std::vector<uint8_t>& data, uint32_t bytesPerSample, size_t count)
{
    if (bytesPerSample == 0) {
        const auto unpacked = Unpack12(data.data(), count);
        return {unpacked.begin(), unpacked.end()};
    }
    std::vector<uint32_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = uint32_t(LittleEndian(data.data() + i * bytesPerSample, bytesPerSample));
    return out;
}

} // namespace ksfgen::test
