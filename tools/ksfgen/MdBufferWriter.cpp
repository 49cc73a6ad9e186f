/*
 * Serialises a Description into one contiguous byte buffer: each block is appended zero-filled,
 * then its fields are stored at their struct offsets in little-endian order. Build drives the work
 * and records where the blocks land. For a ROI without given pixels it calls GeneratePixels, which
 * combines SampleBits, GeneratedSample and, when packing is on, PackSamples. Format and packing
 * are looked up through the Effective functions, so a version 1 description yields unpacked Mono16
 * whatever its fields say.
 */
#include "ksfgen/MdBufferWriter.h"

#include "ksfgen/KsfGenerator.h"

#include "common/Exception.h"

#include <cstring>
#include <limits>
#include <string>

namespace ksfgen {

namespace {

struct SampleLayout {
    uint32_t samples = 0;
    uint32_t bytes = 0;
};

// Samples per pixel and bytes per sample of the image formats the driver
// decodes; {0, 0} for the ones it rejects (4, 5, 8 and above 11).
SampleLayout LayoutOf(uint8_t imageFormat)
{
    switch (imageFormat) {
    case 0:
    case 1: return {1, 2};
    case 2:
    case 3: return {1, 1};
    case 6: return {3, 1};
    case 7: return {3, 2};
    case 9:
    case 10: return {1, 4};
    case 11: return {3, 4};
    default: return {0, 0};
    }
}

// The Put helpers overwrite bytes that already exist and do not grow the buffer, so the block must
// be appended first.
void Put8(std::vector<uint8_t>& out, uint64_t offset, uint8_t value) { out[offset] = value; }

void Put16(std::vector<uint8_t>& out, uint64_t offset, uint16_t value)
{
    out[offset] = uint8_t(value);
    out[offset + 1] = uint8_t(value >> 8);
}

void Put32(std::vector<uint8_t>& out, uint64_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[offset + i] = uint8_t(value >> (8 * i));
}

void Put64(std::vector<uint8_t>& out, uint64_t offset, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[offset + i] = uint8_t(value >> (8 * i));
}

// Grows the buffer by a zero-filled block, so fields that are not written later read as 0. It
// returns an offset rather than a pointer because a later append may reallocate the storage.
uint64_t Append(std::vector<uint8_t>& out, uint64_t count)
{
    const uint64_t offset = out.size();
    out.resize(out.size() + count);
    return offset;
}

uint16_t ExtMdSize(const std::vector<MdBufferWriter::ExtItem>& items, const char* owner)
{
    // Computed in 64 bits so that the limit is tested before narrowing: 13107 items take 65535
    // bytes and just fit, 13108 take 65540 and throw.
    const uint64_t bytes = uint64_t(items.size()) * 5;
    if (bytes > std::numeric_limits<uint16_t>::max())
        throw vela::Exception(std::string("Extended metadata of ") + owner + " needs " + std::to_string(bytes) +
                              " bytes, more than the 16-bit size allows");
    return uint16_t(bytes);
}

// Must write the same 5 bytes per item that ExtMdSize counts, or the size in the header would no
// longer lead to the next block. Tag 1 with value 100 becomes 01 64 00 00 00.
void WriteExtMd(std::vector<uint8_t>& out, const std::vector<MdBufferWriter::ExtItem>& items)
{
    for (const MdBufferWriter::ExtItem& item : items) {
        const uint64_t offset = Append(out, 5);
        Put8(out, offset, item.tag);
        Put32(out, offset + 1, item.value);
    }
}

std::vector<uint8_t> GeneratePixels(const MdBufferWriter::Description& d, uint32_t roiIndex, const OxRegion& r)
{
    const uint8_t format = MdBufferWriter::EffectiveImageFormat(d);
    const uint8_t compression = MdBufferWriter::EffectiveCompression(d);
    const SampleLayout layout = LayoutOf(format);
    if (layout.samples == 0)
        throw vela::Exception("Cannot generate pixel data for image format " + std::to_string(format));
    // Samples are held in 32-bit integers, so no wider packing can be filled.
    if (compression > 32)
        throw vela::Exception("Cannot generate pixel data packed to " + std::to_string(compression) +
                              " bits, at most 32");
    // Checked before the arithmetic below: reversed edges would wrap the unsigned width, and a
    // zero bin would divide by zero.
    if (r.x2 < r.x1 || r.y2 < r.y1 || r.xBin == 0 || r.yBin == 0)
        throw vela::Exception("Cannot generate pixel data for the malformed region of ROI " +
                              std::to_string(roiIndex));

    // Edges are inclusive, hence the + 1, and columns that do not fill a bin are dropped: x1 = 0,
    // x2 = 64, xBin = 2 is 65 columns and gives width 32. Widening first lets a region of 0 to
    // 65535 count as 65536.
    const uint32_t width = (uint32_t(r.x2) - r.x1 + 1) / r.xBin;
    const uint32_t height = (uint32_t(r.y2) - r.y1 + 1) / r.yBin;
    const uint32_t bits = MdBufferWriter::SampleBits(d);
    std::vector<uint32_t> samples;
    samples.reserve(uint64_t(width) * height * layout.samples);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t s = 0; s < layout.samples; ++s)
                samples.push_back(MdBufferWriter::GeneratedSample(roiIndex, x, y, s, bits));

