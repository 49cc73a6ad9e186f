#include "tiff/TiffDifference.h"

#include "tiff/ByteProof.h"
#include "tiff/TiffInPlace.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace vela {

namespace {

using tiffinplace::Directory;
using tiffinplace::FileHandle;
using tiffinplace::Layout;

constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagImageDescription = 270;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagStripByteCounts = 279;

// The converter writes no file of more pages than a big stack holds of
// frames; a chain longer than this is damage, never walked to its end.
constexpr uint64_t kMaxPages = uint64_t(1) << 32;

// Bytes of one value of a TIFF field type; 0 for a type no writer here uses.
uint64_t TypeSize(uint64_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8; // RATIONAL, DOUBLE, LONG8, SLONG8, IFD8
    default: return 0;
    }
}

// One entry of a directory, as the writer made it.
struct Entry {
    uint64_t tag = 0;
    uint64_t type = 0;
    uint64_t count = 0;
    uint64_t valueAt = 0; // file offset of the values, inside the entry when they fit
    uint64_t size = 0;    // bytes of the values
};

Entry EntryOf(const Layout& layout, const Directory& directory, uint64_t index)
{
    const uint8_t* e = directory.bytes.data() + index * layout.EntrySize();
    Entry entry;
    entry.tag = layout.order.Get(e, 2);
    entry.type = layout.order.Get(e + 2, 2);
    entry.count = layout.order.Get(e + layout.CountAt(), layout.OffsetSize());
    const uint64_t typeSize = TypeSize(entry.type);
    entry.size = typeSize != 0 && entry.count <= UINT64_MAX / typeSize ? entry.count * typeSize : 0;
    entry.valueAt = entry.size <= layout.OffsetSize() ? directory.EntryAt(layout, index) + layout.ValueAt()
                                                       : layout.order.Get(e + layout.ValueAt(), layout.OffsetSize());
    return entry;
}

// Value `i` of `entry`, read through `file` (the writer's bytes).
uint64_t ValueOf(const FileHandle& file, const Layout& layout, const Entry& entry, uint64_t i)
{
    const uint64_t typeSize = TypeSize(entry.type);
    uint8_t bytes[8] = {};
    if (typeSize == 0 || typeSize > 8 || i >= entry.count || !file.Read(entry.valueAt + i * typeSize, bytes, typeSize))
        return 0;
    return layout.order.Get(bytes, size_t(typeSize));
}

const Entry* FindEntry(const std::vector<Entry>& entries, uint64_t tag)
{
    for (const Entry& entry : entries)
        if (entry.tag == tag)
            return &entry;
    return nullptr;
}

std::vector<std::string> LinesOf(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> lines(1);
    for (const uint8_t c : bytes) {
        if (c == '\n')
            lines.emplace_back();
        else if (c != 0)
            lines.back() += char(c);
    }
    return lines;
}

// "(frameNr=7, expected frameNr=4)": the first line of a text that differs.
std::string TextDifference(ByteProof& proof, const Entry& entry)
{
    std::vector<uint8_t> found(size_t(std::min<uint64_t>(entry.size, uint64_t(64) << 20)));
    std::vector<uint8_t> expected(found.size());
    if (!proof.ReadOnDisk(found.data(), found.size(), entry.valueAt) ||
        !proof.Read(expected.data(), expected.size(), entry.valueAt))
        return {};
    const std::vector<std::string> a = LinesOf(found);
    const std::vector<std::string> b = LinesOf(expected);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string foundLine = i < a.size() ? a[i] : std::string();
        const std::string expectedLine = i < b.size() ? b[i] : std::string();
        if (foundLine != expectedLine) {
            const auto shown = [](const std::string& line) {
                return line.size() > 80 ? line.substr(0, 77) + "..." : line.empty() ? std::string("nothing") : line;
            };
            return " (" + shown(foundLine) + ", expected " + shown(expectedLine) + ")";
        }
    }
    return {};
}

