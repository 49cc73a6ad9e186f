#include "tiff/TiffCompression.h"

#include <tiffio.h>

namespace vela {

namespace {

// libdeflate's levels run from 0 (stored) to 12; 6 matches zlib's default
// ratio. zstd's ordinary levels run from 1 to 22, 3 being its own default.
constexpr TiffCodecInfo kCodecs[] = {
    {TiffCodec::None, "none", COMPRESSION_NONE, false, 0, 0, 0},
    {TiffCodec::Deflate, "deflate", COMPRESSION_ADOBE_DEFLATE, true, 0, 12, 6},
    {TiffCodec::Zstd, "zstd", COMPRESSION_ZSTD, true, 1, 22, 3},
    {TiffCodec::Lzw, "lzw", COMPRESSION_LZW, false, 0, 0, 0},
};

} // namespace

bool TiffCodecFromWord(const std::string& word, TiffCodec& codec)
{
    for (const TiffCodecInfo& info : kCodecs) {
        if (word == info.word) {
            codec = info.codec;
            return true;
        }
    }
    return false;
}

const TiffCodecInfo& InfoOf(TiffCodec codec)
{
    for (const TiffCodecInfo& info : kCodecs)
        if (info.codec == codec)
            return info;
    return kCodecs[0];
}

} // namespace vela
