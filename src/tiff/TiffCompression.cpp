#include "tiff/TiffCompression.h"

#include <tiffio.h>

namespace vela {

namespace {

// libdeflate's levels run from 0 (stored) to 12, zstd's ordinary ones from
// 1 to 22. The defaults are chosen on predicted 12-bit camera frames, where
// the libraries' usual ones cost much and save little: deflate 4 makes
// files no larger than zlib's level 6 in two thirds of libdeflate 6's time
// (level 6 was both slower and larger on natural images), and zstd 1 is
// four times faster than zstd 3 for about 1 % more bytes.
constexpr TiffCodecInfo kCodecs[] = {
    {TiffCodec::None, "none", COMPRESSION_NONE, false, 0, 0, 0},
    {TiffCodec::Deflate, "deflate", COMPRESSION_ADOBE_DEFLATE, true, 0, 12, 4},
    {TiffCodec::Zstd, "zstd", COMPRESSION_ZSTD, true, 1, 22, 1},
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
