// The demosaicer's row loops, written once with GCC vector types.
//
// Included inside an unnamed namespace by one file per instruction set, each
// compiled for that set with DEBAYER_LANES set to its vector width in floats.
// Everything here therefore has internal linkage: no copy built for a wide
// instruction set can be chosen by the linker for a caller that runs on a
// processor without it. For the same reason nothing here calls a function
// template of the standard library.
//
// The interpolation's arithmetic is exact in single precision: balanced
// samples are whole numbers below 2^16, the filters' weights are multiples of
// 1/16 and every partial sum stays below 2^22. Fused multiply-adds and the
// order of the sums thus change nothing, and every instruction set gives the
// same result for the same input, bit for bit. Row ends go through the same
// vector code as the rest. Rounding is to nearest, halves to even.

constexpr int kLanes = DEBAYER_LANES;
static_assert(kLanes <= int(kRowOverread), "row loops read at most kRowOverread floats too far");

typedef float VecF __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t VecI __attribute__((vector_size(kLanes * sizeof(int32_t))));
typedef uint32_t VecU32 __attribute__((vector_size(kLanes * sizeof(uint32_t))));
typedef uint16_t VecU16 __attribute__((vector_size(kLanes * sizeof(uint16_t))));

// A vector of kLanes pairs of samples, each pair one lane.
template <typename S> struct SamplePairs;
template <> struct SamplePairs<uint8_t> {
    using Type = VecU16;
};
template <> struct SamplePairs<uint16_t> {
    using Type = VecU32;
};

// A word that holds the three samples of one pixel.
template <typename S> struct PixelWord;
template <> struct PixelWord<uint8_t> {
    using Type = uint32_t;
};
template <> struct PixelWord<uint16_t> {
    using Type = uint64_t;
};

inline VecF Load(const float* p)
{
    VecF v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline VecF Broadcast(float value) { return VecF{} + value; }

// Adding and taking away 1.5 * 2^23 leaves no fraction bits for |v| < 2^22.
inline VecF RoundWhole(VecF v) { return (v + 12582912.0f) - 12582912.0f; }

template <typename S>
void BalanceRow(const S* source, float* even, float* odd, size_t n, float gainEven, float gainOdd, float maxValue)
{
    using Pairs = typename SamplePairs<S>::Type;
    const VecF top = Broadcast(maxValue);
    auto balance = [&](const S* samples, float* toEven, float* toOdd) {
        Pairs pairs;
        std::memcpy(&pairs, samples, sizeof pairs);
        const Pairs low = pairs & Pairs(Pairs{} + ((1u << (8 * sizeof(S))) - 1));
        const Pairs high = pairs >> (8 * sizeof(S));
        VecF e = __builtin_convertvector(__builtin_convertvector(low, VecI), VecF) * gainEven;
        VecF o = __builtin_convertvector(__builtin_convertvector(high, VecI), VecF) * gainOdd;
        e = e > 0.0f ? e : VecF{}; // a NaN becomes 0
        o = o > 0.0f ? o : VecF{};
        e = RoundWhole(e < top ? e : top);
        o = RoundWhole(o < top ? o : top);
        std::memcpy(toEven, &e, sizeof e);
        std::memcpy(toOdd, &o, sizeof o);
    };
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes)
        balance(source + i, even + i / 2, odd + i / 2);
    if (i < n) {
        // The last samples go through the same vector code, so that every
        // sample gets the same arithmetic.
        S samples[2 * kLanes] = {};
        float e[kLanes];
        float o[kLanes];
        std::memcpy(samples, source + i, (n - i) * sizeof(S));
        balance(samples, e, o);
        std::memcpy(even + i / 2, e, (n - i + 1) / 2 * sizeof(float));
        std::memcpy(odd + i / 2, o, (n - i) / 2 * sizeof(float));
    }
}

// The neighbourhood of kLanes sites of one parity, as the filters use it:
// the site, the sums of its left and right neighbours at distance 1 and 2,
// of those above and below at distance 1 and 2, and of its four diagonals.
struct Neighbourhood {
    VecF c, h1, h2, v1, v2, d1;
};

// `same` are the five rows' arrays of the sites' own parity, `other` those of
// the other parity; `left` is -1 for even sites (their left neighbour has the
// pair index before) and 0 for odd ones.
inline Neighbourhood Gather(const float* const same[5], const float* const other[5], size_t j, int left)
{
    Neighbourhood n;
    n.c = Load(same[2] + j);
    n.h1 = Load(other[2] + j + left) + Load(other[2] + j + left + 1);
    n.h2 = Load(same[2] + j - 1) + Load(same[2] + j + 1);
    n.v1 = Load(same[1] + j) + Load(same[3] + j);
    n.v2 = Load(same[0] + j) + Load(same[4] + j);
    n.d1 = (Load(other[1] + j + left) + Load(other[3] + j + left)) +
           (Load(other[1] + j + left + 1) + Load(other[3] + j + left + 1));
    return n;
}

