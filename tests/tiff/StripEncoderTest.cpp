// The strip encoder of compressed pages: the horizontal predictor against
// hand-computed rows, and round trips of every codec over the sample formats
// of pages, decoded without the encoder's help: by the codec library's own
// decoder with the predictor undone here, and by libtiff reading a TIFF whose
// one strip holds the encoded bytes and which undoes the predictor itself.
#include "common/Exception.h"
#include "support/TestSupport.h"
#include "tiff/StripEncoder.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <tiffio.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vela;
using namespace vela::test;

namespace {

// Counts the samples of all channels, so the RGB layout {2, 2, 3, 2} gives 2 * 3 * 2 = 12.
// Widening the first factor makes the whole product 64-bit; callers multiply by bytesPerSample to
// get bytes.
uint64_t SamplesOf(const StripLayout& layout)
{
    return uint64_t{layout.width} * layout.samplesPerPixel * layout.rows;
}

// Samples as the strip holds them: little-endian, `bytes` wide.
std::vector<uint8_t> Pack(const std::vector<uint32_t>& samples, uint16_t bytes)
{
    std::vector<uint8_t> data;
    // Each pass shifts out the next higher byte, so 1000 (0x03E8) at two bytes becomes E8 03. Bits
    // above the sample's width are dropped, which StripData relies on to wrap its ramp.
    for (uint32_t v : samples)
        for (uint16_t b = 0; b < bytes; ++b)
            data.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return data;
}

// The inverse of Pack for values that fit the width. Samples must start at zero because their
// bytes are OR-ed in one by one; trailing bytes too few for a whole sample are ignored.
std::vector<uint32_t> Unpack(const std::vector<uint8_t>& data, uint16_t bytes)
{
    std::vector<uint32_t> samples(data.size() / bytes, 0);
    for (size_t i = 0; i < samples.size(); ++i)
        for (uint16_t b = 0; b < bytes; ++b)
            samples[i] |= uint32_t{data[i * bytes + b]} << (8 * b);
    return samples;
}

// --- The predictor ---

struct PredictorCase {
    const char* name;
    // Width, rows, samples per pixel and bytes per sample, in that order: {3, 1, 3, 1} is one row
    // of three 8-bit RGB pixels.
    StripLayout layout;
    std::vector<uint32_t> samples;
    std::vector<uint32_t> expected; // worked out by hand
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name for the parameter
// instead of a dump of its bytes.
void PrintTo(const PredictorCase& c, std::ostream* os) { *os << c.name; }

class HorizontalPredictor : public testing::TestWithParam<PredictorCase> {};

TEST_P(HorizontalPredictor, DifferencesEachChannelWithinItsRow)
{
    const PredictorCase& c = GetParam();
    std::vector<uint8_t> data = Pack(c.samples, c.layout.bytesPerSample);
    // The predictor works in place on the packed bytes, so the same buffer is unpacked again for
    // the comparison.
    ApplyHorizontalPredictor(data.data(), c.layout);
    EXPECT_EQ(Unpack(data, c.layout.bytesPerSample), c.expected);
}

// Differences wrap modulo the sample's width: in Mono8TwoRows 5 - 10 gives 251 and 3 - 250 gives
// 9. With RGB the left neighbour is one whole pixel back, so in Rgb8ChannelsApart the second pixel
// (15, 10, 40) less (10, 20, 30) gives (5, 246, 10).
INSTANTIATE_TEST_SUITE_P(
    Rows, HorizontalPredictor,
    testing::Values(
        // The second row starts afresh: its first pixel is not taken from the first row's last.
        PredictorCase{"Mono8TwoRows", {4, 2, 1, 1}, {10, 5, 250, 3, 7, 7, 8, 0}, {10, 251, 245, 9, 7, 0, 1, 248}},
        PredictorCase{"Mono16WrapsBelowZero", {3, 1, 1, 2}, {1000, 999, 65535}, {1000, 65535, 64536}},
        PredictorCase{"Mono32WrapsBelowZero", {3, 1, 1, 4}, {5, 3, 4294967295u}, {5, 4294967294u, 4294967292u}},
        PredictorCase{"Rgb8ChannelsApart", {3, 1, 3, 1}, {10, 20, 30, 15, 10, 40, 0, 255, 40},
                      {10, 20, 30, 5, 246, 10, 241, 245, 0}},
        PredictorCase{"Rgb16TwoRows", {2, 2, 3, 2}, {1, 2, 3, 0, 2, 65535, 100, 200, 300, 50, 250, 300},
                      {1, 2, 3, 65535, 0, 65532, 100, 200, 300, 65486, 50, 0}},
        PredictorCase{"OnePixelRowsStayAsTheyAre", {1, 3, 1, 2}, {9, 65535, 0}, {9, 65535, 0}}),
    [](const testing::TestParamInfo<PredictorCase>& info) { return std::string(info.param.name); });

TEST(HorizontalPredictorLimits, RefusesSamplesOfOtherWidths)
{
    // Four samples of three bytes fill these 12 bytes exactly, so the sample width is the only
    // thing left to refuse.
    std::vector<uint8_t> data(12, 1);
    EXPECT_THROW(ApplyHorizontalPredictor(data.data(), {4, 1, 1, 3}), Exception);
}

TEST(RowsPerStrip, StripsOfAbout256KiBAndAtLeastOneRow)
{
    struct Case {
        uint64_t rowBytes;
        uint32_t rows;
    };
    // The quotient of 262144 by the row's bytes is rounded down: a row of 12288 bytes gives 21,
    // not 22. A row of 262145 bytes would give 0 and is raised to 1, and an empty row counts as
    // one byte rather than dividing by zero. The 2^40 case needs the row size to stay 64-bit.
    const Case cases[] = {
        {1, 262144},    {4096, 64}, {2048 * 2, 64}, {2048 * 3 * 2, 21}, {100000, 2},
        {262144, 1},    {262145, 1}, {uint64_t{1} << 40, 1}, {0, 262144},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RowsPerStrip(c.rowBytes), c.rows) << "row of " << c.rowBytes << " bytes";
}

// --- Round trips ---

// Each channel's running sum along its row: the decoder's side of the
// predictor, written here so that no code of the encoder checks itself.
std::vector<uint8_t> Undifference(std::vector<uint8_t> data, const StripLayout& layout)
{
    std::vector<uint32_t> s = Unpack(data, layout.bytesPerSample);
    const uint64_t rowSamples = uint64_t{layout.width} * layout.samplesPerPixel;
    // Four-byte samples have their own branch because shifting a 32-bit value by 32 is undefined.
    // The mask makes the sum wrap as the difference did: 10 followed by 251 gives 261, and 261 &
    // 255 is 5.
    const uint32_t mask = layout.bytesPerSample == 4 ? 0xFFFFFFFFu : (1u << (8 * layout.bytesPerSample)) - 1;
    // Runs left to right because each sum needs its left neighbour already restored. Starting at
    // samplesPerPixel leaves the first pixel of every row as stored, which keeps rows independent
    // of each other.
    for (uint64_t y = 0; y < layout.rows; ++y)
        for (uint64_t i = layout.samplesPerPixel; i < rowSamples; ++i)
            s[y * rowSamples + i] = (s[y * rowSamples + i] + s[y * rowSamples + i - layout.samplesPerPixel]) & mask;
    return Pack(s, layout.bytesPerSample);
}

// `size` is the strip's exact decoded length. A longer stream fails for lack of space, and a
// shorter one is caught by comparing `actual`, since libdeflate reports success for short output
// when it is given somewhere to store the count.
std::vector<uint8_t> DecodeDeflate(const std::vector<uint8_t>& encoded, size_t size)
{
    std::vector<uint8_t> data(size);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    size_t actual = 0;
    // A zlib stream, as Adobe Deflate strips hold, not a raw deflate one.
    const libdeflate_result r =
        libdeflate_zlib_decompress(d, encoded.data(), encoded.size(), data.data(), data.size(), &actual);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    EXPECT_EQ(actual, size);
    return data;
}

std::vector<uint8_t> DecodeZstd(const std::vector<uint8_t>& encoded, size_t size)
{
    // Exactly one frame, which records the strip's size.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(encoded.data(), encoded.size()), encoded.size());
    // When a frame does not record its size, zstd returns a special marker here, which would not
    // equal `size`.
    EXPECT_EQ(ZSTD_getFrameContentSize(encoded.data(), encoded.size()), size);
    std::vector<uint8_t> data(size);
    const size_t n = ZSTD_decompress(data.data(), data.size(), encoded.data(), encoded.size());
    // ZSTD_decompress returns either a byte count or an error code in the same value, so it has to
    // be tested before it is compared as a length.
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_EQ(n, size);
    return data;
}

// Writes `encoded` as the one strip of a TIFF tagged with the codec and
// Predictor 2, and reads the strip back through libtiff's decoder.
std::vector<uint8_t> DecodeWithLibtiff(const std::vector<uint8_t>& encoded, const StripLayout& layout,
                                       TiffCodec codec, const std::filesystem::path& path)
{
    TIFF* out = TIFFOpen(path.string().c_str(), "w");
    if (!out) {
        ADD_FAILURE() << "libtiff cannot create " << path;
        // The empty result also differs from any strip the caller expects, so the test goes on and
        // fails there too instead of crashing.
        return {};
    }
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, layout.width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, layout.rows);
    // As many rows per strip as the image has makes strip 0 the whole image.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, layout.rows);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8 * layout.bytesPerSample);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
    TIFFSetField(out, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, layout.samplesPerPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_COMPRESSION, InfoOf(codec).tiffCode);
    // Must come after the compression tag: libtiff knows the predictor tag only once a codec that
    // supports it has been chosen.
    TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // A raw write stores the bytes as they are, without libtiff's own codec or predictor, so the
    // file holds exactly what the encoder produced. The cast is needed because the function takes
    // a non-const pointer.
    const tmsize_t written =
        TIFFWriteRawStrip(out, 0, const_cast<uint8_t*>(encoded.data()), static_cast<tmsize_t>(encoded.size()));
    // Closing writes the directory, without which the file could not be read back below. The count
    // is checked only afterwards, so a mismatch does not leave the file open.
    TIFFClose(out);
    EXPECT_EQ(written, static_cast<tmsize_t>(encoded.size()));

