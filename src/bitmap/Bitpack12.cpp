#include "bitmap/Bitpack12.h"

#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELA_HAVE_X86_LOOPS 1
#endif

namespace vela {

namespace {

void UnpackPlain(const uint8_t* source, uint8_t* destination, uint64_t pairs)
{
    for (uint64_t p = 0; p < pairs; ++p) {
        const uint8_t* b = source + p * 3;
        const uint16_t first = static_cast<uint16_t>(b[0] * 16 + (b[1] >> 4));
        const uint16_t second = static_cast<uint16_t>((b[1] & 0x0F) * 256 + b[2]);
        std::memcpy(destination + p * 4, &first, 2);
        std::memcpy(destination + p * 4 + 2, &second, 2);
    }
}

#ifdef VELA_HAVE_X86_LOOPS

// Both loops turn four pairs (12 bytes) into eight samples per 16-byte lane.
// The shuffle puts b1,b0 into the even 16-bit lanes and b2,b1 into the odd
// ones; an even lane shifted right by 4 and an odd lane masked to 12 bits are
// then exactly the two samples of the pair. A lane load reads 16 bytes but
// consumes 12, so the loops stop while enough input remains for the last
// load to stay inside the packed bytes.

__attribute__((target("ssse3"))) inline __m128i UnpackFour(const uint8_t* source)
{
    const __m128i order = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)), order);
    return _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi32(0x0000FFFF)),
                        _mm_and_si128(v, _mm_set1_epi32(0x0FFF0000)));
}

__attribute__((target("ssse3"))) void UnpackSsse3(const uint8_t* source, uint8_t* destination, uint64_t pairs)
{
    uint64_t p = 0;
    // 4 pairs per load, 16 bytes read from 3 * p: needs 3 * (pairs - p) >= 16.
    for (; p + 6 <= pairs; p += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + p * 4), UnpackFour(source + p * 3));
    UnpackPlain(source + p * 3, destination + p * 4, pairs - p);
}

__attribute__((target("avx2"))) inline __m256i UnpackEight(const uint8_t* source)
{
    // Bytes 0..15 in the low lane and 12..27 in the high lane: each lane then
    // starts at a pair boundary and the same in-lane shuffle serves both.
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 12));
    const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5,
                                           4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), order);
    return _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi32(0x0000FFFF)),
                           _mm256_and_si256(v, _mm256_set1_epi32(0x0FFF0000)));
}

__attribute__((target("avx2"))) void UnpackAvx2(const uint8_t* source, uint8_t* destination, uint64_t pairs)
{
    uint64_t p = 0;
    // 16 pairs per pass, reads up to 3 * p + 24 + 28: needs pairs - p >= 18.
    for (; p + 18 <= pairs; p += 16) {
        const __m256i a = UnpackEight(source + p * 3);
        const __m256i b = UnpackEight(source + p * 3 + 24);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + p * 4), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + p * 4 + 32), b);
    }
    // 8 pairs, reads up to 3 * p + 28: needs pairs - p >= 10.
    for (; p + 10 <= pairs; p += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + p * 4), UnpackEight(source + p * 3));
    UnpackSsse3(source + p * 3, destination + p * 4, pairs - p);
}

bool Supports(Bitpack12Loop loop)
{
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    switch (loop) {
    case Bitpack12Loop::Plain: return true;
    case Bitpack12Loop::Ssse3: return ssse3;
    case Bitpack12Loop::Avx2: return avx2;
    }
    return false;
}

#else

bool Supports(Bitpack12Loop loop)
{
    return loop == Bitpack12Loop::Plain;
}

#endif

using UnpackFunction = void (*)(const uint8_t*, uint8_t*, uint64_t);

UnpackFunction Select(Bitpack12Loop loop)
{
    switch (loop) {
#ifdef VELA_HAVE_X86_LOOPS
    case Bitpack12Loop::Avx2: return UnpackAvx2;
    case Bitpack12Loop::Ssse3: return UnpackSsse3;
#endif
    default: return UnpackPlain;
    }
}

UnpackFunction Best()
{
    for (Bitpack12Loop loop : {Bitpack12Loop::Avx2, Bitpack12Loop::Ssse3}) {
        if (Supports(loop))
            return Select(loop);
    }
    return UnpackPlain;
}

} // namespace

void UnpackBitpack12(const uint8_t* source, uint8_t* destination, uint64_t pairs)
{
    static const UnpackFunction best = Best();
    best(source, destination, pairs);
}

void UnpackBitpack12Span(const uint8_t* stream, uint64_t firstPixel, uint64_t count, uint8_t* destination)
{
    if (count == 0)
        return;
    const uint8_t* pair = stream + firstPixel / 2 * 3;
    if (firstPixel % 2 != 0) {
        // The second sample of a pair: the low nibble of b1, then b2.
        const auto sample = static_cast<uint16_t>((pair[1] & 0x0F) * 256 + pair[2]);
        std::memcpy(destination, &sample, 2);
        destination += 2;
        pair += 3;
        --count;
    }
    const uint64_t pairs = count / 2;
    UnpackBitpack12(pair, destination, pairs);
    if (count % 2 != 0) {
        const uint16_t sample = UnpackBitpack12Last(pair + pairs * 3);
        std::memcpy(destination + pairs * 4, &sample, 2);
    }
}

bool UnpackBitpack12With(Bitpack12Loop loop, const uint8_t* source, uint8_t* destination, uint64_t pairs)
{
    if (!Supports(loop))
        return false;
    Select(loop)(source, destination, pairs);
    return true;
}

} // namespace vela