// The colours of one pixel, as the row sees them: the colour of its red or
// blue sites (x), green, and the colour of the red or blue sites of the rows
// above and below (y).
struct Colours {
    VecF x, g, y;
};

// The paper's filters, weights divided by 8.
inline Colours AtChromaSite(const Neighbourhood& n)
{
    const VecF a2 = n.h2 + n.v2;
    return {n.c, n.c * 0.5f + (n.h1 + n.v1) * 0.25f - a2 * 0.125f, n.c * 0.75f + n.d1 * 0.25f - a2 * 0.1875f};
}

inline Colours AtGreenSite(const Neighbourhood& n)
{
    const VecF common = n.c * 0.625f - n.d1 * 0.125f;
    return {common + n.h1 * 0.5f - n.h2 * 0.125f + n.v2 * 0.0625f, n.c,
            common + n.v1 * 0.5f - n.v2 * 0.125f + n.h2 * 0.0625f};
}

// Rounded, clipped whole numbers of one channel, as 32-bit lanes.
inline VecI Whole(VecF v, VecI maxValue)
{
    VecI whole = __builtin_convertvector(RoundWhole(v), VecI);
    whole = whole > 0 ? whole : VecI{};
    return whole < maxValue ? whole : maxValue;
}

// Writes the interleaved RGB of the 2 * kLanes pixels (even and odd columns
// alternating) at `out`, of which `left` remain in the row: all of them when
// more remain, else the first `left`.
//
// Each pixel's three samples are gathered in one word that is stored whole:
// words of neighbouring pixels overlap, each writing over the unused top of
// the one before. The last word thus writes one sample too far, which is
// harmless only while pixels follow; at the end of a row the words go to a
// block on the stack first.
template <typename S> inline void StoreRgb(S* out, const VecF even[3], const VecF odd[3], size_t left, VecI maxValue)
{
    using Word = typename PixelWord<S>::Type;
    typedef Word Words __attribute__((vector_size(kLanes * sizeof(Word))));
    constexpr int bits = 8 * sizeof(S);
    const Words e = __builtin_convertvector(Whole(even[0], maxValue), Words) |
                    (__builtin_convertvector(Whole(even[1], maxValue), Words) << bits) |
                    (__builtin_convertvector(Whole(even[2], maxValue), Words) << (2 * bits));
    const Words o = __builtin_convertvector(Whole(odd[0], maxValue), Words) |
                    (__builtin_convertvector(Whole(odd[1], maxValue), Words) << bits) |
                    (__builtin_convertvector(Whole(odd[2], maxValue), Words) << (2 * bits));
    S block[6 * kLanes + sizeof(Word) / sizeof(S)];
    S* const to = left > size_t(2 * kLanes) ? out : block;
    for (int k = 0; k < kLanes; ++k) {
        const Word first = e[k];
        const Word second = o[k];
        std::memcpy(to + 6 * k, &first, sizeof first);
        std::memcpy(to + 6 * k + 3, &second, sizeof second);
    }
    if (to == block)
        std::memcpy(out, block, 3 * left * sizeof(S));
}

#if defined(__AVX512BW__) && DEBAYER_LANES == 16
// Index tables for _mm512_permutex2var_epi16. After the packs below, lane
// quarter q of p1 holds red of even sites 4q ... 4q + 3 then green of them;
// p2 blue of even sites then red of odd ones; p3 green and blue of odd ones.
// Output word w of part m: the first permutation gathers what p1 and p2
// hold, the second adds what p3 holds.
struct Rgb16Tables {
    uint16_t first[3][32];
    uint16_t second[3][32];
};

constexpr Rgb16Tables MakeRgb16Tables()
{
    Rgb16Tables t{};
    for (int m = 0; m < 3; ++m) {
        for (int w = 0; w < 32; ++w) {
            const int word = 32 * m + w;
            const int pixel = word / 3;
            const int channel = word % 3;
            const int k = pixel / 2;
            const int slot = 2 * channel + pixel % 2; // 0 R even, 1 R odd, 2 G even ...
            // Which packed vector holds (channel, parity), and in which half
            // of its quarter.
            constexpr int vectorOf[6] = {1, 2, 1, 3, 2, 3};
            constexpr int halfOf[6] = {0, 1, 1, 0, 0, 1};
            const int index = 8 * (k / 4) + 4 * halfOf[slot] + k % 4;
            switch (vectorOf[slot]) {
            case 1:
                t.first[m][w] = uint16_t(index);
                t.second[m][w] = uint16_t(w);
                break;
            case 2:
                t.first[m][w] = uint16_t(32 + index);
                t.second[m][w] = uint16_t(w);
                break;
            default:
                t.first[m][w] = 0;
                t.second[m][w] = uint16_t(32 + index);
                break;
            }
        }
    }
    return t;
}

