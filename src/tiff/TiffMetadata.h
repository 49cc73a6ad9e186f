#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap/BitmapFormat.h"
#include "common/SpillStore.h"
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
// then is the number of pages known. The texts are made piece by piece
// (each page's plane, each page's label), so that a stack of millions of
// pages is described in the memory of a short one; the pages' times are
// held in a SpillStore.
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

    StackMetadata();
    ~StackMetadata();

    // The recording's header says whether it has begin-of-frame stamps
    // (version 2 and above), how wide they are, and whether it has exposure
    // times (version 1 and above). What is held beyond a few MiB goes to a
    // scratch file in `scratchFolder` ("" for the system's temporary one).
    void Start(TiffMetadata kind, const KsfHeader& header, const std::string& scratchFolder = {});
    // False when the times could not be held (the scratch file failed:
    // Error() tells why).
    bool AddPage(const Times& times);
    // Pages beyond `pages` were not written after all.
    void KeepPages(size_t pages);
    size_t Pages() const;
    TiffMetadata Kind() const { return kind; }
    // The system's error when the times could not be held or read back.
    int Error() const;

    // Calls `take` with every page's index, its begin-of-frame time since
    // the first page's on the recording's clock, and its times, in order;
    // false when they cannot be read back.
    bool ForEachPage(const std::function<void(size_t, int64_t, const Times&)>& take) const;

    // The ImageJ hyperstack header: images and frames, the frame interval in
    // seconds (from `span`, the last page's time since the first's), the
    // display range of `shape`'s significant bits.
    std::string ImageJDescription(const Shape& shape, int64_t span) const;
    // The head of the IJMetadata bytes ("IJIJ", "labl", the label count)
    // and of IJMetadataByteCounts (the head's size), little-endian.
    static void ImageJLabelsHead(uint32_t labels, std::vector<uint8_t>& data, std::vector<uint8_t>& byteCounts);
    // One page's label (its description, in UTF-16LE) appended to `data`,
    // its size to `byteCounts`.
    static void AppendImageJLabel(std::string_view description, std::vector<uint8_t>& data,
                                  std::vector<uint8_t>& byteCounts);

    // The OME-XML (one OME Image over every page, `name` its name) in three
    // parts: what comes before the planes, one page's plane, what follows
    // them (the first page's own description among it). Little-endian
    // pixels.
    std::string OmeHead(const Shape& shape, const std::string& name) const;
    void AppendOmePlane(std::string& xml, size_t index, int64_t since, const Times& times) const;
    std::string OmeTail(std::string_view firstDescription) const;

private:
    TiffMetadata kind = TiffMetadata::None;
    bool stamps = false;
    bool narrowStamps = false;
    bool exposures = false;
    // Every page's Times, kTimesBytes each.
    std::unique_ptr<SpillStore> times;
};

// Seconds with six decimals from a count of microseconds, negative when
// `negative`: exact, whatever the size of the count.
std::string SecondsFromMicroseconds(uint64_t microseconds, bool negative = false);

} // namespace vela
