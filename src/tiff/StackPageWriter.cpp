#include "tiff/StackPageWriter.h"

#include "tiff/TiffOutputFile.h"

#include <algorithm>
#include <array>
#include <initializer_list>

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

// One directory entry and its value's bytes, in file order: numbers in
// `number`, text where the page keeps it (its NUL is the block's zero).
struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    uint8_t number[8] = {};
    const char* text = nullptr;
    size_t size = 0; // bytes of the value, a text's NUL included

    const uint8_t* Bytes() const { return text ? reinterpret_cast<const uint8_t*>(text) : number; }
    // Bytes to copy: a text's NUL is already there.
    size_t Copied() const { return text ? size - 1 : size; }
};

// `repeat` copies of `values` as SHORTs (at most four of them).
Entry Shorts(uint16_t tag, std::initializer_list<uint16_t> values, size_t repeat = 1)
{
    Entry e;
    e.tag = tag;
    e.type = kShort;
    for (size_t r = 0; r < repeat; ++r) {
        for (const uint16_t v : values) {
            PutLittle(e.number + 2 * e.count, v);
            ++e.count;
        }
    }
    e.size = 2 * e.count;
    return e;
}

Entry Long(uint16_t tag, uint32_t value)
{
    Entry e;
    e.tag = tag;
    e.type = kLong;
    e.count = 1;
    e.size = 4;
    PutLittle(e.number, value);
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
    Entry e;
    e.tag = tag;
    e.type = kLong8;
    e.count = 1;
    e.size = 8;
    PutLittle(e.number, value);
    return e;
}

Entry Ascii(uint16_t tag, std::string_view text)
{
    Entry e;
    e.tag = tag;
    e.type = kAscii;
    e.count = text.size() + 1;
    e.text = text.data();
    e.size = text.size() + 1;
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

    const size_t countBytes = bigTiff ? 8 : 2;
    const size_t entryBytes = bigTiff ? 20 : 12;
    const size_t valueBytes = bigTiff ? 8 : 4; // what an entry holds itself
    const size_t linkBytes = bigTiff ? 8 : 4;
    const uint64_t directoryBytes = countBytes + count * entryBytes + linkBytes;

    // Even, as libtiff places directories; the byte skipped stays a hole.
    const uint64_t directory = (file.Length() + 1) & ~uint64_t(1);
    // Values that do not fit their entry follow the directory in the order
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
    uint64_t dataEnd = directoryBytes; // relative to the directory
    for (size_t k = 0; k < count; ++k) {
        const Entry& e = entries[order[k]];
        if (e.size > valueBytes)
            dataEnd = ((dataEnd + 1) & ~uint64_t(1)) + e.size;
    }
    block.assign(size_t(dataEnd), 0);
    uint8_t* out = block.data();
    if (bigTiff)
        PutLittle(out, uint64_t(count));
    else
        PutLittle(out, uint16_t(count));
    uint64_t data = directoryBytes;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = order[k];
        const Entry& e = entries[i];
        uint8_t* entry = out + countBytes + i * entryBytes;
        PutLittle(entry, e.tag);
        PutLittle(entry + 2, e.type);
        uint8_t* value = entry + (bigTiff ? 12 : 8);
        if (bigTiff)
            PutLittle(entry + 4, e.count);
        else
            PutLittle(entry + 4, uint32_t(e.count));
        if (e.size <= valueBytes) {
            std::copy_n(e.Bytes(), e.Copied(), value);
        } else {
            data = (data + 1) & ~uint64_t(1);
            std::copy_n(e.Bytes(), e.Copied(), out + data);
            if (bigTiff)
                PutLittle(value, directory + data);
            else
                PutLittle(value, uint32_t(directory + data));
            data += e.size;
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
    linkOffset = directory + countBytes + count * entryBytes;
    return true;
}

} // namespace vela
