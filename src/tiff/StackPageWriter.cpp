#include "tiff/StackPageWriter.h"

#include "tiff/TiffDirectoryBlock.h"
#include "tiff/TiffOutputFile.h"

#include <algorithm>
#include <array>

namespace vela {

using namespace tiffdir;

StackPageWriter::StackPageWriter(TiffOutputFile& file_, bool bigTiff_)
    : file(file_), bigTiff(bigTiff_), linkOffset(bigTiff_ ? 8 : 4)
{
}

bool StackPageWriter::Write(const Page& page, const uint8_t* strip, uint64_t stripBytes)
{
    const uint64_t stripOffset = file.Length();
    if (!file.PutAt(stripOffset, strip, stripBytes))
        return false;

    // The tags TiffFileSave sets for an uncompressed stack page, plus the
    // strip's, in tag order.
    std::array<Entry, 17> entries;
    size_t count = 0;
    const auto add = [&](const Entry& e) { entries[count++] = e; };
    add(Long(254, 2)); // SubfileType: a page of a multi-page file
    add(ShortOrLong(256, page.width));
    add(ShortOrLong(257, page.height));
    add(Shorts(258, {page.bitsPerSample}, page.samplesPerPixel));
    add(Shorts(259, {1}));      // no compression
    add(Shorts(262, {1}));      // min-is-black
    add(Ascii(270, page.description));
    add(Offset(273, stripOffset, bigTiff));
    add(Shorts(274, {1}));      // top-left
    add(Shorts(277, {page.samplesPerPixel}));
    add(Offset(279, stripBytes, bigTiff));
    if (page.maxSampleValue)
        add(Shorts(281, {*page.maxSampleValue}, page.samplesPerPixel));
    add(Shorts(284, {1}));      // contiguous samples
    if (page.pageNumber)
        add(Shorts(297, {page.pageNumber->first, page.pageNumber->second}));
    add(Ascii(305, page.software));
    add(Shorts(339, {1}, page.samplesPerPixel)); // unsigned integers

    // Even, as libtiff places directories; the byte skipped stays a hole.
    const uint64_t directory = (file.Length() + 1) & ~uint64_t(1);
    // Values that do not fit an entry follow the directory in the order
    // libtiff writes them: its built-in fields in tag order, then the ones
    // it keeps as custom values in the order they were set (the software,
    // then the description).
    std::array<size_t, 17> order;
    size_t placed = 0;
    for (size_t i = 0; i < count; ++i)
        if (entries[i].tag != 270 && entries[i].tag != 305)
            order[placed++] = i;
    for (const uint16_t custom : {uint16_t(305), uint16_t(270)})
        for (size_t i = 0; i < count; ++i)
            if (entries[i].tag == custom)
                order[placed++] = i;
    const uint64_t linkAt = tiffdir::Build(entries.data(), count, order.data(), bigTiff, directory, 2, 0, block);
    // The link to the next directory stays 0 until there is one.
    if (!file.PutAt(directory, block.data(), block.size()))
        return false;

    const size_t linkBytes = bigTiff ? 8 : 4;
    uint8_t link[8] = {};
    if (bigTiff)
        PutLittle(link, directory);
    else
        PutLittle(link, uint32_t(directory));
    if (!file.PutAt(linkOffset, link, linkBytes))
        return false;
    linkOffset = directory + linkAt;
    return true;
}

} // namespace vela
