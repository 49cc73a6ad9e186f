#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tiff/TiffFileSave.h"

typedef struct tiff TIFF;

namespace vela {

// Reads a TIFF file through a fresh libtiff handle and compares each of its
// pages, in order, with the page composed for it again: size, samples,
// sample width and every sample, compressed pages decoded. What it reads is
// the file as it lies on the disk, never the buffers that wrote it.
class TiffPageCompare : public PageSink {
public:
    // `path` is the file to read, `name` the file as messages name it.
    TiffPageCompare(const std::string& path, std::string name);
    ~TiffPageCompare() override;

    TiffPageCompare(const TiffPageCompare&) = delete;
    TiffPageCompare& operator=(const TiffPageCompare&) = delete;

    // False (with Difference() set) when the file cannot be opened as TIFF.
    bool Opened() const { return tiff != nullptr; }

    // Compares page `pageIndex` of the file with `page`. False at the first
    // difference, which Difference() then names.
    bool TakePage(uint32_t pageIndex, const Bitmap& page) override;

    // After the last page: false when the file holds more pages than
    // `pages`, or when a page was never compared.
    bool Finish(uint32_t pages);

    // What differs, in words: "page 3 differs at pixel (12, 7): 4095, expected
    // 4094" or "has 5 pages, expected 4". Empty while all is equal.
    const std::string& Difference() const { return difference; }

private:
    bool Fail(std::string text);

    TIFF* tiff = nullptr;
    std::string name;
    std::string difference;
    uint32_t compared = 0;
    std::vector<uint8_t> buffer; // one page, decoded
};

} // namespace vela
