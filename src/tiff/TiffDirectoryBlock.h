#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vela {

// A TIFF directory as the converter's own writers build it: entries in tag
// order, the values that do not fit an entry after it, in one buffer that
// goes to the file in one write. Little-endian files only.
namespace tiffdir {

// TIFF field types.
constexpr uint16_t kByte = 1;
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kLong8 = 16;

// One entry and where its value's bytes are: up to eight held here, or
// outside (which must outlive Build), or already in the file at `placedAt`
// (large values written before the directory).
struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    uint8_t number[8] = {};
    const uint8_t* external = nullptr;
    size_t size = 0;         // bytes of the value, a text's NUL included
    bool textNul = false;    // `external` is a text whose NUL is not among its bytes
    uint64_t placedAt = 0;   // not 0: the value lies in the file there

    const uint8_t* Bytes() const { return external ? external : number; }
    // Bytes to copy: a text's NUL is the buffer's zero.
    size_t Copied() const { return textNul ? size - 1 : size; }
};

template <typename T> void PutLittle(uint8_t* at, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        at[i] = uint8_t(uint64_t(value) >> (8 * i));
}

// `repeat` copies of `values` as SHORTs (at most four of them).
Entry Shorts(uint16_t tag, std::initializer_list<uint16_t> values, size_t repeat = 1);
Entry Long(uint16_t tag, uint32_t value);
// A value libtiff writes as SHORT when it fits and as LONG otherwise.
Entry ShortOrLong(uint16_t tag, uint32_t value);
// Strip offsets and byte counts: LONG in a classic file, LONG8 in BigTIFF.
Entry Offset(uint16_t tag, uint64_t value, bool bigTiff);
// Several of them, encoded into `storage` (which must outlive Build).
Entry Offsets(uint16_t tag, const uint64_t* values, size_t count, bool bigTiff, std::vector<uint8_t>& storage);
// A text; its NUL ends the value.
Entry Ascii(uint16_t tag, std::string_view text);
// `count` values of `type` in `size` bytes at `data`.
Entry Raw(uint16_t tag, uint16_t type, uint64_t count, const uint8_t* data, size_t size);
// A value of `size` bytes (more than an entry holds) written at `offset`.
Entry Placed(uint16_t tag, uint16_t type, uint64_t count, size_t size, uint64_t offset);

// Builds the directory of `entries` (in tag order) for file offset `at`,
// with `link` as its next-directory offset, into `out`. The values that do
// not fit their entry follow it in the order `order` gives (indices into
// `entries`; all of them), each on an offset that is a multiple of `align`.
// Returns where in `out` the link lies.
uint64_t Build(const Entry* entries, size_t count, const size_t* order, bool bigTiff, uint64_t at, uint64_t align,
               uint64_t link, std::vector<uint8_t>& out);

} // namespace tiffdir

} // namespace vela