    // The packing width may exceed the significant bits: with bitDepth 10 and 12-bit packing, the
    // top two bits of each packed sample are zero.
    if (compression != 0)
        return MdBufferWriter::PackSamples(samples, compression);
    // Unpacked samples are stored low byte first, so 0xABC in a two-byte format becomes BC 0A.
    std::vector<uint8_t> bytes(samples.size() * layout.bytes);
    for (size_t i = 0; i < samples.size(); ++i)
        for (uint32_t b = 0; b < layout.bytes; ++b)
            bytes[i * layout.bytes + b] = uint8_t(samples[i] >> (8 * b));
    return bytes;
}

} // namespace

uint8_t MdBufferWriter::EffectiveImageFormat(const Description& description)
{
    return description.version >= 2 ? description.imageFormat : 0;
}

uint8_t MdBufferWriter::EffectiveCompression(const Description& description)
{
    return description.version >= 2 ? description.imageCompression : 0;
}

uint32_t MdBufferWriter::SampleBits(const Description& description)
{
    const uint8_t compression = EffectiveCompression(description);
    uint32_t bits = compression ? compression : LayoutOf(EffectiveImageFormat(description)).bytes * 8;
    // Mono16 with bitDepth 12 gives 12, while Mono8 with bitDepth 16 stays at 8, because the depth
    // can only lower the width.
    if (description.bitDepth != 0 && description.bitDepth < bits)
        bits = description.bitDepth;
    return bits;
}

uint32_t MdBufferWriter::GeneratedSample(uint32_t roiIndex, uint32_t x, uint32_t y, uint32_t sample, uint32_t bits)
{
    // A mixing hash, so that a pixel taken from a neighbouring position, row,
    // sample or ROI has a different value.
    uint32_t h = (roiIndex + 1) * 0x9E3779B1u ^ x * 0x85EBCA77u ^ y * 0xC2B2AE3Du ^ sample * 0x27D4EB2Fu;
    // The shifts feed high bits back into low ones between the multiplications. This matters
    // because the mask at the end keeps only the low bits.
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // Handled apart because shifting a 32-bit value by 32 is undefined.
    if (bits >= 32)
        return h;
    return h & ((1u << bits) - 1);
}

std::vector<uint8_t> MdBufferWriter::PackSamples(const std::vector<uint32_t>& samples, uint32_t bits)
{
    // One packer for the whole generator: KSF frames and ROIs pack alike.
    return ksfgen::PackSamples(samples, bits);
}