// Sample `sample` of the pixel at byte `offset` of an uncompressed strip.
std::string PixelDifference(ByteProof& proof, const Layout& layout, uint64_t page, uint64_t stripAt, uint64_t at,
                            uint64_t width, uint64_t bits, uint64_t samples)
{
    const uint64_t bytesPerSample = bits / 8;
    if (width == 0 || samples == 0 || bytesPerSample == 0 || bytesPerSample > 8)
        return {};
    const uint64_t sampleIndex = (at - stripAt) / bytesPerSample;
    const uint64_t pixel = sampleIndex / samples;
    const uint64_t sampleAt = stripAt + sampleIndex * bytesPerSample;
    uint8_t found[8] = {};
    uint8_t expected[8] = {};
    if (!proof.ReadOnDisk(found, bytesPerSample, sampleAt) || !proof.Read(expected, bytesPerSample, sampleAt))
        return {};
    std::string words = "page " + std::to_string(page) + " differs at pixel (" + std::to_string(pixel % width) +
                        ", " + std::to_string(pixel / width) + ")";
    if (samples > 1)
        words += " sample " + std::to_string(sampleIndex % samples);
    return words + ": " + std::to_string(layout.order.Get(found, size_t(bytesPerSample))) + ", expected " +
           std::to_string(layout.order.Get(expected, size_t(bytesPerSample)));
}

// Whether the pages of `file` lie as stacks with metadata are written: the
// pixel data back to back, every directory after all of them. Empty when
// its chain cannot be walked; `pages` gets its page count.
std::optional<bool> DataFirst(const FileHandle& file, uint64_t& pages)
{
    Layout layout;
    if (!ReadLayout(file, layout))
        return std::nullopt;
    // The file on the disk is anything: a value it says lies beyond its end
    // is no layout to walk (and no count of strips to read one by one).
    const int64_t length = file.Length();
    if (length <= 0)
        return std::nullopt;
    uint64_t lowestDirectory = UINT64_MAX;
    uint64_t dataEnd = 0;
    pages = 0;
    std::set<uint64_t> visited;
    for (uint64_t offset = layout.firstDirectory; offset != 0 && pages < kMaxPages && visited.insert(offset).second;
         ++pages) {
        Directory directory;
        if (!ReadDirectory(file, layout, offset, directory))
            return std::nullopt;
        std::vector<Entry> entries;
        for (uint64_t e = 0; e < directory.count; ++e)
            entries.push_back(EntryOf(layout, directory, e));
        const Entry* offsets = FindEntry(entries, kTagStripOffsets);
        const Entry* counts = FindEntry(entries, kTagStripByteCounts);
        if (!offsets || !counts || offsets->size == 0 || counts->size == 0 || offsets->size > uint64_t(length) ||
            counts->size > uint64_t(length))
            return std::nullopt;
        for (uint64_t s = 0; s < offsets->count && s < counts->count; ++s)
            dataEnd = std::max(dataEnd, ValueOf(file, layout, *offsets, s) + ValueOf(file, layout, *counts, s));
        lowestDirectory = std::min(lowestDirectory, offset);
        offset = directory.Next(layout);
    }
    if (pages == 0)
        return std::nullopt;
    return lowestDirectory >= dataEnd;
}

// A file whose first directory lies elsewhere because its pages are laid
// out the other way (written by an earlier version, or with other options):
// that, in words, or empty.
std::string OtherLayout(ByteProof& proof)
{
    uint64_t writtenPages = 0;
    uint64_t diskPages = 0;
    const std::optional<bool> written = DataFirst(FileHandle(proof), writtenPages);
    const std::optional<bool> disk = DataFirst(FileHandle(proof, true), diskPages);
    if (!written || !disk || *written == *disk || writtenPages != diskPages || writtenPages < 2)
        return {};
    if (*written)
        return "its pages are laid out with each directory after its page's pixel data (as libtiff and earlier "
               "versions of this converter write stacks); this version writes every page's pixel data back to "
               "back and the directories after them: convert it again to have that layout";
    return "its pages are laid out with every page's pixel data back to back and the directories after them, "
           "as stacks with stack metadata (--tiff-metadata) are written; with these options each directory follows "
           "its page's pixel data";
}

} // namespace

