/*
 * Pixel data go straight to the file, while what each page's directory needs goes to a scratch
 * store that is read back twice at the end. Write moves dataEnd on strip by strip and appends one
 * record per page. Finish first has WriteMetadata go through the records for the labels or the
 * first description, then goes through them again itself to build the directories. The records
 * have no index, so both passes start at the first page and read in page order. Once a Write has
 * failed, the flag it sets makes later calls of Write and Finish return false.
 */
#include "tiff/ContiguousStack.h"

#include "common/Log.h"
#include "platform/Platform.h"
#include "tiff/TiffDirectoryBlock.h"
#include "tiff/TiffOutputFile.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vela {

using namespace tiffdir;

namespace {

// The largest offset a classic file's 32-bit fields can hold, 2^32 - 1.
constexpr uint64_t kClassicLimit = 4294967295u;
// Texts are handed to the file in pieces of about this size.
constexpr size_t kPieceBytes = size_t(1) << 20;
// Every page's Software tag, as on every other page the converter writes.
constexpr std::string_view kSoftware = "Halomir";

// What is kept of a page until its directory is written: this, its strips'
// sizes, its description.
struct Record {
    uint64_t firstOffset = 0; // of its first strip; the others follow it
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowsPerStrip = 0;
    // This and descriptionBytes tell ReadRecord how much follows the record in the store.
    uint32_t strips = 0;
    uint32_t descriptionBytes = 0;
    uint16_t bitsPerSample = 0;
    uint16_t samplesPerPixel = 0;
    uint16_t photometric = 0;
    uint16_t compression = 0;
    // 0 when the page has none; kHasMax tells that from a real 0.
    uint16_t maxSampleValue = 0;
    uint8_t flags = 0;
};
// Bits of Record::flags, one for each optional or yes-no property of a Page; a new one needs a bit
// of its own.
constexpr uint8_t kHasMax = 1;
constexpr uint8_t kPredictor = 2;
constexpr uint8_t kMultiPage = 4;
constexpr uint8_t kNumbered = 8;

// Rounds up to a multiple of `align`, which must not be 0: Aligned(13, 8) is 20 / 8 * 8 = 16, and
// 16 stays 16.
uint64_t Aligned(uint64_t at, uint64_t align)
{
    return (at + align - 1) / align * align;
}

// The next page's record from `reader`; false when the store cannot give it.
bool ReadRecord(SpillStore::Reader& reader, Record& record, std::vector<uint64_t>& sizes, std::string& description)
{
    // Stored as raw bytes, and first, since its counts size the two buffers read after it. The
    // order has to match the Append calls in Write; one read out of step would shift every page
    // that follows.
    if (!reader.Read(&record, sizeof record))
        return false;
    sizes.resize(record.strips);
    description.resize(record.descriptionBytes);
    return reader.Read(sizes.data(), sizes.size() * sizeof(uint64_t)) &&
           reader.Read(description.data(), description.size());
}

} // namespace

// The data begin right after the room for the header, 16 bytes in a BigTIFF file and 8 in a
// classic one; Finish fills that room.
ContiguousStackWriter::ContiguousStackWriter(TiffOutputFile& file_, bool bigTiff_, TiffMetadata kind_,
                                             const std::string& scratchFolder)
    : file(file_), bigTiff(bigTiff_), kind(kind_), dataEnd(bigTiff_ ? 16 : 8), records(scratchFolder)
{
}

