#pragma once

#include <cstdint>

namespace vela {

// 12-bit packing: two pixels in three bytes, most significant bits first.
// Bytes b0 b1 b2 give the samples b0 * 16 + (b1 >> 4) and
// (b1 & 0x0F) * 256 + b2.

// Unpacks `pairs` pixel pairs (3 * pairs bytes) into 2 * pairs 16-bit samples
// in machine byte order. Neither pointer needs any alignment, and nothing
// outside the 3 * pairs input bytes is read. Uses the widest byte-shuffle
// loop the processor has.
void UnpackBitpack12(const uint8_t* source, uint8_t* destination, uint64_t pairs);

// The trailing pixel of an odd pixel count: its 12 bits sit in the next two
// bytes (the low nibble of the second is padding).
inline uint16_t UnpackBitpack12Last(const uint8_t* source)
{
    return static_cast<uint16_t>(source[0] * 16 + (source[1] >> 4));
}

// Unpacks the `count` pixels that start at pixel `firstPixel` of a packed
// stream (pixel i sits in pair i / 2) into `count` 16-bit samples: one line
// of a packed ROI, whose lines follow each other in one stream, so that a
// line of odd width starts in the middle of a pair. Reads only the bytes
// those pixels occupy: the last pixel of a stream with an odd pixel count
// needs just the two bytes UnpackBitpack12Last reads.
void UnpackBitpack12Span(const uint8_t* stream, uint64_t firstPixel, uint64_t count, uint8_t* destination);

// The individual loops, so that tests and benchmarks can reach each one.
enum class Bitpack12Loop { Plain, Ssse3, Avx2 };

// False (and nothing written) when this processor cannot run `loop`.
bool UnpackBitpack12With(Bitpack12Loop loop, const uint8_t* source, uint8_t* destination, uint64_t pairs);

} // namespace vela