std::vector<uint8_t> MdBufferWriter::Build(const Description& d, Layout* layout)
{
    if (d.version < 1 || d.version > 3)
        throw vela::Exception("Cannot write metadata header version " + std::to_string(d.version) +
                              ", only 1 to 3");
    // The ROI count is stored in 16 bits, so a longer list is refused here rather than narrowed
    // below.
    if (d.rois.size() > std::numeric_limits<uint16_t>::max())
        throw vela::Exception("Cannot write " + std::to_string(d.rois.size()) + " ROIs, at most 65535");

    Layout where;
    std::vector<uint8_t> out;
    const uint64_t header = Append(out, sizeof(MdFrameHeader));
    std::memcpy(out.data() + header, "OXMD", 4);
    Put8(out, header + offsetof(MdFrameHeader, version), d.version);
    Put32(out, header + offsetof(MdFrameHeader, frameNr), d.frameNr);
    Put16(out, header + offsetof(MdFrameHeader, roiCount), uint16_t(d.rois.size()));
    const uint64_t time = header + offsetof(MdFrameHeader, time);
    // Both layouts fill the same 24 bytes: three 64-bit times from version 3, six 32-bit values
    // before it.
    if (d.version >= 3) {
        Put64(out, time, d.timeBofPs);
        Put64(out, time + 8, d.timeEofPs);
        Put64(out, time + 16, d.expTimePs);
    } else {
        const uint32_t values[6] = {d.timeBof, d.timeEof, d.timeResNs, d.expTime, d.expTimeResNs, d.roiTimeResNs};
        for (int i = 0; i < 6; ++i)
            Put32(out, time + 4 * i, values[i]);
    }
    Put8(out, header + offsetof(MdFrameHeader, bitDepth), d.bitDepth);
    Put8(out, header + offsetof(MdFrameHeader, colorMask), d.colorMask);
    Put8(out, header + offsetof(MdFrameHeader, flags), d.roiTimeStamps ? OX_MD_FRAME_FLAG_ROI_TS : 0);
    Put16(out, header + offsetof(MdFrameHeader, extMdSize), ExtMdSize(d.extMd, "the frame"));
    // For version 1 these bytes keep the zeros from Append.
    if (d.version >= 2) {
        Put8(out, header + offsetof(MdFrameHeader, imageFormat), d.imageFormat);
        Put8(out, header + offsetof(MdFrameHeader, imageCompression), d.imageCompression);
    }
    where.extMdOffset = out.size();
    WriteExtMd(out, d.extMd);

    // Blocks follow one another without gaps, so each ROI's position depends on the sizes of those
    // before it. The list index, not roiNr, selects the generated pixels; two ROIs with the same
    // number therefore still get their own patterns.
    for (size_t i = 0; i < d.rois.size(); ++i) {
        const Roi& roi = d.rois[i];
        const std::string owner = "ROI " + std::to_string(i);
        RoiLayout placed;
        placed.headerOffset = Append(out, sizeof(MdFrameRoiHeader));
        const uint64_t h = placed.headerOffset;
        Put16(out, h + offsetof(MdFrameRoiHeader, roiNr), roi.roiNr);
        Put32(out, h + offsetof(MdFrameRoiHeader, timeBor), roi.timeBor);
        Put32(out, h + offsetof(MdFrameRoiHeader, timeEor), roi.timeEor);
        const uint64_t region = h + offsetof(MdFrameRoiHeader, roi);
        const uint16_t values[6] = {roi.region.x1, roi.region.x2, roi.region.xBin,
                                    roi.region.y1, roi.region.y2, roi.region.yBin};
        for (int k = 0; k < 6; ++k)
            Put16(out, region + 2 * k, values[k]);
        Put8(out, h + offsetof(MdFrameRoiHeader, flags),
             uint8_t((roi.hidden ? OX_MD_ROI_FLAG_HIDDEN : 0) | (roi.headerOnly ? OX_MD_ROI_FLAG_HEADER_ONLY : 0)));
        Put16(out, h + offsetof(MdFrameRoiHeader, extMdSize), ExtMdSize(roi.extMd, owner.c_str()));
        placed.extMdOffset = out.size();
        WriteExtMd(out, roi.extMd);

        // For a header-only ROI this is where data would start; dataSize stays 0 and the next
        // ROI's header begins at the same offset.
        placed.dataOffset = out.size();
        if (!roi.headerOnly) {
            const std::vector<uint8_t> pixels =
                roi.pixels ? *roi.pixels : GeneratePixels(d, static_cast<uint32_t>(i), roi.region);
            out.insert(out.end(), pixels.begin(), pixels.end());
            placed.dataSize = pixels.size();
        }
        where.rois.push_back(placed);
    }

    where.usedSize = out.size();
    if (out.size() > std::numeric_limits<uint32_t>::max())
        throw vela::Exception("Metadata buffer of " + std::to_string(out.size()) +
                              " bytes exceeds the 32-bit size a frame can have");
    // The used size was recorded before this point, so padding does not count in it. A padToSize
    // equal to the current size passes and adds nothing; a smaller one throws instead of cutting
    // data.
    if (d.padToSize != 0) {
        if (d.padToSize > std::numeric_limits<uint32_t>::max())
            throw vela::Exception("Cannot pad a metadata buffer to " + std::to_string(d.padToSize) +
                                  " bytes, more than a 32-bit size");
        if (d.padToSize < out.size())
            throw vela::Exception("Metadata buffer needs " + std::to_string(out.size()) + " bytes, more than the " +
                                  std::to_string(d.padToSize) + " bytes to pad to");
        out.resize(d.padToSize, 0);
    }
    // Assigned only after the last check, so the caller's layout is left untouched when Build
    // throws.
    if (layout)
        *layout = std::move(where);
    return out;
}

} // namespace ksfgen
