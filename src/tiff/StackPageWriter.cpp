#include "tiff/StackPageWriter.h"

#include "tiff/TiffOutputFile.h"

#include <algorithm>

namespace vela {

namespace {

// TIFF field types.
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kLong8 = 16;

template <typename T> void PutLittle(uint8_t* at, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        at[i] = uint8_t(uint64_t(value) >> (8 * i));
}

// One directory entry and its value's bytes, in file order.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    std::vector<uint8_t> bytes;
};

Entry Shorts(uint16_t tag, std::initializer_list<uint16_t> values, size_t repeat = 1)
{
    Entry e{tag, kShort, 0, {}};
    for (size_t r = 0; r < repeat; ++r) {
        for (const uint16_t v : values) {
            e.bytes.push_back(uint8_t(v));
            e.bytes.push_back(uint8_t(v >> 8));
            ++e.count;
        }
    }
    return e;
}

Entry Long(uint16_t tag, uint32_t value)
{
    Entry e{tag, kLong, 1, std::vector<uint8_t>(4)};
    PutLittle(e.bytes.data(), value);
    return e;
}

// A value libtiff writes as SHORT when it fits and as LONG otherwise.
Entry ShortOrLong(uint16_t tag, uint32_t value)
{
    return value <= 0xFFFF ? Shorts(tag, {uint16_t(value)}) : Long(tag, value);
}

// Strip offsets and byte counts: LONG in a classic file, LONG8 in BigTIFF.
Entry Offset(uint16_t tag, uint64_t value, bool bigTiff)
{
    if (!bigTiff)
        return Long(tag, uint32_t(value));
    Entry e{tag, kLong8, 1, std::vector<uint8_t>(8)};
    PutLittle(e.bytes.data(), value);
    return e;
}

Entry Ascii(uint16_t tag, const std::string& text)
{
    Entry e{tag, kAscii, text.size() + 1, {}};
    e.bytes.assign(text.begin(), text.end());
    e.bytes.push_back(0);
    return e;
}

} // namespace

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
    std::vector<Entry> entries;
    entries.reserve(17);
    entries.push_back(Long(254, 2)); // SubfileType: a page of a multi-page file
    entries.push_back(ShortOrLong(256, page.width));
    entries.push_back(ShortOrLong(257, page.height));
    entries.push_back(Shorts(258, {page.bitsPerSample}, page.samplesPerPixel));
    entries.push_back(Shorts(259, {1}));      // no compression
    entries.push_back(Shorts(262, {1}));      // min-is-black
    entries.push_back(Ascii(270, page.description));
    entries.push_back(Offset(273, stripOffset, bigTiff));
    entries.push_back(Shorts(274, {1}));      // top-left
    entries.push_back(Shorts(277, {page.samplesPerPixel}));
    entries.push_back(Offset(279, stripBytes, bigTiff));
    if (page.maxSampleValue)
        entries.push_back(Shorts(281, {*page.maxSampleValue}, page.samplesPerPixel));
    entries.push_back(Shorts(284, {1}));      // contiguous samples
    if (page.pageNumber)
        entries.push_back(Shorts(297, {page.pageNumber->first, page.pageNumber->second}));
    entries.push_back(Ascii(305, page.software));
    entries.push_back(Shorts(339, {1}, page.samplesPerPixel)); // unsigned integers

    const size_t countBytes = bigTiff ? 8 : 2;
    const size_t entryBytes = bigTiff ? 20 : 12;
    const size_t valueBytes = bigTiff ? 8 : 4; // what an entry holds itself
    const size_t linkBytes = bigTiff ? 8 : 4;
    const uint64_t directoryBytes = countBytes + entries.size() * entryBytes + linkBytes;

    // Even, as libtiff places directories; the byte skipped stays a hole.
    const uint64_t directory = (file.Length() + 1) & ~uint64_t(1);
    // Values that do not fit their entry follow the directory in the order
    // libtiff writes them: its built-in fields in tag order, then the ones
    // it keeps as custom values in the order they were set (the software,
    // then the description).
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].tag != 270 && entries[i].tag != 305)
            order.push_back(i);
    for (const uint16_t custom : {uint16_t(305), uint16_t(270)})
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].tag == custom)
                order.push_back(i);
    uint64_t dataEnd = directoryBytes; // relative to the directory
    for (const size_t i : order) {
        if (entries[i].bytes.size() > valueBytes)
            dataEnd = ((dataEnd + 1) & ~uint64_t(1)) + entries[i].bytes.size();
    }
    block.assign(size_t(dataEnd), 0);
    uint8_t* out = block.data();
    if (bigTiff)
        PutLittle(out, uint64_t(entries.size()));
    else
        PutLittle(out, uint16_t(entries.size()));
    uint64_t data = directoryBytes;
    for (const size_t i : order) {
        const Entry& e = entries[i];
        uint8_t* entry = out + countBytes + i * entryBytes;
        PutLittle(entry, e.tag);
        PutLittle(entry + 2, e.type);
        uint8_t* value = entry + (bigTiff ? 12 : 8);
        if (bigTiff)
            PutLittle(entry + 4, e.count);
        else
            PutLittle(entry + 4, uint32_t(e.count));
        if (e.bytes.size() <= valueBytes) {
            std::copy(e.bytes.begin(), e.bytes.end(), value);
        } else {
            data = (data + 1) & ~uint64_t(1);
            std::copy(e.bytes.begin(), e.bytes.end(), out + data);
            if (bigTiff)
                PutLittle(value, directory + data);
            else
                PutLittle(value, uint32_t(directory + data));
            data += e.bytes.size();
        }
    }
    // The link to the next directory stays 0 until there is one.
    if (!file.PutAt(directory, block.data(), block.size()))
        return false;

    uint8_t link[8] = {};
    if (bigTiff)
        PutLittle(link, directory);
    else
        PutLittle(link, uint32_t(directory));
    if (!file.PutAt(linkOffset, link, linkBytes))
        return false;
    linkOffset = directory + countBytes + entries.size() * entryBytes;
    return true;
}

} // namespace vela
