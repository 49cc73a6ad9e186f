#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bitmap/Bitmap.h"
#include "bitmap/BitmapFormat.h"
#include "bitmap/ThreadPool.h"

namespace vela::test {

// Test pools with 1 to 4 workers, made once per test program. More workers
// than the machine has cores still interleave the tasks.
inline std::shared_ptr<ThreadPool> Pool(size_t workers)
{
    static std::shared_ptr<ThreadPool> pools[4];
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    auto& pool = pools[workers - 1];
    if (!pool)
        pool = std::make_shared<ThreadPool>(workers);
    return pool;
}

inline BitmapFormat MakeFormat(BitmapPixelType pixelType, BitmapDataType dataType,
                               ImageCompression compression = ImageCompression::None)
{
    BitmapFormat format;
    format.pixelType = pixelType;
    format.dataType = dataType;
    format.imageCompression = compression;
    return format;
}

// Deterministic sample pattern that uses all 32 bits, so that narrowing
// conversions show which bits were kept.
inline uint32_t Pattern(uint64_t i, uint32_t seed)
{
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<uint32_t>(x);
}

// A bitmap over a test-owned buffer with a guard zone behind its `size`
// bytes, and optionally a misaligned start (a ROI inside a frame's data can
// begin at any address).
class GuardedBitmap {
public:
    static constexpr size_t Guard = 64;
    static constexpr uint8_t GuardByte = 0xA5;

    GuardedBitmap(uint32_t width, uint32_t height, const BitmapFormat& format, size_t misalign = 0,
                  uint64_t sizeOverride = UINT64_MAX)
        : misalign(misalign), bitmap(width, height, format)
    {
        if (sizeOverride != UINT64_MAX)
            bitmap.size = sizeOverride;
        storage.assign(misalign + bitmap.size + Guard, GuardByte);
        bitmap.AttachData(storage.data() + misalign);
    }

    GuardedBitmap(const GuardedBitmap&) = delete;
    GuardedBitmap& operator=(const GuardedBitmap&) = delete;

    // Fills the bitmap's bytes (not the guard) with a pattern.
    void FillPattern(uint32_t seed)
    {
        for (uint64_t i = 0; i < bitmap.size; ++i)
            bitmap.data[i] = static_cast<uint8_t>(Pattern(i, seed));
    }

    bool GuardsIntact() const
    {
        for (size_t i = 0; i < misalign; ++i)
            if (storage[i] != GuardByte)
                return false;
        for (size_t i = misalign + bitmap.size; i < storage.size(); ++i)
            if (storage[i] != GuardByte)
                return false;
        return true;
    }

    std::vector<uint8_t> Bytes() const
    {
        return std::vector<uint8_t>(bitmap.data, bitmap.data + bitmap.size);
    }

    size_t misalign;
    std::vector<uint8_t> storage;
    Bitmap bitmap;
};

// Sample access by plain byte arithmetic (little-endian machine order),
// independent of the code under test.
inline uint32_t ReadSample(const uint8_t* p, uint32_t bytes)
{
    uint32_t v = 0;
    for (uint32_t b = 0; b < bytes; ++b)
        v |= uint32_t{p[b]} << (8 * b);
    return v;
}

inline void WriteSample(uint8_t* p, uint32_t bytes, uint32_t v)
{
    for (uint32_t b = 0; b < bytes; ++b)
        p[b] = static_cast<uint8_t>(v >> (8 * b));
}

} // namespace vela::test
