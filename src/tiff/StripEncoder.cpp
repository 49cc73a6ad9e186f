#include "tiff/StripEncoder.h"

#include <algorithm>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include <libdeflate.h>
#include <tiffio.h>
#include <zstd.h>

#include "bitmap/PixelOps.h"
#include "common/Exception.h"

namespace vela {

namespace {

constexpr uint64_t kStripBytes = 256 * 1024;

uint64_t RowSamples(const StripLayout& layout)
{
    return uint64_t{layout.width} * layout.samplesPerPixel;
}

uint64_t StripBytes(const StripLayout& layout)
{
    return RowSamples(layout) * layout.bytesPerSample * layout.rows;
}

// Differences `source` into `target`, which may be the same memory. Each row
// runs from its end back, so that in place every sample is read before it is
// overwritten; out of place the loop has no dependence between iterations
// and vectorises.
template <typename T>
void DifferenceRows(const uint8_t* source, uint8_t* target, const StripLayout& layout)
{
    const uint64_t rowSamples = RowSamples(layout);
    const uint64_t rowBytes = rowSamples * sizeof(T);
    const uint64_t spp = layout.samplesPerPixel;
    if (rowSamples == 0)
        return;
    for (uint64_t y = 0; y < layout.rows; ++y) {
        const uint8_t* s = source + y * rowBytes;
        uint8_t* t = target + y * rowBytes;
        for (uint64_t i = rowSamples - 1; i >= spp; --i) {
            const T difference = static_cast<T>(pixel::LoadSample<T>(s + i * sizeof(T)) -
                                                pixel::LoadSample<T>(s + (i - spp) * sizeof(T)));
            pixel::StoreSample<T>(t + i * sizeof(T), difference);
        }
        if (t != s)
            std::memcpy(t, s, std::min(spp, rowSamples) * sizeof(T));
    }
}

void Difference(const uint8_t* source, uint8_t* target, const StripLayout& layout)
{
    switch (layout.bytesPerSample) {
    case 1: DifferenceRows<uint8_t>(source, target, layout); break;
    case 2: DifferenceRows<uint16_t>(source, target, layout); break;
    case 4: DifferenceRows<uint32_t>(source, target, layout); break;
    default:
        throw Exception("Cannot apply the horizontal predictor to samples of " +
                        std::to_string(layout.bytesPerSample) + " bytes (1, 2 or 4)");
    }
}

} // namespace

void ApplyHorizontalPredictor(uint8_t* data, const StripLayout& layout)
{
    Difference(data, data, layout);
}

uint32_t RowsPerStrip(uint64_t rowBytes)
{
    const uint64_t rows = kStripBytes / std::max<uint64_t>(rowBytes, 1);
    return static_cast<uint32_t>(std::clamp<uint64_t>(rows, 1, std::numeric_limits<uint32_t>::max()));
}

// Compresses one differenced strip into memory of its own, where the bytes
// stay until the next call. Its buffers only ever grow: resizing a vector
// up again would write zeros over room the codec then overwrites.
class StripEncoder::Codec {
public:
    virtual ~Codec() = default;
    virtual std::span<const uint8_t> Compress(const uint8_t* data, const StripLayout& layout) = 0;

protected:
    static uint8_t* Room(std::vector<uint8_t>& buffer, size_t size)
    {
        if (buffer.size() < size)
            buffer.resize(size);
        return buffer.data();
    }
};

namespace {

// Adobe Deflate: a zlib stream per strip.
class DeflateCodec : public StripEncoder::Codec {
public:
    explicit DeflateCodec(int level) : compressor(libdeflate_alloc_compressor(level))
    {
        if (!compressor)
            throw Exception("libdeflate cannot set up a compressor at level " + std::to_string(level));
    }

    std::span<const uint8_t> Compress(const uint8_t* data, const StripLayout& layout) override
    {
        const size_t size = StripBytes(layout);
        // The bound holds for data that does not compress, which grows.
        const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
        uint8_t* room = Room(encoded, bound);
        const size_t n = libdeflate_zlib_compress(compressor.get(), data, size, room, bound);
        if (n == 0)
            throw Exception("libdeflate cannot compress a strip of " + std::to_string(size) + " bytes into " +
                            std::to_string(bound));
        return {room, n};
    }

private:
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, Free> compressor;
    std::vector<uint8_t> encoded;
};

// One plain zstd frame per strip. The context keeps its tables between
// strips, so a warm encoder allocates nothing.
class ZstdCodec : public StripEncoder::Codec {
public:
    explicit ZstdCodec(int level) : context(ZSTD_createCCtx()), level(level)
    {
        if (!context)
            throw Exception("zstd cannot create a compression context");
    }

