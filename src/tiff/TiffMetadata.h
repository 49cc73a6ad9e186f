#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/BitmapFormat.h"
#include "frame/KsfFormat.h"

namespace vela {

// Stack metadata a TIFF file can carry besides the pages' own descriptions.
enum class TiffMetadata : int32_t {
    None = 0,   // the pages as always
    ImageJ = 1, // ImageJ hyperstack header and slice labels
    Ome = 2,    // OME-XML (2016-06) in the first page
};

// "none", "imagej", "ome"; false (out untouched) for any other word.
bool TiffMetadataFromWord(const std::string& word, TiffMetadata& out);

// IJMetadataByteCounts and IJMetadata, ImageJ's private tags for the slice
// labels (and other per-file data) of its stacks.
constexpr uint32_t kTagIjMetadataByteCounts = 50838;
constexpr uint32_t kTagIjMetadata = 50839;

// What the stack metadata is made of, gathered page by page while the file
// is written and turned into the first page's texts when it is closed: only
// then is the number of pages known.
class StackMetadata {
public:
    // The recording's own times, in microseconds, of one page.
    struct Times {
        uint64_t bofTime = 0; // as stored: 32 bits before version 4
        std::optional<uint64_t> exposure; // ExposureMicroseconds: empty when the unit is unknown
    };
    struct Shape {
        uint32_t width = 0;
        uint32_t height = 0;
        BitmapFormat format;
    };

    // The recording's header says whether it has begin-of-frame stamps
    // (version 2 and above), how wide they are, and whether it has exposure
    // times (version 1 and above).
    void Start(TiffMetadata kind, const KsfHeader& header);
    // The page's description is kept only where it goes into the metadata:
    // every page's as an ImageJ label, the first page's in the OME-XML.
    void AddPage(const Times& times, const std::string& description);
    // Pages beyond `pages` were not written after all.
    void KeepPages(size_t pages);
    size_t Pages() const { return times.size(); }
    TiffMetadata Kind() const { return kind; }

    // The ImageJ hyperstack header: images and frames, the frame interval in
    // seconds, the display range of `shape`'s significant bits.
    std::string ImageJDescription(const Shape& shape) const;
    // The IJMetadataByteCounts values (LONG, in the file's byte order) and
    // the IJMetadata bytes holding every page's label.
    void ImageJLabels(bool bigEndian, std::vector<uint8_t>& byteCounts, std::vector<uint8_t>& data) const;
    // One OME Image over every page, `name` its name.
    std::string OmeXml(const Shape& shape, const std::string& name, bool bigEndian) const;

private:
    // Each page's begin-of-frame time since the first page's, on the
    // recording's clock.
    std::vector<int64_t> SinceFirstPage() const;

    TiffMetadata kind = TiffMetadata::None;
    bool stamps = false;
    bool narrowStamps = false;
    bool exposures = false;
    std::vector<Times> times;
    // The labels one after another; labelEnds[i] is where page i's ends.
    std::string labels;
    std::vector<size_t> labelEnds;
};

// Seconds with six decimals from a count of microseconds, negative when
// `negative`: exact, whatever the size of the count.
std::string SecondsFromMicroseconds(uint64_t microseconds, bool negative = false);

} // namespace vela