std::string TiffDifferenceAt(ByteProof& proof, uint64_t at, bool pagesCompared)
{
    const std::string byte = std::to_string(at);
    if (at >= proof.Length())
        return "has " + std::to_string(proof.DiskLength() - proof.Length()) + " bytes after the last page";
    if (at >= proof.DiskLength() && !pagesCompared)
        return {};
    if (at >= proof.DiskLength())
        return "ends at byte " + std::to_string(proof.DiskLength()) + ", expected " + std::to_string(proof.Length()) +
               " bytes";
    const FileHandle file(proof);
    Layout layout;
    if (!ReadLayout(file, layout))
        return "differs at byte " + byte;
    if (at < (layout.big ? 16u : 8u)) {
        if (std::string words = OtherLayout(proof); !words.empty())
            return words;
        return "differs at byte " + byte + " (its header)";
    }
    uint64_t offset = layout.firstDirectory;
    // The layout read is the writer's, but for bytes a proof that gave up
    // no longer holds: a chain that comes back to a directory ends here.
    std::set<uint64_t> visited;
    for (uint64_t page = 1; offset != 0 && page <= kMaxPages && visited.insert(offset).second; ++page) {
        Directory directory;
        if (!ReadDirectory(file, layout, offset, directory))
            break;
        const std::string pageText = std::to_string(page);
        const uint64_t entriesEnd = directory.EntryAt(layout, directory.count);
        // A changed entry, count or link may change what the pages are
        // (their number, their size): the pages say that first.
        const bool structure = (at >= offset && at < entriesEnd + layout.OffsetSize());
        if (structure && !pagesCompared)
            return {};
        if (at >= offset && at < directory.entriesAt)
            return "the entry count of page " + pageText + " differs";
        if (at >= directory.entriesAt && at < entriesEnd) {
            const Entry entry = EntryOf(layout, directory, (at - directory.entriesAt) / layout.EntrySize());
            return "tag " + std::to_string(entry.tag) + " of page " + pageText + " differs";
        }
        if (at >= entriesEnd && at < entriesEnd + layout.OffsetSize())
            return "the link after page " + pageText + " differs";
        std::vector<Entry> entries;
        for (uint64_t e = 0; e < directory.count; ++e)
            entries.push_back(EntryOf(layout, directory, e));
        for (const Entry& entry : entries) {
            if (entry.size == 0 || at < entry.valueAt || at - entry.valueAt >= entry.size)
                continue;
            if (entry.tag == kTagImageDescription)
                return "page " + pageText + " description differs" + TextDifference(proof, entry);
            if (!pagesCompared)
                return {};
            return "tag " + std::to_string(entry.tag) + " of page " + pageText + " differs";
        }
        // The strips the entries point at.
        const Entry* offsets = FindEntry(entries, kTagStripOffsets);
        const Entry* counts = FindEntry(entries, kTagStripByteCounts);
        for (uint64_t s = 0; offsets && counts && s < offsets->count && s < counts->count; ++s) {
            const uint64_t stripAt = ValueOf(file, layout, *offsets, s);
            const uint64_t stripSize = ValueOf(file, layout, *counts, s);
            if (at < stripAt || at - stripAt >= stripSize)
                continue;
            const Entry* compression = FindEntry(entries, kTagCompression);
            const Entry* width = FindEntry(entries, kTagImageWidth);
            const Entry* bits = FindEntry(entries, kTagBitsPerSample);
            const Entry* samples = FindEntry(entries, kTagSamplesPerPixel);
            const bool plain = !compression || ValueOf(file, layout, *compression, 0) == 1;
            if (plain && s == 0 && width && bits) {
                const std::string words =
                    PixelDifference(proof, layout, page, stripAt, at, ValueOf(file, layout, *width, 0),
                                    ValueOf(file, layout, *bits, 0), samples ? ValueOf(file, layout, *samples, 0) : 1);
                if (!words.empty())
                    return words;
            }
            if (!plain && !pagesCompared)
                return {};
            return "strip " + std::to_string(s + 1) + " of page " + pageText + " differs at its byte " +
                   std::to_string(at - stripAt);
        }
        offset = directory.Next(layout);
    }
    return "differs at byte " + byte;
}

} // namespace vela
