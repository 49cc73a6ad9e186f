#pragma once

// Pixel loops shared by the serial kernels and the task sets: the serial
// form calls them for the whole bitmap, a task for its own lines or range,
// so both produce the same pixels.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "bitmap/Bitmap.h"

namespace vela::pixel {

// Samples are read and written through memcpy: a ROI inside a frame's data
// can start at any address, and the buffers are byte arrays. The compiler
// turns these into plain (vectorised) loads and stores.
template <typename T>
inline T LoadSample(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
inline void StoreSample(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof(T));
}

// Sample width conversion without scaling: a narrower destination keeps the
// low bits, a wider one the value.
template <typename D, typename S>
inline void ConvertSamples(uint8_t* destination, const uint8_t* source, uint64_t samples)
{
    if constexpr (std::is_same_v<D, S>) {
        std::memcpy(destination, source, samples * sizeof(S));
    } else {
        for (uint64_t k = 0; k < samples; ++k)
            StoreSample<D>(destination + k * sizeof(D), static_cast<D>(LoadSample<S>(source + k * sizeof(S))));
    }
}

// Places source lines [firstLine, endLine) into the destination at
// (offsetX, offsetY). Pixel types, compression and fit are checked by the
// caller. Line numbers are not cut to 16 bits: within the 65,536-line limit
// of a bitmap that changes nothing, and beyond it a wrapped line number
// would overwrite an earlier line.
template <typename D, typename S>
void PlaceLines(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY, uint64_t firstLine,
                uint64_t endLine)
{
    const uint64_t samples = uint64_t{source.width} * SamplesPerPixel(source.format.pixelType);
    // A ROI narrower than its binning has no pixel and no data at all (the
    // driver gives it a null pointer): nothing to place.
    if (samples == 0)
        return;
    const uint64_t start = uint64_t{offsetX} * SamplesPerPixel(destination.format.pixelType) * sizeof(D);
    for (uint64_t y = firstLine; y < endLine && y < source.height; ++y) {
        uint8_t* d = destination.data + (offsetY + y) * destination.stride + start;
        const uint8_t* s = source.data + y * source.stride;
        ConvertSamples<D, S>(d, s, samples);
    }
}

// The lines [first, end) of band `index` when `lines` are split into `bands`
// contiguous bands as even as possible. Contiguous bands keep each worker on
// its own stretch of memory; interleaved lines made the workers share cache
// lines and pages and ran slower than one thread.
struct LineBand {
    uint64_t first;
    uint64_t end;
};

inline LineBand BandOfLines(uint64_t lines, uint64_t index, uint64_t bands)
{
    if (bands == 0 || index >= bands)
        return {0, 0};
    const uint64_t base = lines / bands;
    const uint64_t extra = lines % bands; // the first `extra` bands take one line more
    const uint64_t first = index * base + (index < extra ? index : extra);
    return {first, first + base + (index < extra ? 1 : 0)};
}

// A fill value as a sample: converted toward zero to a signed 32-bit integer
// (64-bit for 32-bit samples), then its low bits. Values outside that
// integer's range and NaN give 0.
template <typename T>
inline T FillValueSample(double value)
{
    if constexpr (sizeof(T) < 4) {
        if (!(value > -2147483649.0 && value < 2147483648.0))
            return 0;
        return static_cast<T>(static_cast<int32_t>(value));
    } else {
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
            return 0;
        return static_cast<T>(static_cast<int64_t>(value));
    }
}

// Sets `count` samples from sample `first` on. Zero and 8-bit samples are a
// byte fill. Other values write one block sample by sample and copy it
// over the rest, so that the bulk goes through memcpy's widest stores
// instead of the 16-byte stores of a generic x86-64 build.
template <typename T>
void FillSamples(uint8_t* data, uint64_t first, uint64_t count, T value)
{
    uint8_t* begin = data + first * sizeof(T);
    if (sizeof(T) == 1 || value == 0) {
        std::memset(begin, static_cast<int>(value & 0xFF), count * sizeof(T));
        return;
    }
    constexpr uint64_t blockSamples = 4096 / sizeof(T);
    const uint64_t head = count < blockSamples ? count : blockSamples;
    for (uint64_t k = 0; k < head; ++k)
        StoreSample<T>(begin + k * sizeof(T), value);
    for (uint64_t done = head; done < count; done += head) {
        const uint64_t n = count - done < head ? count - done : head;
        std::memcpy(begin + done * sizeof(T), begin, n * sizeof(T));
    }
}

} // namespace vela::pixel