    std::span<const uint8_t> Compress(const uint8_t* data, const StripLayout& layout) override
    {
        const size_t size = StripBytes(layout);
        const size_t bound = ZSTD_compressBound(size);
        if (ZSTD_isError(bound))
            throw Exception("zstd cannot compress a strip of " + std::to_string(size) + " bytes: " +
                            ZSTD_getErrorName(bound));
        uint8_t* room = Room(encoded, bound);
        const size_t n = ZSTD_compressCCtx(context.get(), room, bound, data, size, level);
        if (ZSTD_isError(n))
            throw Exception(std::string("zstd cannot compress a strip: ") + ZSTD_getErrorName(n));
        return {room, n};
    }

private:
    struct Free {
        void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
    };
    std::unique_ptr<ZSTD_CCtx, Free> context;
    int level;
    std::vector<uint8_t> encoded;
};

// LZW through libtiff's own codec: every strip is written as the one strip
// of a TIFF in memory, and its bytes are taken out of that file. libtiff
// reports through this TIFF's own handlers, so the application's handlers
// neither see these messages nor need changing; the first error becomes the
// exception's reason.
class LzwCodec : public StripEncoder::Codec {
public:
    LzwCodec() : options(TIFFOpenOptionsAlloc())
    {
        if (!options)
            throw Exception("libtiff cannot allocate open options");
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &LzwCodec::OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &LzwCodec::OnWarning, this);
    }

    std::span<const uint8_t> Compress(const uint8_t* data, const StripLayout& layout) override
    {
        file.clear();
        position = 0;
        discard = false;
        error.clear();
        std::unique_ptr<TIFF, Close> tiff(TIFFClientOpenExt("LZW strip", "w", this, &LzwCodec::Read,
                                                            &LzwCodec::Write, &LzwCodec::Seek, &LzwCodec::CloseFile,
                                                            &LzwCodec::Size, &LzwCodec::Map, &LzwCodec::Unmap,
                                                            options.get()));
        if (!tiff)
            Fail("cannot start");
        const bool tagged =
            TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, layout.width) &&
            TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, layout.rows) &&
            TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, layout.rows) &&
            TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8 * layout.bytesPerSample) &&
            TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel) &&
            TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC,
                         layout.samplesPerPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        if (!tagged)
            Fail("cannot describe");
        // libtiff encodes from a non-const buffer; with no predictor and the
        // file in machine order it only reads it.
        const tmsize_t size = static_cast<tmsize_t>(StripBytes(layout));
        if (TIFFWriteEncodedStrip(tiff.get(), 0, const_cast<uint8_t*>(data), size) != size)
            Fail("cannot encode");
        uint64_t* offsets = nullptr;
        uint64_t* byteCounts = nullptr;
        if (!TIFFGetField(tiff.get(), TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tiff.get(), TIFFTAG_STRIPBYTECOUNTS, &byteCounts) || !offsets || !byteCounts ||
            offsets[0] > file.size() || byteCounts[0] > file.size() - offsets[0])
            Fail("lost");
        const std::span<const uint8_t> encoded(file.data() + offsets[0], byteCounts[0]);
        // Closing (on the way out) writes the directory, which nobody reads:
        // let it go by. It must not reach `file` either, whose growth would
        // move the bytes the returned span points at.
        discard = true;
        return encoded;
    }

