#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tiff/TiffCompression.h"

namespace vela {

// Rows of `width` pixels of `samplesPerPixel` samples (1 mono, 3 RGB), each
// `bytesPerSample` bytes (1, 2 or 4) in machine (little-endian) order, rows
// contiguous.
struct StripLayout {
    uint32_t width;
    uint32_t rows;
    uint16_t samplesPerPixel;
    uint16_t bytesPerSample;
};

// TIFF Predictor 2 (horizontal differencing) in place: in each row, from the
// last pixel back to the second, every sample minus the same channel's sample
// of the pixel before, modulo 2^(8*bytesPerSample). Throws Exception for a
// sample width other than 1, 2 or 4 bytes.
void ApplyHorizontalPredictor(uint8_t* data, const StripLayout& layout);

// Rows per strip for pages whose rows are `rowBytes` long: strips of about
// 256 KiB, at least one row.
uint32_t RowsPerStrip(uint64_t rowBytes);

// Encodes strips with one codec at one level. One object per thread: it
// keeps the codec's state and its scratch buffers, so that encoding strip
// after strip allocates nothing once the largest strip has been seen (LZW
// excepted: libtiff sets its codec up anew for every strip).
class StripEncoder {
public:
    // `level` within InfoOf(codec)'s range, ignored for a codec without
    // levels. Throws Exception for TiffCodec::None, a level out of range, or
    // a codec library that cannot set up.
    // Without `predictor` strips are compressed as they are.
    StripEncoder(TiffCodec codec, int level, bool predictor = true);
    ~StripEncoder();

    StripEncoder(const StripEncoder&) = delete;
    StripEncoder& operator=(const StripEncoder&) = delete;

    // Applies the predictor to a copy of `strip` (the input is left as it
    // is: it may be a read-only mapping or the reader's buffer) and
    // compresses it into `out`, resized to the encoded size. Throws
    // Exception with the codec's reason on failure.
    void Encode(const uint8_t* strip, const StripLayout& layout, std::vector<uint8_t>& out);
    // The same with or without the predictor, whatever this encoder was made with.
    void Encode(const uint8_t* strip, const StripLayout& layout, std::vector<uint8_t>& out, bool differenced);

    class Codec; // one per compression library

private:
    std::unique_ptr<Codec> codec;
    bool predictor = true;
    std::vector<uint8_t> differenced; // the strip after the predictor, what the codec compresses
};

} // namespace vela
