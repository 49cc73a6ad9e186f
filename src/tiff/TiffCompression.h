#pragma once

#include <cstdint>
#include <string>

namespace vela {

// Lossless compression of TIFF pages (--tiff-compression). Every codec
// works on strips of whole rows, with the horizontal predictor where it
// makes them smaller.
enum class TiffCodec : int32_t {
    None = 0,
    Deflate = 1, // Adobe Deflate (zlib stream), through libdeflate
    Zstd = 2,    // through libzstd
    Lzw = 3,     // through libtiff's own codec
};

struct TiffCodecInfo {
    TiffCodec codec;
    const char* word;  // as given to --tiff-compression
    uint16_t tiffCode; // the Compression tag's value
    bool hasLevel;     // LZW and none take no level
    int minLevel;
    int maxLevel;
    int defaultLevel;
};

// The codec named `word`; false for any other word.
bool TiffCodecFromWord(const std::string& word, TiffCodec& codec);
const TiffCodecInfo& InfoOf(TiffCodec codec);

// What a writer compresses its pages with.
struct TiffCompression {
    TiffCodec codec = TiffCodec::None;
    int level = 0; // within the codec's range; ignored without levels
    // Strips are differenced (TIFF Predictor 2) before they are compressed.
    // A writer decides it per recording from the first page's strips.
    bool predictor = true;

    bool Enabled() const { return codec != TiffCodec::None; }
};

} // namespace vela