// Strips are not held against the classic limit here. A file that outgrew it is refused in Finish,
// because the metadata and directories lie after the data and go through Put.
bool ContiguousStackWriter::Write(const Page& page, const uint8_t* const* strips, const uint64_t* sizes,
                                  size_t count)
{
    if (failed)
        return false;
    Record record;
    // Taken before the loop moves dataEnd. Only this offset is kept: the strips lie back to back,
    // so Finish gets the others by adding up the sizes.
    record.firstOffset = dataEnd;
    for (size_t i = 0; i < count; ++i) {
        if (!file.PutAt(dataEnd, strips[i], sizes[i])) {
            failed = true;
            return false;
        }
        dataEnd += sizes[i];
    }
    record.width = page.width;
    record.height = page.height;
    record.rowsPerStrip = page.rowsPerStrip;
    record.strips = uint32_t(count);
    record.descriptionBytes = uint32_t(page.description.size());
    record.bitsPerSample = page.bitsPerSample;
    record.samplesPerPixel = page.samplesPerPixel;
    record.photometric = page.photometric;
    record.compression = page.compression;
    record.maxSampleValue = page.maxSampleValue.value_or(0);
    record.flags = uint8_t((page.maxSampleValue ? kHasMax : 0) | (page.predictor ? kPredictor : 0) |
                           (page.multiPage ? kMultiPage : 0) | (page.numbered ? kNumbered : 0));
    if (!records.Append(&record, sizeof record) || !records.Append(sizes, count * sizeof(uint64_t)) ||
        !records.Append(page.description.data(), page.description.size())) {
        LogError("Cannot hold the directories of '%s' until it is closed: %s", file.Name().c_str(),
                 platform::ErrorText(records.Error()).c_str());
        failed = true;
        return false;
    }
    // The directory, its values and the strips' offsets and sizes.
    const uint64_t word = bigTiff ? 8 : 4;
    // An estimate on the high side: 22 entries are counted where Finish adds 19 at most. A classic
    // page of one strip with a 10-byte description counts 6 + 264 + 10 + 1 + 7 + 0 + 16 = 304
    // bytes. A single strip's offset and size fit in their entries, so only further strips add
    // arrays.
    directoryBytes += (bigTiff ? 16 : 6) + 22 * (bigTiff ? 20 : 12) + page.description.size() + 1 + kSoftware.size() +
                      (count > 1 ? 2 * count * word : 0) + 16;
    ++pages;
    return true;
}

bool ContiguousStackWriter::Put(uint64_t at, const uint8_t* bytes, uint64_t size, bool& tooLarge)
{
    // Testing `at` first keeps the subtraction from wrapping. At 4294967290, 5 bytes still pass
    // and 6 are refused. A write that fails for another reason leaves tooLarge as it was, so the
    // caller can tell the two apart.
    if (!bigTiff && (at > kClassicLimit || size > kClassicLimit - at)) {
        tooLarge = true;
        return false;
    }
    return file.PutAt(at, bytes, size);
}

