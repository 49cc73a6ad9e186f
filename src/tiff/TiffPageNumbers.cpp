/*
 * Patches the page numbers of a finished TIFF without rewriting it. FixTiffPageNumbers opens the
 * file, or the one `proof` holds, and FixPageNumbers follows the directory chain from the first
 * directory, checking each entry before it overwrites its four value bytes.
 */
#include "tiff/TiffPageNumbers.h"

#include "tiff/TiffInPlace.h"

#include <atomic>

namespace vela {

using tiffinplace::Directory;
using tiffinplace::FileHandle;
using tiffinplace::Layout;

namespace {

constexpr uint16_t kTagPageNumber = 297;
constexpr uint16_t kTypeShort = 3;

// Set only by tests (FailNextTiffPageNumberFixForTests).
std::atomic<bool> failNextFix{false};

} // namespace

void FailNextTiffPageNumberFixForTests(bool fail)
{
    failNextFix.store(fail);
}

namespace {

bool FixPageNumbers(FileHandle& file, uint16_t pageCount)
{
    Layout layout;
    if (!ReadLayout(file, layout))
        return false;
    uint64_t next = layout.firstDirectory;
    Directory directory;
    for (uint16_t page = 0; page < pageCount; ++page) {
        // Fewer directories than pages fail here too (next is 0).
        if (!ReadDirectory(file, layout, next, directory))
            return false;
        const uint64_t e = directory.Find(layout, kTagPageNumber);
        if (e == directory.count)
            return false;
        const uint8_t* entry = directory.Entry(layout, e);
        // Two 16-bit values take four bytes, which fit in the entry's value field in both formats.
        // With another type or count the field could hold an offset, and the write would destroy
        // it.
        if (layout.order.Get(entry + 2, 2) != kTypeShort ||
            layout.order.Get(entry + layout.CountAt(), layout.big ? 8 : 4) != 2)
            return false;
        // The index counts from 0: the third of 5 pages gets 02 00 05 00 in a little-endian file.
        uint8_t value[4];
        layout.order.Put(value, page, 2);
        layout.order.Put(value + 2, pageCount, 2);
        if (!file.Write(directory.EntryAt(layout, e) + layout.ValueAt(), value, sizeof value))
            return false;
        next = directory.Next(layout);
    }
    // Closing is part of the result: a failure there makes the correction fail.
    return file.Close();
}

} // namespace

bool FixTiffPageNumbers(const std::string& fileName, uint16_t pageCount, int* systemError, ByteProof* proof)
{
    if (systemError)
        *systemError = 0;
    // The plain load first: the exchange, a write, only when a test asked.
    if (failNextFix.load(std::memory_order_relaxed) && failNextFix.exchange(false))
        return false;
    FileHandle file = proof ? FileHandle(*proof) : FileHandle(fileName);
    const bool fixed = FixPageNumbers(file, pageCount);
    if (!fixed && systemError)
        *systemError = file.Error();
    return fixed;
}

} // namespace vela
