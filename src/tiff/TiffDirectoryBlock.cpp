/*
 * Lays out one TIFF directory as bytes: entry count, fixed-size entries, link to the next
 * directory, then the values too large for their entries. The small functions each describe one
 * tag as an Entry without knowing where the directory will lie. Build then decides per entry
 * whether the value goes inside it, after the link, or is only pointed at because it is in the
 * file already.
 */
#include "tiff/TiffDirectoryBlock.h"

#include <algorithm>

namespace vela {
namespace tiffdir {

Entry Shorts(uint16_t tag, std::initializer_list<uint16_t> values, size_t repeat)
{
    Entry e;
    e.tag = tag;
    e.type = kShort;
    for (size_t r = 0; r < repeat; ++r) {
        for (const uint16_t v : values) {
            // The running count sets the position, so repeats append: {16} three times gives 6
            // bytes, which fit a BigTIFF entry but go after the directory in a classic file.
            PutLittle(e.number + 2 * e.count, v);
            ++e.count;
        }
    }
    e.size = 2 * e.count;
    return e;
}

Entry Long(uint16_t tag, uint32_t value)
{
    uint8_t bytes[4];
    PutLittle(bytes, value);
    return Raw(tag, kLong, 1, bytes, sizeof bytes);
}

Entry ShortOrLong(uint16_t tag, uint32_t value)
{
    return value <= 0xFFFF ? Shorts(tag, {uint16_t(value)}) : Long(tag, value);
}

Entry Offset(uint16_t tag, uint64_t value, bool bigTiff)
{
    // A classic file keeps only the low 32 bits, so the value must be below 4 GiB.
    if (!bigTiff)
        return Long(tag, uint32_t(value));
    uint8_t bytes[8];
    PutLittle(bytes, value);
    return Raw(tag, kLong8, 1, bytes, sizeof bytes);
}

Entry Offsets(uint16_t tag, const uint64_t* values, size_t count, bool bigTiff, std::vector<uint8_t>& storage)
{
    if (count == 1)
        return Offset(tag, values[0], bigTiff);
    const size_t width = bigTiff ? 8 : 4;
    // Raw may keep a pointer into this storage, so two entries must not share one.
    storage.resize(count * width);
    for (size_t i = 0; i < count; ++i) {
        if (bigTiff)
            PutLittle(storage.data() + i * width, values[i]);
        else
            PutLittle(storage.data() + i * width, uint32_t(values[i]));
    }
    return Raw(tag, bigTiff ? kLong8 : kLong, count, storage.data(), storage.size());
}

Entry Ascii(uint16_t tag, std::string_view text)
{
    Entry e;
    e.tag = tag;
    e.type = kAscii;
    e.count = text.size() + 1;
    e.external = reinterpret_cast<const uint8_t*>(text.data());
    e.size = text.size() + 1;
    e.textNul = true;
    // A short text is copied, and the zeroed rest of the array supplies its NUL.
    if (e.size <= sizeof e.number) {
        std::copy_n(text.data(), text.size(), e.number);
        e.external = nullptr;
        e.textNul = false;
    }
    return e;
}

Entry Raw(uint16_t tag, uint16_t type, uint64_t count, const uint8_t* data, size_t size)
{
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.size = size;
    // Up to 8 bytes are copied, which lets Long and Offset pass local arrays; anything longer is
    // only pointed at.
    if (size <= sizeof e.number)
        std::copy_n(data, size, e.number);
    else
        e.external = data;
    return e;
}

Entry Placed(uint16_t tag, uint16_t type, uint64_t count, size_t size, uint64_t offset)
{
    Entry e;
    e.tag = tag;
    e.type = type;
    e.count = count;
    e.size = size;
    e.placedAt = offset;
    return e;
}

uint64_t Build(const Entry* entries, size_t count, const size_t* order, bool bigTiff, uint64_t at, uint64_t align,
               uint64_t link, std::vector<uint8_t>& out)
{
    const size_t countBytes = bigTiff ? 8 : 2;
    const size_t entryBytes = bigTiff ? 20 : 12;
    const size_t valueBytes = bigTiff ? 8 : 4; // what an entry holds itself
    const uint64_t directoryBytes = countBytes + count * entryBytes + (bigTiff ? 8 : 4);
    // Aligned as offsets in the file, not in the buffer.
    const auto aligned = [&](uint64_t relative) { return ((at + relative + align - 1) / align) * align - at; };

    // This sizing pass must place values exactly as the writing pass below does, or the copies
    // would overrun the buffer.
    uint64_t dataEnd = directoryBytes;
    for (size_t k = 0; k < count; ++k) {
        const Entry& e = entries[order[k]];
        if (e.size > valueBytes && e.placedAt == 0)
            dataEnd = aligned(dataEnd) + e.size;
    }
    // The zero fill also provides padding, the NULs of external texts and the unused bytes of
    // short values.
    out.assign(size_t(dataEnd), 0);
    uint8_t* block = out.data();
    if (bigTiff)
        PutLittle(block, uint64_t(count));
    else
        PutLittle(block, uint16_t(count));
    uint64_t data = directoryBytes;
    for (size_t k = 0; k < count; ++k) {
        const size_t i = order[k];
        const Entry& e = entries[i];
        // The slot follows the index i, not k, so entries stay in tag order whatever order their
        // values take.
        uint8_t* entry = block + countBytes + i * entryBytes;
        PutLittle(entry, e.tag);
        PutLittle(entry + 2, e.type);
        uint8_t* value = entry + (bigTiff ? 12 : 8);
        if (bigTiff)
            PutLittle(entry + 4, e.count);
        else
            PutLittle(entry + 4, uint32_t(e.count));
        uint64_t where = e.placedAt;
        if (e.size <= valueBytes) {
            std::copy_n(e.Bytes(), e.Copied(), value);
            continue;
        }
        if (where == 0) {
            data = aligned(data);
            std::copy_n(e.Bytes(), e.Copied(), block + data);
            where = at + data;
            data += e.size;
        }
        if (bigTiff)
            PutLittle(value, where);
        else
            PutLittle(value, uint32_t(where));
    }
    const uint64_t linkAt = countBytes + count * entryBytes;
    if (bigTiff)
        PutLittle(block + linkAt, link);
    else
        PutLittle(block + linkAt, uint32_t(link));
    return linkAt;
}

} // namespace tiffdir
} // namespace vela