private:
    [[noreturn]] void Fail(const char* what)
    {
        throw Exception(std::string("libtiff's LZW codec ") + what + " a strip" +
                        (error.empty() ? std::string() : ": " + error));
    }

    static LzwCodec& Of(void* handle) { return *static_cast<LzwCodec*>(handle); }

    static int OnError(TIFF*, void* user, const char* module, const char* format, va_list args)
    {
        LzwCodec& codec = Of(user);
        if (codec.error.empty() && !codec.discard) {
            char message[512];
            std::vsnprintf(message, sizeof message, format, args);
            codec.error = module ? std::string(module) + ": " + message : std::string(message);
        }
        return 1; // handled: the application's handler does not see it
    }
    static int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

    static tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size)
    {
        LzwCodec& codec = Of(handle);
        if (size < 0 || codec.position > codec.file.size())
            return -1;
        const uint64_t n = std::min<uint64_t>(uint64_t(size), codec.file.size() - codec.position);
        std::memcpy(buffer, codec.file.data() + codec.position, n);
        codec.position += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t Write(thandle_t handle, void* buffer, tmsize_t size)
    {
        LzwCodec& codec = Of(handle);
        if (size < 0)
            return -1;
        if (codec.discard)
            return size;
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        const uint64_t n = uint64_t(size);
        std::vector<uint8_t>& file = codec.file;
        if (codec.position > file.size())
            file.resize(codec.position); // a gap libtiff skipped reads as zeros
        const uint64_t over = std::min<uint64_t>(n, file.size() - codec.position);
        if (over > 0) // a fresh buffer has no data() to copy to
            std::memcpy(file.data() + codec.position, bytes, over);
        file.insert(file.end(), bytes + over, bytes + n); // appended without filling first
        codec.position += n;
        return size;
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence)
    {
        LzwCodec& codec = Of(handle);
        switch (whence) {
        case SEEK_SET: codec.position = offset; break;
        case SEEK_CUR: codec.position += offset; break; // a negative offset arrives as its two's complement
        case SEEK_END: codec.position = codec.file.size() + offset; break;
        default: return toff_t(-1);
        }
        return codec.position;
    }
    static int CloseFile(thandle_t) { return 0; }
    static toff_t Size(thandle_t handle) { return Of(handle).file.size(); }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}

    struct Close {
        void operator()(TIFF* tiff) const { TIFFClose(tiff); }
    };
    struct FreeOptions {
        void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
    };
    std::unique_ptr<TIFFOpenOptions, FreeOptions> options;
    std::vector<uint8_t> file; // the TIFF in memory, kept for its capacity
    uint64_t position = 0;
    bool discard = false;
    std::string error;
};

std::unique_ptr<StripEncoder::Codec> MakeCodec(TiffCodec codec, int level)
{
    const TiffCodecInfo& info = InfoOf(codec);
    if (info.hasLevel && (level < info.minLevel || level > info.maxLevel))
        throw Exception(std::string(info.word) + " level " + std::to_string(level) + " is outside " +
                        std::to_string(info.minLevel) + ".." + std::to_string(info.maxLevel));
    switch (codec) {
    case TiffCodec::Deflate: return std::make_unique<DeflateCodec>(level);
    case TiffCodec::Zstd: return std::make_unique<ZstdCodec>(level);
    case TiffCodec::Lzw: return std::make_unique<LzwCodec>();
    default: throw Exception("No strip encoder for codec " + std::to_string(static_cast<int>(codec)));
    }
}

} // namespace

StripEncoder::StripEncoder(TiffCodec codec_, int level, bool predictor_)
    : codec(MakeCodec(codec_, level)), predictor(predictor_)
{
}

StripEncoder::~StripEncoder() = default;

void StripEncoder::Encode(const uint8_t* strip, const StripLayout& layout, std::vector<uint8_t>& out)
{
    Encode(strip, layout, out, predictor);
}

void StripEncoder::Encode(const uint8_t* strip, const StripLayout& layout, std::vector<uint8_t>& out,
                          bool withPredictor)
{
    if (layout.width == 0 || layout.rows == 0 || layout.samplesPerPixel == 0)
        throw Exception("Cannot encode a strip of " + std::to_string(layout.width) + " x " +
                        std::to_string(layout.rows) + " pixels of " + std::to_string(layout.samplesPerPixel) +
                        " samples");
    // The buffer keeps the size of the largest strip so far: shrinking it for
    // a page's short last strip would cost zeros written on the next page.
    const uint64_t size = StripBytes(layout);
    if (differenced.size() < size)
        differenced.resize(size);
    // Codecs compress from a buffer of their own (libtiff's LZW writes into
    // it): the strip is copied when it is not differenced.
    if (withPredictor)
        Difference(strip, differenced.data(), layout);
    else
        std::memcpy(differenced.data(), strip, size_t(size));
    const std::span<const uint8_t> encoded = codec->Compress(differenced.data(), layout);
    // assign() copies into the capacity `out` already has, without zeroing it first.
    out.assign(encoded.begin(), encoded.end());
}

} // namespace vela
