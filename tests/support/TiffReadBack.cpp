/*
 * Reads TIFF files back through libtiff so that tests can check tags, pixel bytes and where each
 * page starts. One path walks the directories in file order, filling a page record from each
 * before the next is loaded, and single samples are then looked up in the bytes it stored. The
 * other path opens the file separately and gathers strip offsets only. Trouble is reported as a
 * non-fatal gtest failure and whatever was gathered is still returned, so callers must expect
 * fewer pages or missing bytes.
 */
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vela::test {

uint32_t TiffPage::Sample(uint32_t x, uint32_t y, uint32_t channel) const
{
    const size_t bytes = bitsPerSample / 8;
    // Samples of a pixel lie side by side, rows without padding. With width 4, 3 samples of 16
    // bits, channel 1 of pixel (1, 2) is at ((2 * 4 + 1) * 3 + 1) * 2 = byte 56.
    const size_t at = ((size_t(y) * width + x) * samplesPerPixel + channel) * bytes;
    // Also catches a page whose bytes were not loaded, since `pixels` is then empty, and a depth
    // below 8 bits, which gives 0 bytes.
    if (bytes == 0 || at + bytes > pixels.size()) {
        ADD_FAILURE() << "sample (" << x << "," << y << "," << channel << ") outside the strip";
        return 0;
    }
    switch (bytes) {
    case 1: return pixels[at];
    case 2: {
        // memcpy because the bytes in the vector need not be aligned for a wider integer.
        uint16_t v;
        std::memcpy(&v, &pixels[at], 2);
        return v;
    }
    default: {
        uint32_t v;
        std::memcpy(&v, &pixels[at], 4);
        return v;
    }
    }
}

TiffFile ReadTiff(const std::filesystem::path& path)
{
    TiffFile file;
    // "c": no strip chopping, so the strip count is the one in the file.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.string().c_str(), "rc"), TIFFClose);
    if (!tiff) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return file;
    }
    file.bigTiff = TIFFIsBigTIFF(tiff.get()) != 0;
    do {
        TiffPage page;
        TIFF* t = tiff.get();
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &page.bitsPerSample);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &page.samplesPerPixel);
        TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &page.sampleFormat);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &page.photometric);
        TIFFGetField(t, TIFFTAG_PLANARCONFIG, &page.planarConfig);
        TIFFGetField(t, TIFFTAG_ORIENTATION, &page.orientation);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &page.compression);
        uint16_t max = 0;
        // The optional is set only when the tag is present, so a test can tell an absent tag from
        // one holding 0.
        if (TIFFGetField(t, TIFFTAG_MAXSAMPLEVALUE, &max))
            page.maxSampleValue = max;
        uint32_t subfile = 0;
        if (TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile))
            page.subfileType = subfile;
        uint16_t number = 0, count = 0;
        if (TIFFGetField(t, TIFFTAG_PAGENUMBER, &number, &count))
            page.pageNumber = std::make_pair(number, count);
        char* text = nullptr;
        // libtiff owns the string and may free it when the next directory is read, so it is copied
        // into the page here.
        if (TIFFGetField(t, TIFFTAG_SOFTWARE, &text) && text)
            page.software = text;
        if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &text) && text)
            page.description = text;
        // Only a codec knows the predictor tag.
        if (page.compression != COMPRESSION_NONE)
            TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &page.predictor);
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip);
        page.strips = TIFFNumberOfStrips(t);
        if (page.compression != COMPRESSION_NONE) {
            // Decoded by libtiff, strip by strip, predictor undone.
            const uint64_t stripBytes = static_cast<uint64_t>(TIFFStripSize64(t));
            // Sized by rows, not by whole strips, as the last strip may be shorter: 10 rows of 6
            // bytes in strips of 4 rows make 60 bytes, with strips at 0, 24 and 48 and only 12
            // bytes left for the last.
            page.pixels.resize(static_cast<size_t>(uint64_t{page.height} * TIFFScanlineSize64(t)));
            for (uint32_t s = 0; s < page.strips; ++s) {
                const uint64_t at = s * stripBytes;
                const tmsize_t got = TIFFReadEncodedStrip(t, s, page.pixels.data() + at,
                                                          static_cast<tmsize_t>(page.pixels.size() - at));
                if (got < 0) {
                    ADD_FAILURE() << "strip " << s << " of page " << file.pages.size() << " cannot be decoded";
                    // Leaves only this page's strips; the bytes not decoded stay 0 and the later
                    // pages are still read.
                    break;
                }
            }
        } else if (page.strips == 1) {
            // An uncompressed page with several strips gets no pixels; its `strips` count still
            // shows the test what was found.
            page.pixels.resize(static_cast<size_t>(TIFFRawStripSize64(t, 0)));
            if (TIFFReadRawStrip(t, 0, page.pixels.data(), static_cast<tmsize_t>(page.pixels.size())) < 0)
                ADD_FAILURE() << "strip of page " << file.pages.size() << " unreadable";
        }
        // Pushed last, so that `pages.size()` in the messages above is the zero-based index of the
        // page being read.
        file.pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tiff.get()));
    return file;
}

std::vector<uint64_t> PageStarts(const std::filesystem::path& path)
{
    std::vector<uint64_t> starts;
    TIFF* tiff = TIFFOpen(path.string().c_str(), "r");
    if (!tiff) {
        ADD_FAILURE() << "libtiff cannot open " << path;
        return starts;
    }
    do {
        // The array belongs to libtiff and describes the current directory only, so it is fetched
        // anew for each page and not freed here.
        uint64_t* offsets = nullptr;
        if (!TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) || !offsets) {
            ADD_FAILURE() << "page without strips in " << path;
            // Breaks instead of returning, so that the file is still closed below.
            break;
        }
        // The lowest offset counts, whatever order the strips were written in: offsets 800, 200
        // and 500 give 200.
        uint64_t first = offsets[0];
        for (uint32_t s = 1; s < TIFFNumberOfStrips(tiff); ++s)
            first = std::min(first, offsets[s]);
        starts.push_back(first);
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return starts;
}

} // namespace vela::test