    TIFF* in = TIFFOpen(path.string().c_str(), "r");
    if (!in) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return {};
    }
    std::vector<uint8_t> data(SamplesOf(layout) * layout.bytesPerSample);
    // Unlike the raw write, this runs the codec's decoder and then undoes the predictor, so the
    // result compares directly with the original samples and must not go through Undifference.
    const tmsize_t read = TIFFReadEncodedStrip(in, 0, data.data(), static_cast<tmsize_t>(data.size()));
    TIFFClose(in);
    EXPECT_EQ(read, static_cast<tmsize_t>(data.size()));
    return data;
}

// Samples that compress (a gentle ramp per channel, as a smooth image has)
// or do not (random bytes, which every codec makes larger).
std::vector<uint8_t> StripData(const StripLayout& layout, bool random, uint32_t seed)
{
    std::vector<uint8_t> data(SamplesOf(layout) * layout.bytesPerSample);
    if (random) {
        // A fixed seed gives the same bytes on every run, so a failure can be repeated.
        std::mt19937 generator(seed);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(generator());
        return data;
    }
    // The value rises by one every three pixels, so most differences along a row are zero.
    // Multiplying by 257 puts a small value into both low bytes: x = 6, y = 1, c = 0 gives 4,
    // stored as 1028 (0x0404). Wide strips exceed the sample's range and wrap in Pack: 333 becomes
    // 77 in 8 bits.
    std::vector<uint32_t> samples(SamplesOf(layout));
    for (uint32_t y = 0; y < layout.rows; ++y)
        for (uint32_t x = 0; x < layout.width; ++x)
            for (uint32_t c = 0; c < layout.samplesPerPixel; ++c)
                samples[(uint64_t{y} * layout.width + x) * layout.samplesPerPixel + c] =
                    (x / 3 + 2 * y + 40 * c) * (layout.bytesPerSample == 1 ? 1 : 257);
    return Pack(samples, layout.bytesPerSample);
}

