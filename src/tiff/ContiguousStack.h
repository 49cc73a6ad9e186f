#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/SpillStore.h"
#include "tiff/TiffMetadata.h"

namespace vela {

class TiffOutputFile;

// Writes a stack with stack metadata in the layout readers take fastest:
// the header, then every page's pixel data back to back in page order, then
// the first page's metadata (the ImageJ labels or the OME-XML), then every
// page's directory, and last the header's first-directory offset.
//
// ImageJ reads such a stack as one block (page i at the first page's strip
// plus i pages' bytes), tifffile as one contiguous series that it can map;
// readers that walk the directories find the same pages and tags as in a
// file whose directories lie between the pages. Pages left out leave no
// hole: each page's strips follow the last page written.
//
// Nothing before the data is written until Finish, and every directory is
// written once, at its place: the file is written in one stream, with no
// correction in place afterwards. The directories (and the pages'
// descriptions) are held until then in a SpillStore beside the file, so
// that a recording of millions of frames needs the memory of a short one.
//
// Little-endian files only; used by the file's one writer thread.
class ContiguousStackWriter {
public:
    // Pages go to `file`, new and empty, a classic (`bigTiff` false) or
    // BigTIFF file; what is held goes to a scratch file in `scratchFolder`.
    ContiguousStackWriter(TiffOutputFile& file, bool bigTiff, TiffMetadata kind, const std::string& scratchFolder);

    // The tags of one page, as the converter's writer sets them.
    struct Page {
        uint32_t width = 0;
        uint32_t height = 0;
        uint16_t bitsPerSample = 0;
        uint16_t samplesPerPixel = 0;
        uint16_t photometric = 1;
        uint16_t compression = 1;
        bool predictor = false;
        uint32_t rowsPerStrip = 0; // 0: no RowsPerStrip tag (one strip per page)
        std::optional<uint16_t> maxSampleValue;
        bool multiPage = false; // SubfileType "page" (a file declared with more than one)
        bool numbered = false;  // PageNumber (index, pages written)
        // The frame's description: its ImageDescription, or for ImageJ its
        // label (the first page's text is the metadata's).
        std::string_view description;
    };

    // Appends the page's strips after the last page's and keeps its
    // directory. False when the file refused a write (it has said why) or
    // the directory could not be kept (logged).
    bool Write(const Page& page, const uint8_t* const* strips, const uint64_t* sizes, size_t count);

    // Where the next page's pixel data begin.
    uint64_t DataEnd() const { return dataEnd; }
    // Bytes the directories written so far take in the file, about.
    uint64_t DirectoryBytes() const { return directoryBytes; }
    uint32_t Pages() const { return pages; }

    // Writes the stack metadata, every page's directory and the header.
    // `metadata` describes the pages written (as many), `first` the first
    // page, `name` the OME image. False (logged) when a write failed or, in
    // a classic file, the file would pass 4 GiB (`tooLarge` then set).
    bool Finish(const StackMetadata& metadata, const StackMetadata::Shape& first, const std::string& name,
                bool& tooLarge);

private:
    // Writes `bytes` at `at` after checking a classic file's 4 GiB.
    bool Put(uint64_t at, const uint8_t* bytes, uint64_t size, bool& tooLarge);
    // Writes the first page's metadata from `dataEnd` on and sets the values
    // its directory takes; the rest of the file follows `end`.
    bool WriteMetadata(const StackMetadata& metadata, const StackMetadata::Shape& first, const std::string& name,
                       bool& tooLarge, uint64_t& end);

    TiffOutputFile& file;
    const bool bigTiff;
    const TiffMetadata kind;
    uint64_t dataEnd;
    uint64_t directoryBytes = 0;
    uint32_t pages = 0;
    bool failed = false;
    SpillStore records; // every page's record (Record, strip sizes, description)

    // The first page's values, written by WriteMetadata.
    std::string ijDescription;
    std::vector<uint8_t> ijByteCounts;
    uint64_t bigValueAt = 0;   // the labels or the OME-XML
    uint64_t bigValueBytes = 0;
};

} // namespace vela