// The value is streamed in pieces, so its length is known only at the end; the first directory,
// written later, points at it through bigValueAt and bigValueBytes.
bool ContiguousStackWriter::WriteMetadata(const StackMetadata& metadata, const StackMetadata::Shape& first,
                                          const std::string& name, bool& tooLarge, uint64_t& end)
{
    // On an 8-byte boundary, as libtiff puts values.
    bigValueAt = Aligned(dataEnd, 8);
    uint64_t at = bigValueAt;
    bool ok = true;
    // After the first failure nothing more is written, though `at` still moves on; it means
    // something only while `ok` holds.
    const auto put = [&](const uint8_t* bytes, size_t size) {
        ok = ok && Put(at, bytes, size, tooLarge);
        at += size;
    };
    SpillStore::Reader reader = records.ReadFrom(0);
    Record record;
    std::vector<uint64_t> sizes;
    std::string description;
    if (kind == TiffMetadata::ImageJ) {
        std::vector<uint8_t> labels;
        ijByteCounts.clear();
        StackMetadata::ImageJLabelsHead(pages, labels, ijByteCounts);
        for (uint32_t i = 0; i < pages && ok; ++i) {
            if (!ReadRecord(reader, record, sizes, description))
                ok = false;
            StackMetadata::AppendImageJLabel(description, labels, ijByteCounts);
            // Only the labels are flushed and emptied; ijByteCounts stays whole in memory, as the
            // first directory takes it in one entry.
            if (labels.size() >= kPieceBytes) {
                put(labels.data(), labels.size());
                labels.clear();
            }
        }
        put(labels.data(), labels.size());
        // Ends up as the `since` of the last page visited.
        int64_t span = 0;
        ok = metadata.ForEachPage([&](size_t, int64_t since, const StackMetadata::Times&) { span = since; }) && ok;
        ijDescription = metadata.ImageJDescription(first, span);
    } else {
        // The first page's own ImageDescription tag holds the XML, so its text goes into the XML's
        // tail instead.
        std::string firstDescription;
        if (pages > 0 && ReadRecord(reader, record, sizes, description))
            firstDescription = description;
        else if (pages > 0)
            ok = false;
        std::string xml = metadata.OmeHead(first, name);
        // `ok` has to be tested after the call: `put` clears it during the visit, and `ok &&
        // ForEachPage(...)` would overwrite that failure with the visit's own result.
        ok = metadata.ForEachPage([&](size_t index, int64_t since, const StackMetadata::Times& times) {
            metadata.AppendOmePlane(xml, index, since, times);
            if (xml.size() >= kPieceBytes) {
                put(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
                xml.clear();
            }
        }) && ok;
        xml += metadata.OmeTail(firstDescription);
        // An ASCII value ends with its NUL.
        xml.push_back('\0');
        put(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
    }
    // With dataEnd at 1001 the value starts at 1008; 500 bytes of it put `end` at 1508.
    bigValueBytes = at - bigValueAt;
    end = at;
    // What remains to log is a store that could not be read: tooLarge is handed to the caller, and
    // the file tells its own failures.
    if (!ok && !tooLarge && !file.Failed())
        LogError("Cannot read back the directories of '%s' held until it is closed: %s", file.Name().c_str(),
                 platform::ErrorText(records.Error() != 0 ? records.Error() : metadata.Error()).c_str());
    return ok;
}

bool ContiguousStackWriter::Finish(const StackMetadata& metadata, const StackMetadata::Shape& first,
                                   const std::string& name, bool& tooLarge)
{
    tooLarge = false;
    if (failed)
        return false;
    uint64_t end = dataEnd;
    if (pages > 0 && !WriteMetadata(metadata, first, name, tooLarge, end))
        return false;

    // TIFF directories begin at even offsets. Without pages the offset is 0 and only the header is
    // written.
    const uint64_t firstDirectory = pages > 0 ? Aligned(end, 2) : 0;
    uint64_t at = firstDirectory;
    SpillStore::Reader reader = records.ReadFrom(0);
    Record record;
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> offsets;
    std::string description;
    std::vector<uint8_t> offsetBytes, sizeBytes, block;
    // `add` does not check its bounds, so the tags of a page must stay within these 24.
    std::array<Entry, 24> entries;
    std::array<size_t, 24> order;
    // The same order serves every page: the tags below are added in ascending order, as TIFF wants
    // them in a directory, so a new tag belongs at its place in that sequence.
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (uint32_t i = 0; i < pages; ++i) {
        if (!ReadRecord(reader, record, sizes, description)) {
            LogError("Cannot read back the directories of '%s' held until it is closed: %s", file.Name().c_str(),
                     platform::ErrorText(records.Error()).c_str());
            return false;
        }
        // Sizes of 100 and 60 after a firstOffset of 8 give the offsets 8 and 108.
        offsets.resize(sizes.size());
        uint64_t offset = record.firstOffset;
        for (size_t s = 0; s < sizes.size(); ++s) {
            offsets[s] = offset;
            offset += sizes[s];
        }
        // BitsPerSample, MaxSampleValue and SampleFormat hold one value per sample, hence the
        // count passed with them.
        const uint16_t spp = record.samplesPerPixel;
        size_t count = 0;
        const auto add = [&](const Entry& e) { entries[count++] = e; };
        if (record.flags & kMultiPage)
            add(Long(254, 2)); // SubfileType: a page of a multi-page file
        add(ShortOrLong(256, record.width));
        add(ShortOrLong(257, record.height));
        add(Shorts(258, {record.bitsPerSample}, spp));
        add(Shorts(259, {record.compression}));
        add(Shorts(262, {record.photometric}));
        // On the first page ImageJ's short text goes in here and its labels into a tag of their
        // own below, while for OME the entry points at the XML already in the file. Later ImageJ
        // pages get no description, as theirs are among the labels.
        if (i == 0 && kind == TiffMetadata::ImageJ)
            add(Ascii(270, ijDescription));
        else if (i == 0)
            add(Placed(270, kAscii, bigValueBytes, size_t(bigValueBytes), bigValueAt));
        else if (kind == TiffMetadata::Ome)
            add(Ascii(270, description));
        add(Offsets(273, offsets.data(), offsets.size(), bigTiff, offsetBytes));
        // ImageJ reads a file with an Orientation tag page by page, and then
        // shows no slice labels; top-left is what the tag's absence means.
        if (kind != TiffMetadata::ImageJ)
            add(Shorts(274, {1}));
        add(Shorts(277, {spp}));
        if (record.rowsPerStrip != 0)
            add(ShortOrLong(278, record.rowsPerStrip));
        add(Offsets(279, sizes.data(), sizes.size(), bigTiff, sizeBytes));
        if (record.flags & kHasMax)
            add(Shorts(281, {record.maxSampleValue}, spp));
        add(Shorts(284, {1})); // contiguous samples
        if (record.flags & kNumbered)
            add(Shorts(297, {uint16_t(i), uint16_t(pages)}));
        add(Ascii(305, kSoftware));
        if (record.flags & kPredictor)
            add(Shorts(317, {2})); // horizontal differencing
        add(Shorts(339, {1}, spp)); // unsigned integers
        if (i == 0 && kind == TiffMetadata::ImageJ) {
            // The counts are 4 bytes each, so 12 bytes make an entry of 3 values.
            add(Raw(uint16_t(kTagIjMetadataByteCounts), kLong, ijByteCounts.size() / 4, ijByteCounts.data(),
                    ijByteCounts.size()));
            add(Placed(uint16_t(kTagIjMetadata), kByte, bigValueBytes, size_t(bigValueBytes), bigValueAt));
        }
        // The first page's values on 8-byte boundaries, as libtiff puts them.
        const uint64_t linkAt = Build(entries.data(), count, order.data(), bigTiff, at, i == 0 ? 8 : 2, 0, block);
        const uint64_t next = Aligned(at + block.size(), 2);
        // The link is set in memory, before the block is written. In a classic file an offset past
        // the limit is clamped rather than wrapped; such a link ends up in no finished file, since
        // the Put of the next directory refuses that offset.
        if (i + 1 < pages) {
            if (bigTiff)
                PutLittle(block.data() + linkAt, next);
            else
                PutLittle(block.data() + linkAt, uint32_t(std::min(next, kClassicLimit)));
        }
        if (!Put(at, block.data(), block.size(), tooLarge))
            return false;
        at = next;
    }

    // Last: the header, which points at the first directory.
    uint8_t header[16] = {'I', 'I'};
    // 43 marks BigTIFF, followed by its offset size of 8 and two zero bytes; 42 marks a classic
    // file. The 32-bit cast there loses nothing, as Put has already accepted a directory at that
    // offset.
    if (bigTiff) {
        PutLittle(header + 2, uint16_t(43));
        PutLittle(header + 4, uint16_t(8));
        PutLittle(header + 8, firstDirectory);
    } else {
        PutLittle(header + 2, uint16_t(42));
        PutLittle(header + 4, uint32_t(firstDirectory));
    }
    return Put(0, header, bigTiff ? 16 : 8, tooLarge);
}

} // namespace vela