constexpr Rgb16Tables kRgb16Tables = MakeRgb16Tables();

// The interleaved RGB of 2 * kLanes pixels as 16-bit words, in three vectors.
inline void InterleaveRgb(const VecF even[3], const VecF odd[3], VecI maxValue, __m512i parts[3])
{
    // Conversion rounds to nearest even, as RoundWhole does; the packs clip
    // to 0 ... 65535. (The zero-masking form, because GCC 12 warns about the
    // undefined pass-through value of the plain one.)
    auto whole = [](VecF v) {
        return _mm512_maskz_cvt_roundps_epi32(__mmask16(0xFFFF), __m512(v), _MM_FROUND_CUR_DIRECTION);
    };
    const __m512i top = _mm512_packus_epi32(__m512i(maxValue), __m512i(maxValue));
    const __m512i p1 = _mm512_min_epu16(_mm512_packus_epi32(whole(even[0]), whole(even[1])), top);
    const __m512i p2 = _mm512_min_epu16(_mm512_packus_epi32(whole(even[2]), whole(odd[0])), top);
    const __m512i p3 = _mm512_min_epu16(_mm512_packus_epi32(whole(odd[1]), whole(odd[2])), top);
    for (int m = 0; m < 3; ++m) {
        const __m512i first = _mm512_loadu_si512(kRgb16Tables.first[m]);
        const __m512i second = _mm512_loadu_si512(kRgb16Tables.second[m]);
        parts[m] = _mm512_permutex2var_epi16(_mm512_permutex2var_epi16(p1, first, p2), second, p3);
    }
}

template <>
inline void StoreRgb<uint16_t>(uint16_t* out, const VecF even[3], const VecF odd[3], size_t left, VecI maxValue)
{
    __m512i parts[3];
    InterleaveRgb(even, odd, maxValue, parts);
    uint16_t block[6 * kLanes];
    uint16_t* const to = left >= size_t(2 * kLanes) ? out : block;
    for (int m = 0; m < 3; ++m)
        _mm512_storeu_si512(to + 32 * m, parts[m]);
    if (to == block)
        std::memcpy(out, block, 3 * left * sizeof(uint16_t));
}

template <>
inline void StoreRgb<uint8_t>(uint8_t* out, const VecF even[3], const VecF odd[3], size_t left, VecI maxValue)
{
    __m512i parts[3];
    InterleaveRgb(even, odd, maxValue, parts); // maxValue < 256: the words narrow unchanged
    uint8_t block[6 * kLanes];
    uint8_t* const to = left >= size_t(2 * kLanes) ? out : block;
    for (int m = 0; m < 3; ++m)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32 * m),
                            _mm512_maskz_cvtepi16_epi8(~__mmask32(0), parts[m]));
    if (to == block)
        std::memcpy(out, block, 3 * left);
}
#elif defined(__AVX2__) && DEBAYER_LANES == 8
// Byte shuffles for _mm256_shuffle_epi8, the same in both 128-bit lanes.
// After the packs below, each lane of p1 holds red of four even sites then
// their green; p2 blue of them then red of the four odd sites; p3 green and
// blue of the odd ones. Lane 0 covers pixels 0 ... 7, lane 1 pixels 8 ... 15.
// Output word w (0 ... 23 of a lane) of part m = w / 8 takes its bytes from
// one of the three; the others contribute zero (index 0x80).
struct Rgb16Shuffles {
    uint8_t bytes[3][3][32]; // [part][source vector][byte]
};

constexpr Rgb16Shuffles MakeRgb16Shuffles()
{
    Rgb16Shuffles t{};
    for (int m = 0; m < 3; ++m) {
        for (int v = 0; v < 3; ++v) {
            for (int b = 0; b < 32; ++b)
                t.bytes[m][v][b] = 0x80;
        }
        for (int w = 0; w < 8; ++w) {
            const int word = 8 * m + w;
            const int pixel = word / 3;
            const int channel = word % 3;
            const int k = pixel / 2;
            const int slot = 2 * channel + pixel % 2;
            constexpr int vectorOf[6] = {0, 1, 0, 2, 1, 2};
            constexpr int halfOf[6] = {0, 1, 1, 0, 0, 1};
            const int index = 4 * halfOf[slot] + k;
            for (int lane = 0; lane < 2; ++lane) {
                t.bytes[m][vectorOf[slot]][16 * lane + 2 * w] = uint8_t(2 * index);
                t.bytes[m][vectorOf[slot]][16 * lane + 2 * w + 1] = uint8_t(2 * index + 1);
            }
        }
    }
    return t;
}