struct Format {
    const char* name;
    uint16_t samplesPerPixel;
    uint16_t bytesPerSample;
};

const Format kFormats[] = {
    {"Mono8", 1, 1}, {"Mono16", 1, 2}, {"Mono32", 1, 4}, {"Rgb8", 3, 1}, {"Rgb16", 3, 2},
};

// One encoder for all sizes, largest first: a strip must not see what an
// earlier, larger one left in the encoder's buffers.
struct Size {
    uint32_t width;
    uint32_t rows;
};
const Size kSizes[] = {{1000, 40}, {1, 1}, {7, 3}, {256, 5}, {2, 1}};

struct CodecFormat {
    TiffCodec codec;
    Format format;
};

void PrintTo(const CodecFormat& c, std::ostream* os) { *os << InfoOf(c.codec).word << " " << c.format.name; }

// Three codecs by five formats make 15 test cases, each with its own encoder.
std::vector<CodecFormat> EveryCodecAndFormat()
{
    std::vector<CodecFormat> cases;
    for (TiffCodec codec : {TiffCodec::Deflate, TiffCodec::Zstd, TiffCodec::Lzw})
        for (const Format& format : kFormats)
            cases.push_back({codec, format});
    return cases;
}

class StripRoundTrip : public testing::TestWithParam<CodecFormat> {};

