#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vela {

class TiffOutputFile;

// Writes the pages of an uncompressed stack without libtiff, byte for byte
// as libtiff writes them: the strip at the end of the file, the directory at
// the next even offset with its entries in tag order, the values that do
// not fit an entry right after it (each starting on an even offset), and the
// link to it in the previous directory or the header.
//
// libtiff sets every tag of a page up again, looks each up in its field
// table and sorts that table once per directory: for pages of a few KiB
// that costs more than their bytes. This writer builds the directory in one
// buffer and hands it to the file in one write.
//
// Little-endian files only (libtiff's byte order on the hosts this runs on;
// TiffFileSave checks).
class StackPageWriter {
public:
    // Pages go to `file`, a classic (`bigTiff` false) or BigTIFF file whose
    // header libtiff has written and that holds no directory yet.
    StackPageWriter(TiffOutputFile& file, bool bigTiff);

    // The tags of one page, as the converter's writer sets them.
    struct Page {
        uint32_t width = 0;
        uint32_t height = 0;
        uint16_t bitsPerSample = 0;
        uint16_t samplesPerPixel = 0;
        std::optional<uint16_t> maxSampleValue;
        std::optional<std::pair<uint16_t, uint16_t>> pageNumber;
        // Both must outlive the Write call.
        std::string_view description;
        std::string_view software;
    };

    // Appends the page's strip and its directory and links the directory
    // in. False when the file refused a write (it has said why).
    bool Write(const Page& page, const uint8_t* strip, uint64_t stripBytes);

private:
    TiffOutputFile& file;
    const bool bigTiff;
    // Where the last directory's link to the next one lies (the header's
    // first-directory offset before any).
    uint64_t linkOffset;
    std::vector<uint8_t> block; // directory and values, reused: no allocation per page
};

} // namespace vela