constexpr Rgb16Shuffles kRgb16Shuffles = MakeRgb16Shuffles();

// The interleaved RGB of 2 * kLanes pixels as 16-bit words, in three vectors.
inline void InterleaveRgb(const VecF even[3], const VecF odd[3], VecI maxValue, __m256i parts[3])
{
    auto whole = [](VecF v) { return _mm256_cvtps_epi32(__m256(v)); };
    const __m256i top = _mm256_packus_epi32(__m256i(maxValue), __m256i(maxValue));
    const __m256i p[3] = {_mm256_min_epu16(_mm256_packus_epi32(whole(even[0]), whole(even[1])), top),
                          _mm256_min_epu16(_mm256_packus_epi32(whole(even[2]), whole(odd[0])), top),
                          _mm256_min_epu16(_mm256_packus_epi32(whole(odd[1]), whole(odd[2])), top)};
    __m256i q[3];
    for (int m = 0; m < 3; ++m) {
        __m256i part = _mm256_setzero_si256();
        for (int v = 0; v < 3; ++v) {
            const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kRgb16Shuffles.bytes[m][v]));
            part = _mm256_or_si256(part, _mm256_shuffle_epi8(p[v], order));
        }
        q[m] = part;
    }
    parts[0] = _mm256_permute2x128_si256(q[0], q[1], 0x20);
    parts[1] = _mm256_permute2x128_si256(q[2], q[0], 0x30);
    parts[2] = _mm256_permute2x128_si256(q[1], q[2], 0x31);
}

template <>
inline void StoreRgb<uint16_t>(uint16_t* out, const VecF even[3], const VecF odd[3], size_t left, VecI maxValue)
{
    __m256i parts[3];
    InterleaveRgb(even, odd, maxValue, parts);
    uint16_t block[6 * kLanes];
    uint16_t* const to = left >= size_t(2 * kLanes) ? out : block;
    for (int m = 0; m < 3; ++m)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 16 * m), parts[m]);
    if (to == block)
        std::memcpy(out, block, 3 * left * sizeof(uint16_t));
}

template <>
inline void StoreRgb<uint8_t>(uint8_t* out, const VecF even[3], const VecF odd[3], size_t left, VecI maxValue)
{
    __m256i parts[3];
    InterleaveRgb(even, odd, maxValue, parts); // maxValue < 256: the words narrow unchanged
    // The pack works within 128-bit lanes; the permutation puts the halves
    // back in order.
    const __m256i first = _mm256_permute4x64_epi64(_mm256_packus_epi16(parts[0], parts[1]), 0xD8);
    const __m128i last =
        _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(parts[2], parts[2]), 0xD8));
    uint8_t block[6 * kLanes];
    uint8_t* const to = left >= size_t(2 * kLanes) ? out : block;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), last);
    if (to == block)
        std::memcpy(out, block, 3 * left);
}
#endif

template <typename S, bool chromaEven, bool blueRow>
void InterpolateRowOf(const float* const even[5], const float* const odd[5], S* out, size_t n, float maxValue)
{
    const VecI top = VecI{} + int32_t(maxValue);
    const size_t pairs = (n + 1) / 2;
    for (size_t j = 0; j < pairs; j += kLanes) {
        const Neighbourhood e = Gather(even, odd, j, -1);
        const Neighbourhood o = Gather(odd, even, j, 0);
        const Colours ce = chromaEven ? AtChromaSite(e) : AtGreenSite(e);
        const Colours co = chromaEven ? AtGreenSite(o) : AtChromaSite(o);
        // In a red row x is red, in a blue row blue.
        const VecF rgbEven[3] = {blueRow ? ce.y : ce.x, ce.g, blueRow ? ce.x : ce.y};
        const VecF rgbOdd[3] = {blueRow ? co.y : co.x, co.g, blueRow ? co.x : co.y};
        StoreRgb<S>(out + 6 * j, rgbEven, rgbOdd, n - 2 * j, top);
    }
}

template <typename S>
void InterpolateRow(const float* const even[5], const float* const odd[5], S* out, size_t n, uint32_t chromaParity,
                    bool blueRow, float maxValue)
{
    if (chromaParity == 0)
        (blueRow ? InterpolateRowOf<S, true, true> : InterpolateRowOf<S, true, false>)(even, odd, out, n, maxValue);
    else
        (blueRow ? InterpolateRowOf<S, false, true> : InterpolateRowOf<S, false, false>)(even, odd, out, n, maxValue);
}

constexpr DebayerRows kRows = {BalanceRow<uint8_t>, BalanceRow<uint16_t>, InterpolateRow<uint8_t>,
                               InterpolateRow<uint16_t>};