TEST_P(StripRoundTrip, DecodesToTheOriginalSamples)
{
    const auto [codec, format] = GetParam();
    const TiffCodecInfo& info = InfoOf(codec);
    StripEncoder encoder(codec, info.defaultLevel);
    TempDir dir;
    // Reused across all strips like the encoder, so bytes left over from a longer result would
    // show up, for zstd as a frame shorter than the buffer.
    std::vector<uint8_t> encoded;
    uint32_t seed = 1;
    for (const Size& size : kSizes) {
        for (bool random : {false, true}) {
            const StripLayout layout{size.width, size.rows, format.samplesPerPixel, format.bytesPerSample};
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.rows) +
                         (random ? " random" : " smooth"));
            // The seed advances for smooth strips too, where it has no effect, so each random
            // strip still gets a seed of its own.
            const std::vector<uint8_t> original = StripData(layout, random, seed++);
            // The encoder gets a copy, so that `original` stays a true reference even if Encode
            // were to write through its input.
            const std::vector<uint8_t> input = original;
            encoder.Encode(input.data(), layout, encoded);
            EXPECT_EQ(input, original) << "the encoder changed its input";
            // Small strips are exempt, as a codec's fixed overhead weighs too much in them. The
            // 1000 x 40 strips reach the threshold in every format, the 256 x 5 ones only as
            // Mono32 (5120 bytes) and Rgb16 (7680 bytes).
            if (!random && original.size() >= 4096) {
                EXPECT_LT(encoded.size(), original.size() / 4) << "a smooth strip should compress well";
            }
            if (codec == TiffCodec::Deflate) {
                EXPECT_EQ(Undifference(DecodeDeflate(encoded, original.size()), layout), original);
            }
            if (codec == TiffCodec::Zstd) {
                EXPECT_EQ(Undifference(DecodeZstd(encoded, original.size()), layout), original);
            }
            // Every codec takes this path; for LZW it is the only check of the decoded samples.
            // The same file is overwritten for each strip.
            EXPECT_EQ(DecodeWithLibtiff(encoded, layout, codec, dir / "strip.tif"), original);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, StripRoundTrip, testing::ValuesIn(EveryCodecAndFormat()),
                         [](const testing::TestParamInfo<CodecFormat>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and requires them to be unique, hence the underscore where
                             // PrintTo has a space.
                             return std::string(InfoOf(info.param.codec).word) + "_" + info.param.format.name;
                         });

