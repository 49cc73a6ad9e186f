/*
 * Checks a TIFF on the disk against pages handed over one by one, through a libtiff handle that
 * stands on one directory at a time. The constructor opens the file, TakePage moves the handle on
 * and compares one page, and Finish checks the page count and that no directory follows. Pages
 * must therefore come in order from 0. The first failure is kept in `difference`; from then on
 * TakePage and Finish return false without touching the handle.
 */
#include "tiff/TiffPageCompare.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace vela {

namespace {

uint32_t SamplesOf(const BitmapFormat& format)
{
    return format.pixelType == BitmapPixelType::Rgb ? 3 : 1;
}

uint32_t BytesPerSampleOf(const BitmapFormat& format)
{
    switch (format.dataType) {
    case BitmapDataType::UInt8: return 1;
    case BitmapDataType::UInt16: return 2;
    case BitmapDataType::UInt32: return 4;
    }
    return 0;
}

// The little-endian sample at `at`.
uint64_t SampleAt(const uint8_t* at, uint32_t bytes)
{
    // The lowest byte comes first: FF 0F gives 0x0FFF, which is 4095.
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i)
        value |= uint64_t(at[i]) << (8 * i);
    return value;
}

} // namespace

TiffPageCompare::TiffPageCompare(const std::string& path, std::string name_) : name(std::move(name_))
{
    // Read, not mapped: a mapped file counts as resident as it is compared,
    // a whole stack's worth, where reads need one page of memory.
    tiff = TIFFOpen(path.c_str(), "rm");
    // With `difference` set here, TakePage and Finish return before they would use the null
    // handle.
    if (!tiff)
        difference = "cannot be read as TIFF";
}

TiffPageCompare::~TiffPageCompare()
{
    if (tiff)
        TIFFClose(tiff);
}

bool TiffPageCompare::Fail(std::string text)
{
    if (difference.empty())
        difference = std::move(text);
    return false;
}

bool TiffPageCompare::TakePage(uint32_t pageIndex, const Bitmap& page)
{
    if (!tiff || !difference.empty())
        return false;
    const std::string which = "page " + std::to_string(pageIndex + 1);
    if (pageIndex != compared)
        return Fail(which + " is out of order");
    // TIFFOpen has already read the first directory, so page 0 needs no step; each later page is
    // one step further.
    if (pageIndex > 0 && TIFFReadDirectory(tiff) != 1)
        return Fail("has " + std::to_string(pageIndex) + " page(s), expected more");
    // Counted before the checks: a page that fails them leaves `difference` set, which Finish
    // looks at first.
    ++compared;

    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    // These three tags may be absent from a valid file; libtiff then supplies their default
    // values.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    const uint32_t wantSamples = SamplesOf(page.format);
    const uint32_t sampleBytes = BytesPerSampleOf(page.format);
    if (width != page.width || height != page.height || samples != wantSamples || bits != 8 * sampleBytes ||
        planar != PLANARCONFIG_CONTIG) {
        return Fail(which + " is " + std::to_string(width) + " x " + std::to_string(height) + ", " +
                    std::to_string(samples) + " sample(s) of " + std::to_string(bits) + " bits; expected " +
                    std::to_string(page.width) + " x " + std::to_string(page.height) + ", " +
                    std::to_string(wantSamples) + " sample(s) of " + std::to_string(8 * sampleBytes) + " bits");
    }

    const uint64_t pixelBytes = uint64_t(wantSamples) * sampleBytes;
    const uint64_t rowBytes = pixelBytes * page.width;
    const uint64_t total = rowBytes * page.height;
    if (!page.data || page.size < total)
        return Fail(which + " was not composed");
    const tmsize_t stripSize = TIFFStripSize(tiff);
    if (stripSize <= 0)
        return Fail(which + " cannot be read");
    if (buffer.size() < uint64_t(stripSize))
        buffer.resize(size_t(stripSize));

    uint64_t offset = 0;
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    // `offset` counts the bytes matched so far: the decoded strips follow one another as the
    // page's rows do. A strip may give fewer bytes than `stripSize`, and what goes beyond `total`
    // is not compared.
    for (uint32_t strip = 0; strip < strips && offset < total; ++strip) {
        const tmsize_t got = TIFFReadEncodedStrip(tiff, strip, buffer.data(), stripSize);
        if (got <= 0)
            return Fail(which + " cannot be read (strip " + std::to_string(strip) + ")");
        const uint64_t n = std::min<uint64_t>(uint64_t(got), total - offset);
        const uint8_t* expected = page.data + offset;
        if (std::memcmp(buffer.data(), expected, size_t(n)) != 0) {
            uint64_t at = 0;
            // Needs no bound, since memcmp found a difference within these n bytes.
            while (buffer[at] == expected[at])
                ++at;
            // With 16-bit RGB, 100 pixels wide, a difference at byte 1213 belongs to the sample at
            // 1212 and to pixel 1212 / 6 = 202, reported as (2, 2).
            const uint64_t byte = offset + at;
            const uint64_t pixel = byte / pixelBytes;
            const uint64_t sampleStart = byte - byte % sampleBytes;
            const uint64_t in = sampleStart - offset;
            // A sample that the end of the strip cuts off is shown as 0 rather than read past the
            // decoded bytes.
            const uint64_t found = in + sampleBytes <= n ? SampleAt(buffer.data() + in, sampleBytes) : 0;
            return Fail(which + " differs at pixel (" + std::to_string(pixel % page.width) + ", " +
                        std::to_string(pixel / page.width) + "): " + std::to_string(found) + ", expected " +
                        std::to_string(SampleAt(page.data + sampleStart, sampleBytes)));
        }
        offset += n;
    }
    if (offset < total)
        return Fail(which + " holds " + std::to_string(offset) + " of its " + std::to_string(total) + " bytes");
    return true;
}

bool TiffPageCompare::Finish(uint32_t pages)
{
    if (!difference.empty())
        return false;
    if (compared != pages)
        return Fail("has " + std::to_string(compared) + " page(s) compared, expected " + std::to_string(pages));
    // The handle still stands on the last compared page, so a further directory is one too many.
    // With 4 pages expected and 6 in the file, `more` reaches 2 and the text says 6.
    if (pages > 0 && TIFFReadDirectory(tiff) == 1) {
        uint32_t more = 1;
        while (TIFFReadDirectory(tiff) == 1)
            ++more;
        return Fail("has " + std::to_string(pages + more) + " pages, expected " + std::to_string(pages));
    }
    return true;
}

} // namespace vela
