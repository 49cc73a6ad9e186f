#include "bitmap/Bitpack12.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define VELA_HAVE_SSSE3_PATH 1
#endif

namespace vela {

void UnpackBitpack12Plain(const uint8_t* source, uint8_t* destination, uint64_t pairs)
{
    for (uint64_t p = 0; p < pairs; ++p) {
        const uint8_t* b = source + p * 3;
        const uint16_t first = static_cast<uint16_t>(b[0] * 16 + (b[1] >> 4));
        const uint16_t second = static_cast<uint16_t>((b[1] & 0x0F) * 256 + b[2]);
        std::memcpy(destination + p * 4, &first, 2);
        std::memcpy(destination + p * 4 + 2, &second, 2);
    }
}

#ifdef VELA_HAVE_SSSE3_PATH

namespace {

// One 16-byte load covers four pairs (12 bytes) and becomes eight samples.
// The shuffle puts b1,b0 into the even 16-bit lanes and b2,b1 into the odd
// ones; an even lane shifted right by 4 and an odd lane masked to 12 bits are
// then exactly the two samples of the pair.
__attribute__((target("ssse3"))) inline __m128i UnpackFour(const uint8_t* source)
{
    const __m128i order = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i evenMask = _mm_set1_epi32(0x0000FFFF);
    const __m128i oddMask = _mm_set1_epi32(0x0FFF0000);
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), order);
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 4), evenMask), _mm_and_si128(v, oddMask));
}

__attribute__((target("ssse3"))) void UnpackBitpack12Ssse3(const uint8_t* source, uint8_t* destination,
                                                           uint64_t pairs)
{
    uint64_t p = 0;
    // Each load reads 16 bytes but consumes 12: stop while at least 4 bytes
    // past the last group remain, so nothing beyond the input is read.
    // Two groups per pass: 24 bytes consumed, 28 read.
    for (; p + 10 <= pairs; p += 8) {
        const __m128i a = UnpackFour(source + p * 3);
        const __m128i b = UnpackFour(source + p * 3 + 12);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + p * 4), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + p * 4 + 16), b);
    }
    for (; p + 6 <= pairs; p += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + p * 4), UnpackFour(source + p * 3));
    UnpackBitpack12Plain(source + p * 3, destination + p * 4, pairs - p);
}

bool HasSsse3()
{
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

} // namespace

#endif

void UnpackBitpack12(const uint8_t* source, uint8_t* destination, uint64_t pairs)
{
#ifdef VELA_HAVE_SSSE3_PATH
    if (HasSsse3()) {
        UnpackBitpack12Ssse3(source, destination, pairs);
        return;
    }
#endif
    UnpackBitpack12Plain(source, destination, pairs);
}

} // namespace vela