TEST(StripEncoderLevels, LowestAndHighestLevelsRoundTrip)
{
    const StripLayout layout{300, 7, 1, 2};
    const std::vector<uint8_t> original = StripData(layout, false, 0);
    for (TiffCodec codec : {TiffCodec::Deflate, TiffCodec::Zstd}) {
        const TiffCodecInfo& info = InfoOf(codec);
        for (int level : {info.minLevel, info.maxLevel}) {
            SCOPED_TRACE(std::string(info.word) + " level " + std::to_string(level));
            // The level is fixed at construction, so each level needs a new encoder.
            StripEncoder encoder(codec, level);
            std::vector<uint8_t> encoded;
            encoder.Encode(original.data(), layout, encoded);
            const std::vector<uint8_t> decoded = codec == TiffCodec::Deflate
                                                     ? DecodeDeflate(encoded, original.size())
                                                     : DecodeZstd(encoded, original.size());
            EXPECT_EQ(Undifference(decoded, layout), original);
        }
    }
}

TEST(StripEncoderLevels, RefusesLevelsOutsideTheRangeAndNoCodec)
{
    for (TiffCodec codec : {TiffCodec::Deflate, TiffCodec::Zstd}) {
        // The bounds come from the codec's own table entry, so the test tries one step outside
        // each end whatever the range is.
        const TiffCodecInfo& info = InfoOf(codec);
        EXPECT_THROW(StripEncoder(codec, info.minLevel - 1), Exception) << info.word;
        EXPECT_THROW(StripEncoder(codec, info.maxLevel + 1), Exception) << info.word;
    }
    EXPECT_NO_THROW(StripEncoder(TiffCodec::Lzw, 99)); // LZW has no levels: the level is ignored
    EXPECT_THROW(StripEncoder(TiffCodec::None, 0), Exception);
}

TEST(StripEncoderLimits, RefusesStripsItCannotEncode)
{
    StripEncoder encoder(TiffCodec::Zstd, 3);
    // 64 bytes are more than any layout below describes (the largest is 4 * 2 * 3 = 24), so each
    // refusal is due to the layout: three-byte samples, no width, no rows.
    std::vector<uint8_t> data(64, 7);
    std::vector<uint8_t> encoded;
    EXPECT_THROW(encoder.Encode(data.data(), {4, 2, 1, 3}, encoded), Exception);
    EXPECT_THROW(encoder.Encode(data.data(), {0, 2, 1, 2}, encoded), Exception);
    EXPECT_THROW(encoder.Encode(data.data(), {4, 0, 1, 2}, encoded), Exception);
}

// Encoders on two threads at once, as the page encoder runs them, give what
// one encoder gives alone: nothing of a codec's state is shared.
TEST(StripEncoderThreads, EncodersOnTwoThreadsAgreeWithOneAlone)
{
    const StripLayout layout{512, 16, 1, 2};
    const std::vector<uint8_t> original = StripData(layout, false, 0);
    for (TiffCodec codec : {TiffCodec::Deflate, TiffCodec::Zstd, TiffCodec::Lzw}) {
        std::vector<uint8_t> alone;
        StripEncoder(codec, InfoOf(codec).defaultLevel).Encode(original.data(), layout, alone);
        std::vector<uint8_t> results[2];
        // Each thread builds its own encoder and writes only its own result, while `original` is
        // only read. The repetitions give the two encoders time to overlap; the result of the last
        // one is compared.
        auto work = [&](std::vector<uint8_t>& result) {
            StripEncoder encoder(codec, InfoOf(codec).defaultLevel);
            for (int i = 0; i < 20; ++i)
                encoder.Encode(original.data(), layout, result);
        };
        // std::thread copies its arguments, and a copy would not bind to the lambda's non-const
        // reference; std::ref passes the real vector.
        std::thread other(work, std::ref(results[1]));
        work(results[0]);
        // The join has to come before results[1] is read, and before the variables the lambda
        // captured by reference go out of scope.
        other.join();
        EXPECT_EQ(results[0], alone) << InfoOf(codec).word;
        EXPECT_EQ(results[1], alone) << InfoOf(codec).word;
    }
}

} // namespace
