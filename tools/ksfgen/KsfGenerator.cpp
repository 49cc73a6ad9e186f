/*
 * Builds synthetic KSF recordings from a set of settings, either in memory or as a file, including
 * deliberately damaged ones. The constructor turns the settings into fixed sizes (picture, sample
 * layout, frame data, frame record), and the const methods work from those sizes and the settings.
 * For a frame, a default description is filled in, a caller's hook may change it, and the encoders
 * turn it into bytes. One emitting routine puts the header and the frames in file order, pads each
 * block and notes where each frame starts; the memory and file outputs differ only in the sink
 * they pass to it. Declared-value damage changes what the header says but not the bytes that
 * follow, and truncation is applied after everything has been emitted.
 */
#include "ksfgen/KsfGenerator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/Exception.h"

namespace ksfgen {

using namespace vela;

namespace {

uint32_t BitMask(uint32_t bits)
{
    // Shifting a 32-bit value by 32 or more is undefined, so full width is answered separately. 12
    // bits give 0xFFF and 0 bits give 0.
    return bits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << bits) - 1;
}

// Copies the object as it lies in memory, so T must be trivially copyable, its layout must already
// be the file's layout, and numbers come out in the host's byte order.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Binned pixels along one axis: (last - first + 1) / bin in signed 32-bit
// division, as recordings were written; negative for a reversed range, 0
// for a binning factor of 0.
int32_t BinnedSpan(uint16_t first, uint16_t last, uint16_t bin)
{
    if (bin == 0)
        return 0;
    // The division drops an incomplete bin at the end: pixels 0 to 9 binned by 4 give 10 / 4 = 2.
    // The signed casts let a reversed range show up as a negative number instead of a huge one.
    return (int32_t(last) - int32_t(first) + 1) / int32_t(bin);
}

} // namespace

uint64_t TrajectoryEntrySize(uint32_t maxTrajectoryPoints)
{
    // Point slots count whether they are used or not, so entries have a constant stride: 10 points
    // give 14 + 50 = 64 bytes. The product is widened first because five times a 32-bit count can
    // exceed 32 bits.
    return 14 + 5 * uint64_t(maxTrajectoryPoints);
}

uint64_t TrajectoryBlockSize(uint32_t maxTrajectories, uint32_t maxTrajectoryPoints)
{
    // Room for the maximum number of entries, not the number in use: 2 trajectories of 10 points
    // give 12 + 2 * 64 = 140 bytes.
    return 12 + uint64_t(maxTrajectories) * TrajectoryEntrySize(maxTrajectoryPoints);
}

uint32_t PixelValue(uint32_t frameIndex, uint32_t x, uint32_t y, uint32_t bitDepth, uint32_t channel)
{
    // Diagonal ramps that move with the frame: every neighbour differs, the
    // picture is easy to recognise in a viewer, and masking to small bit
    // depths still leaves a varied pattern.
    const uint32_t value = x * 37u + y * 101u + frameIndex * 997u + channel * 5003u;
    // The sum may wrap, which is well defined for unsigned values and harmless under the mask.
    // Frame 1, x 2, y 3, channel 0 gives 74 + 303 + 997 = 1374, which is 94 at 8 bits.
    return value & BitMask(bitDepth);
}

uint8_t ExtMetadataByte(uint32_t frameIndex, uint32_t offset)
{
    // Depends on nothing but its arguments, so a test can recompute the expected byte. Frame 1,
    // offset 2 gives 31 + 14 + 90 = 135.
    return uint8_t(frameIndex * 31u + offset * 7u + 0x5Au);
}

// Sets both outputs even when it returns false. The constructor ignores the result and relies on
// this: an unknown format is generated as one 16-bit sample per pixel.
bool FormatLayout(uint32_t imageFormat, uint32_t& samplesPerPixel, uint32_t& bytesPerSample)
{
    switch (imageFormat) {
    case imageformat::Mono16:
    case imageformat::Bayer16: samplesPerPixel = 1; bytesPerSample = 2; return true;
    case imageformat::Mono8:
    case imageformat::Bayer8: samplesPerPixel = 1; bytesPerSample = 1; return true;
    case imageformat::Rgb24: samplesPerPixel = 3; bytesPerSample = 1; return true;
    case imageformat::Rgb48: samplesPerPixel = 3; bytesPerSample = 2; return true;
    case imageformat::Mono32:
    case imageformat::Bayer32: samplesPerPixel = 1; bytesPerSample = 4; return true;
    case imageformat::Rgb96: samplesPerPixel = 3; bytesPerSample = 4; return true;
    default: samplesPerPixel = 1; bytesPerSample = 2; return false;
    }
}

uint64_t PackedSize(uint64_t sampleCount, uint32_t bits)
{
    // Rounds up to whole bytes: three 12-bit samples are 36 bits and take 5 bytes.
    return (sampleCount * bits + 7) / 8;
}

std::vector<uint8_t> PackSamples(const std::vector<uint32_t>& samples, uint32_t bits)
{
    // A width of 0 would store nothing, and one above 32 exceeds the samples themselves. The
    // constructor keeps packBits at 32 or less, and callers here pack only when it is not 0.
    if (bits == 0 || bits > 32)
        throw Exception("Cannot pack samples of " + std::to_string(bits) + " bits");
    std::vector<uint8_t> out(PackedSize(samples.size(), bits));
    // A direct path for 12 bits with the same bit order as the general loop: two samples fill
    // three bytes, so 0xABC and 0xDEF become AB CD EF.
    if (bits == 12) {
        const size_t pairs = samples.size() / 2;
        uint8_t* p = out.data();
        for (size_t i = 0; i < pairs; ++i, p += 3) {
            const uint32_t a = samples[2 * i] & 0xFFF;
            const uint32_t b = samples[2 * i + 1] & 0xFFF;
            p[0] = uint8_t(a >> 4);
            p[1] = uint8_t(((a & 0xF) << 4) | (b >> 8));
            p[2] = uint8_t(b);
        }
        // An odd last sample takes two bytes, the low four bits of the second being 0: 0xABC
        // becomes AB C0. PackedSize has already counted both bytes.
        if (samples.size() % 2) {
            const uint32_t a = samples.back() & 0xFFF;
            p[0] = uint8_t(a >> 4);
            p[1] = uint8_t((a & 0xF) << 4);
        }
        return out;
    }
    // General case: a bit accumulator, most significant bits first.
    const uint32_t mask = BitMask(bits);
    uint64_t acc = 0;
    uint32_t held = 0;
    size_t pos = 0;
    for (uint32_t sample : samples) {
        // At most 7 bits are left over from the previous sample, so with up to 32 new ones the
        // accumulator needs no more than 39 of its 64 bits.
        acc = (acc << bits) | (sample & mask);
        held += bits;
        while (held >= 8) {
            held -= 8;
            out[pos++] = uint8_t(acc >> held);
        }
        // Drops the bits already written and keeps the remainder for the next sample.
        acc &= (uint64_t(1) << held) - 1;
    }
    // The remaining bits go to the top of a last byte. A single 10-bit sample 0x3FF gives FF, then
    // its last two bits as C0.
    if (held > 0)
        out[pos] = uint8_t(acc << (8 - held));
    return out;
}

uint32_t DefaultRecordSize(uint16_t version)
{
    // Used only when the settings name no record size; the constructor then adds room for a
    // trajectory block if there is one.
    return version >= KsfVersion::WhiteBalance ? kRecordSizeToWhiteBalance : kRecordSizeToExtMdSize;
}

// The steps build on each other: the picture size and sample layout must be known before the
// renderer and the frame size, and the record size before the trajectory check. Settings that
// cannot be encoded consistently are refused here by an exception, so the encoders need not repeat
// those checks.
KsfGenerator::KsfGenerator(Settings settingsIn) : settings(std::move(settingsIn))
{
    const Settings& s = settings;
    const int32_t binnedWidth = BinnedSpan(s.region.x1, s.region.x2, s.region.xBin);
    const int32_t binnedHeight = BinnedSpan(s.region.y1, s.region.y2, s.region.yBin);
    // A reversed region becomes an empty picture here. The signed spans are kept because the older
    // versions below refuse negative ones.
    width = uint32_t(std::max(binnedWidth, 0));
    height = uint32_t(std::max(binnedHeight, 0));

    // The pixels follow what a reader of this version takes from the header:
    // older files are plain 16-bit samples whatever the later fields hold.
    const uint8_t format = s.version >= KsfVersion::ImageFormat ? s.imageFormat : imageformat::Mono16;
    FormatLayout(format, samplesPerPixel, bytesPerSample);
    const uint8_t compression = s.version >= KsfVersion::Compression ? s.imageCompression : kCompressionNone;
    // The compression value doubles as the number of bits per packed sample. 0 in packBits means
    // unpacked, and values above 32, which PackSamples would refuse, are treated the same way.
    packBits = compression <= 32 ? compression : 0;

    if (s.pattern != Pattern::Ramp) {
        const char* name = PatternName(s.pattern);
        if (samplesPerPixel != 1)
            throw Exception(std::string("The ") + name + " pattern needs one sample per pixel; image format " +
                            std::to_string(format) + " has " + std::to_string(samplesPerPixel));
        const uint32_t sampleBits = packBits ? packBits : 8 * bytesPerSample;
        // The pattern's largest value must fit both the declared depth and the stored sample, or
        // storing would cut off its high bits. Depth 16 packed to 12 bits gives 12, so the peak is
        // 4095.
        const uint32_t bits = std::min<uint32_t>(s.bitDepth, sampleBits);
        if (bits == 0)
            throw Exception(std::string("The ") + name + " pattern needs a bit depth of 1 or more");
        // Stays null for the ramp; DefaultFrameData chooses its path by that. Copies of the
        // generator share this one const renderer.
        renderer = std::make_shared<const PatternRenderer>(s.pattern, width, height, BitMask(bits));
    }

    if (s.version < KsfVersion::FrameLayout) {
        // These versions store no size: every frame is the whole binned
        // region in 16-bit samples.
        if (binnedWidth < 0 || binnedHeight < 0)
            throw Exception("The region gives a negative frame size");
        dataSize = uint64_t(width) * height * 2;
    } else if (s.frameDataSize != 0) {
        // An explicit size wins over the computed one. If it is smaller, the default pixels are
        // cut short; if larger, EncodeFrameData fills the rest with zeros.
        dataSize = s.frameDataSize;
    } else {
        const uint64_t samples = uint64_t(width) * height * samplesPerPixel;
        // For 5 x 3 pixels with one sample each, 12-bit packing gives (180 + 7) / 8 = 23 bytes,
        // and unpacked 16-bit samples give 30.
        dataSize = packBits ? PackedSize(samples, packBits) : samples * bytesPerSample;
        // The header holds the size in 32 bits, and Header() narrows to that without checking
        // again.
        if (dataSize > std::numeric_limits<uint32_t>::max())
            throw Exception("Frame data of " + std::to_string(dataSize) + " bytes does not fit the header");
    }

    uint64_t record = s.frameHeaderSize;
    if (record == 0) {
        record = DefaultRecordSize(s.version);
        if (s.trajectories)
            record += TrajectoryBlockSize(s.maxTrajectories, s.maxTrajectoryPoints);
    }
    if (record > std::numeric_limits<uint32_t>::max())
        throw Exception("Frame header record of " + std::to_string(record) + " bytes is too large");
    recordSize = uint32_t(record);
    // An explicit record size may be too small. The block is placed by counting back from the
    // record's end, so it must not be longer than the record.
    if (s.trajectories && TrajectoryBlockSize(s.maxTrajectories, s.maxTrajectoryPoints) > recordSize)
        throw Exception("The trajectory block does not fit a record of " + std::to_string(recordSize) + " bytes");
    // TruncatedLength looks up the start of this frame, so it must be one that is emitted.
    if (s.damage.truncateFrame && *s.damage.truncateFrame >= s.frameCount)
        throw Exception("Cannot truncate inside frame " + std::to_string(*s.damage.truncateFrame) + " of " +
                        std::to_string(s.frameCount));
}

// The damage settings override only what is declared here. Emit still writes the real number of
// frames at their real sizes, which is how a file comes to contradict its header.
KsfHeader KsfGenerator::Header() const
{
    const Settings& s = settings;
    KsfHeader h{};
    std::memcpy(h.signature, kKsfSignature, sizeof(h.signature));
    // Four bytes are copied, the three letters and the terminating zero; the rest of the signature
    // stays as it was.
    if (s.damage.badSignature)
        std::memcpy(h.signature, "KSX", 4);
    h.version = s.version;
    h.bitDepth = s.bitDepth;
    h.frameCount = s.damage.declaredFrameCount.value_or(s.frameCount);
    h.region = s.region;
    h.frameHeaderSize = s.damage.declaredFrameHeaderSize.value_or(recordSize);
    h.exposureResolution = s.exposureResolution;
    h.colorMask = s.colorMask;
    h.flags = s.flags;
    // Versions before FrameLayout do not use this field for their size, so it carries the setting
    // unchanged instead of the computed size.
    const uint32_t storedDataSize = s.version >= KsfVersion::FrameLayout ? uint32_t(dataSize) : s.frameDataSize;
    h.frameDataSize = s.damage.declaredFrameDataSize.value_or(storedDataSize);
    h.imageFormat = s.imageFormat;
    h.alignment = s.alignment;
    h.imageCompression = s.imageCompression;
    return h;
}

// The length a block takes in the file, padding included. The result is never below the length, so
// Emit can subtract the two without wrapping.
uint64_t KsfGenerator::Padded(uint64_t length) const
{
    const Settings& s = settings;
    // Must be 64 bits wide: the complement of a 32-bit mask would be widened with zeros and would
    // clear the upper half of the length.
    const uint64_t a = s.alignment;
    if (s.version < KsfVersion::Alignment || !(s.flags & kFlagAlignment) || a <= 1)
        return length;
    // With alignment 512, 1000 becomes 1024 and 1024 stays. The other rule below can differ from a
    // true multiple: with alignment 12, a length of 20 gives 31 with the bits of 11 cleared, which
    // is 20 again, not 24.
    if ((a & (a - 1)) == 0)
        return (length + a - 1) / a * a; // the next multiple; a full block stays as it is
    // Not a power of two, which the format does not intend: recordings round
    // by adding alignment - 1 and clearing the bits of alignment - 1, and a
    // reader must find the blocks where they did.
    return (length + a - 1) & ~(a - 1);
}

TrajectoryBlock KsfGenerator::DefaultTrajectories(uint32_t frameIndex) const
{
    const Settings& s = settings;
    TrajectoryBlock block;
    block.maxTrajectories = s.maxTrajectories;
    block.maxTrajectoryPoints = s.maxTrajectoryPoints;
    // The block keeps its full declared capacity even if fewer trajectories are filled in.
    const uint32_t count = std::min(s.trajectoryCount, s.maxTrajectories);
    // The coordinates are taken modulo the picture size, so an empty picture counts as 1 to avoid
    // dividing by zero.
    const uint32_t w = std::max<uint32_t>(width, 1);
    const uint32_t h = std::max<uint32_t>(height, 1);
    for (uint32_t t = 0; t < count; ++t) {
        Trajectory trajectory;
        // Deals the trajectories out to the ROIs in turn; the minimum of 1 avoids a division by
        // zero when there are none.
        trajectory.roiNr = uint16_t(t % std::max<uint32_t>(s.roiCount, 1));
        trajectory.particleId = 100 + t;
        // A particle has one position per frame so far, so frame 0 has a single point. The limit
        // also keeps p at or below frameIndex, so the age cannot wrap.
        trajectory.lifetime = frameIndex + 1;
        // Point 0 is the particle now, later points where it was before.
        const uint32_t points = std::min(frameIndex + 1, s.maxTrajectoryPoints);
        for (uint32_t p = 0; p < points; ++p) {
            // The position depends on the age alone, so the history agrees between frames: point 1
            // of frame 2 has age 1, as does point 0 of frame 1. For trajectory 0 that is (8, 7) in
            // a picture large enough not to wrap.
            const uint32_t age = frameIndex - p;
            trajectory.points.push_back(
                {1, uint16_t((5 + t * 11 + age * 3) % w), uint16_t((5 + t * 7 + age * 2) % h)});
        }
        block.trajectories.push_back(std::move(trajectory));
    }
    return block;
}

namespace {

// Writes by shifting, so the result does not depend on the host's byte order. Bits above the width
// of T are dropped: 0x12345 as 16 bits becomes 45 23. The target needs count * sizeof(T) bytes.
template <typename T>
void StoreLittleEndian(const uint32_t* samples, uint32_t count, uint8_t* out)
{
    for (uint32_t x = 0; x < count; ++x) {
        const T value = T(samples[x]);
        for (size_t b = 0; b < sizeof(T); ++b)
            out[x * sizeof(T) + b] = uint8_t(value >> (8 * b));
    }
}

} // namespace

// The constructor admits a pattern only with one sample per pixel, so a row is exactly width
// samples. The result may be shorter than dataSize but never longer.
std::vector<uint8_t> KsfGenerator::PatternFrameData(uint32_t frameIndex) const
{
    if (packBits) {
        std::vector<uint32_t> samples(size_t(width) * height);
        renderer->Render(frameIndex, [&](uint32_t y, const uint32_t* row) {
            std::copy(row, row + width, samples.begin() + ptrdiff_t(uint64_t(y) * width));
        });
        auto packed = PackSamples(samples, packBits);
        // The minimum means this can only shorten the data; zero filling is left to
        // EncodeFrameData.
        packed.resize(std::min<uint64_t>(packed.size(), dataSize));
        return packed;
    }
    const uint64_t rowBytes = uint64_t(width) * bytesPerSample;
    std::vector<uint8_t> out(size_t(std::min(rowBytes * height, dataSize)));
    std::vector<uint8_t> lastRow; // a row the frame data size cuts short
    renderer->Render(frameIndex, [&](uint32_t y, const uint32_t* row) {
        // With 8-byte rows and 20 bytes of data, rows 0 and 1 fit, row 2 starts at 16 and keeps 4
        // bytes, and row 3 at 24 is skipped.
        const uint64_t start = y * rowBytes;
        if (start >= out.size())
            return;
        const bool whole = start + rowBytes <= out.size();
        if (!whole)
            lastRow.resize(size_t(rowBytes));
        // A row that does not fit is stored in full in a separate buffer and only its leading part
        // copied, since the store function always writes whole rows.
        uint8_t* target = whole ? out.data() + start : lastRow.data();
        switch (bytesPerSample) {
        case 1: StoreLittleEndian<uint8_t>(row, width, target); break;
        case 2: StoreLittleEndian<uint16_t>(row, width, target); break;
        default: StoreLittleEndian<uint32_t>(row, width, target); break;
        }
        if (!whole)
            std::copy(lastRow.begin(), lastRow.begin() + ptrdiff_t(out.size() - start), out.begin() + ptrdiff_t(start));
    });
    return out;
}

std::vector<uint8_t> KsfGenerator::DefaultFrameData(uint32_t frameIndex) const
{
    if (renderer)
        return PatternFrameData(frameIndex);
    // Ramp values are masked to the bit depth first. If the packed width is smaller, PackSamples
    // masks them again and the high bits are lost.
    const uint32_t bitDepth = settings.bitDepth;
    if (packBits) {
        std::vector<uint32_t> samples;
        samples.reserve(size_t(width) * height * samplesPerPixel);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t c = 0; c < samplesPerPixel; ++c)
                    samples.push_back(PixelValue(frameIndex, x, y, bitDepth, c));
        auto packed = PackSamples(samples, packBits);
        packed.resize(std::min<uint64_t>(packed.size(), dataSize));
        return packed;
    }
    const uint64_t pixelBytes = uint64_t(width) * height * samplesPerPixel * bytesPerSample;
    std::vector<uint8_t> out(size_t(std::min(pixelBytes, dataSize)));
    uint8_t* p = out.data();
    uint8_t* const end = p + out.size();
    // The loops test for the end down to single bytes, because an explicit frame size may stop in
    // the middle of a row, a pixel or even a sample.
    for (uint32_t y = 0; y < height && p < end; ++y)
        for (uint32_t x = 0; x < width && p < end; ++x)
            for (uint32_t c = 0; c < samplesPerPixel && p < end; ++c) {
                const uint32_t value = PixelValue(frameIndex, x, y, bitDepth, c);
                // Little-endian, truncated to the sample width.
                for (uint32_t b = 0; b < bytesPerSample && p < end; ++b)
                    *p++ = uint8_t(value >> (8 * b));
            }
    return out;
}

FrameSpec KsfGenerator::DefaultFrame(uint32_t frameIndex) const
{
    const Settings& s = settings;
    FrameSpec frame;
    frame.frameNr = s.firstFrameNr + frameIndex;
    frame.readoutTime = s.readoutTime;
    frame.expTime = s.expTime + frameIndex;
    // The index is widened before the multiplication so that long recordings do not wrap at 32
    // bits.
    frame.bofTime = s.timeBase + uint64_t(frameIndex) * s.framePeriod;
    frame.eofTime = frame.bofTime + s.readoutTime;
    frame.roiCount = s.roiCount;
    frame.colorWbScaleRed = s.colorWbScaleRed;
    frame.colorWbScaleGreen = s.colorWbScaleGreen;
    frame.colorWbScaleBlue = s.colorWbScaleBlue;
    if (s.trajectories)
        frame.trajectories = DefaultTrajectories(frameIndex);
    frame.extMetadata.resize(s.extMdSize);
    for (uint32_t i = 0; i < s.extMdSize; ++i)
        frame.extMetadata[i] = ExtMetadataByte(frameIndex, i);
    frame.frameData = DefaultFrameData(frameIndex);
    return frame;
}

// The hook receives the finished default frame and may change any of it, so the encoders check
// sizes again. It runs anew for each Build or WriteFile; a hook that keeps state can make two
// outputs differ.
FrameSpec KsfGenerator::Frame(uint32_t frameIndex) const
{
    FrameSpec frame = DefaultFrame(frameIndex);
    if (settings.customizeFrame)
        settings.customizeFrame(frameIndex, frame);
    return frame;
}

std::vector<uint8_t> KsfGenerator::EncodeHeader() const
{
    std::vector<uint8_t> out;
    // The struct's bytes are the file's bytes, so a change to the layout of KsfHeader changes the
    // format written.
    Append(out, Header());
    return out;
}

// Lays out one record of exactly recordSize bytes: the fixed fields at the front, the trajectory
// block at the very end, and zeros between.
std::vector<uint8_t> KsfGenerator::EncodeFrameRecord(const FrameSpec& frame) const
{
    if (frame.extMetadata.size() > std::numeric_limits<uint32_t>::max())
        throw Exception("Extended metadata of " + std::to_string(frame.extMetadata.size()) + " bytes is too large");

    KsfFrameHeader fields{};
    fields.frameNr = frame.frameNr;
    fields.readoutTime = frame.readoutTime;
    fields.expTime = frame.expTime;
    // The 64-bit times are stored as two halves: 0x100000002 becomes low 2 and high 1.
    fields.bofTimeLow = uint32_t(frame.bofTime);
    fields.bofTimeHigh = uint32_t(frame.bofTime >> 32);
    fields.eofTimeLow = uint32_t(frame.eofTime);
    fields.eofTimeHigh = uint32_t(frame.eofTime >> 32);
    fields.roiCount = frame.roiCount;
    fields.frameFlags = frame.frameFlags;
    // A frame may announce a size other than its real one; Emit writes the real bytes either way.
    fields.extMdSize = frame.declaredExtMdSize.value_or(uint32_t(frame.extMetadata.size()));
    fields.colorWbScaleRed = frame.colorWbScaleRed;
    fields.colorWbScaleGreen = frame.colorWbScaleGreen;
    fields.colorWbScaleBlue = frame.colorWbScaleBlue;

    // In a shorter record the size field would be cut off, and a reader could not know that the
    // metadata block follows.
    if (!frame.extMetadata.empty() && recordSize < kRecordSizeToExtMdSize)
        throw Exception("A record of " + std::to_string(recordSize) + " bytes cannot announce extended metadata");

    std::vector<uint8_t> block;
    if (frame.trajectories) {
        const TrajectoryBlock& t = *frame.trajectories;
        // The constructor checked only the block the settings describe, and the hook may have put
        // in a larger one. Without this test the offset computed from the record's end would wrap.
        if (t.Size() > recordSize)
            throw Exception("A trajectory block of " + std::to_string(t.Size()) + " bytes does not fit a record of " +
                            std::to_string(recordSize) + " bytes");
        fields.frameFlags |= 0x01; // the record ends with a trajectory block
        fields.trajectoryBlockSize = uint32_t(t.Size());
        block.assign(size_t(t.Size()), 0);
        // The count may be overridden for a frame. Otherwise it is the number of trajectories
        // held, even where more are held than the block has room for.
        KsfTrajectoryBlockHeader head{t.maxTrajectories, t.maxTrajectoryPoints,
                                      t.trajectoryCount.value_or(uint32_t(t.trajectories.size()))};
        std::memcpy(block.data(), &head, sizeof(head));
        // Entries are spaced by the declared maximum of points, not by those present, so unused
        // slots stay zero and entry i is found without reading the ones before it.
        const uint64_t stride = TrajectoryEntrySize(t.maxTrajectoryPoints);
        const size_t entries = std::min<size_t>(t.trajectories.size(), t.maxTrajectories);
        for (size_t i = 0; i < entries; ++i) {
            const Trajectory& tr = t.trajectories[i];
            uint8_t* entry = block.data() + sizeof(head) + i * stride;
            KsfTrajectoryEntryHeader eh{tr.roiNr, tr.particleId, tr.lifetime,
                                        tr.pointCount.value_or(uint32_t(tr.points.size()))};
            std::memcpy(entry, &eh, sizeof(eh));
            // Points beyond the declared maximum are left out, as they would run into the next
            // entry.
            const size_t points = std::min<size_t>(tr.points.size(), t.maxTrajectoryPoints);
            for (size_t p = 0; p < points; ++p) {
                KsfTrajectoryPoint point{tr.points[p].valid, tr.points[p].x, tr.points[p].y};
                std::memcpy(entry + sizeof(eh) + p * sizeof(point), &point, sizeof(point));
            }
        }
    }

    std::vector<uint8_t> record(recordSize, 0);
    // A record shorter than the fixed fields takes only their beginning; a longer one keeps zeros
    // after them.
    std::memcpy(record.data(), &fields, std::min<size_t>(recordSize, sizeof(fields)));
    // The block ends the record; with a short record it covers fields.
    if (!block.empty())
        std::memcpy(record.data() + recordSize - block.size(), block.data(), block.size());
    return record;
}

std::vector<uint8_t> KsfGenerator::EncodeFrameData(const FrameSpec& frame) const
{
    // The frame size is constant across the file, so longer data is refused and shorter data is
    // filled up with zeros.
    if (frame.frameData.size() > dataSize)
        throw Exception("Frame data of " + std::to_string(frame.frameData.size()) + " bytes exceeds the frame size of " +
                        std::to_string(dataSize) + " bytes");
    std::vector<uint8_t> data(size_t(dataSize), 0);
    std::copy(frame.frameData.begin(), frame.frameData.end(), data.begin());
    return data;
}

void KsfGenerator::Emit(const Writer& write, std::vector<uint64_t>& frameOffsets) const
{
    uint64_t position = 0;
    const auto put = [&](const std::vector<uint8_t>& block) {
        write(block.data(), block.size());
        position += block.size();
        // Each block is padded separately: with alignment 512, a 100-byte record is followed by
        // 412 padding bytes. The position counts both, so it remains the true file offset.
        const uint64_t gap = Padded(block.size()) - block.size();
        if (gap > 0) {
            const std::vector<uint8_t> padding(size_t(gap), settings.paddingByte);
            write(padding.data(), padding.size());
            position += gap;
        }
    };

    frameOffsets.clear();
    put(EncodeHeader());
    for (uint32_t i = 0; i < settings.frameCount; ++i) {
        const FrameSpec frame = Frame(i);
        // Must be taken before the record is put: it is the frame's start, after the padding of
        // the block before it.
        frameOffsets.push_back(position);
        put(EncodeFrameRecord(frame));
        if (!frame.extMetadata.empty())
            put(frame.extMetadata);
        put(EncodeFrameData(frame));
    }
}

uint64_t KsfGenerator::TruncatedLength(const std::vector<uint64_t>& frameOffsets, uint64_t length) const
{
    if (!settings.damage.truncateFrame)
        return length;
    // If frame 2 starts at 4096 and the offset is 10, 4106 bytes remain: two whole frames and the
    // first 10 bytes of the third. The minimum keeps a large offset from lengthening the output.
    return std::min(length, frameOffsets.at(*settings.damage.truncateFrame) + settings.damage.truncateOffset);
}

std::vector<uint8_t> KsfGenerator::Build(std::vector<uint64_t>* frameOffsets) const
{
    std::vector<uint8_t> out;
    std::vector<uint64_t> offsets;
    Emit([&](const uint8_t* bytes, size_t count) { out.insert(out.end(), bytes, bytes + count); }, offsets);
    // Cut only after all frames are emitted, so the offsets also list frames that lie beyond the
    // cut.
    out.resize(size_t(TruncatedLength(offsets, out.size())));
    if (frameOffsets)
        *frameOffsets = std::move(offsets);
    return out;
}

void KsfGenerator::WriteFile(const std::string& path, std::vector<uint64_t>* frameOffsets) const
{
    std::vector<char> buffer(1 << 20); // outlives the stream that uses it
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw Exception("Cannot create file '" + path + "'");
    // The buffer has to be set before the first write to the stream.
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());

    std::vector<uint64_t> offsets;
    uint64_t length = 0;
    bool failed = false;
    try {
        Emit(
            [&](const uint8_t* bytes, size_t count) {
                // After a failed write nothing more is written, but the emission runs on and the
                // failure is reported after closing.
                if (!failed && std::fwrite(bytes, 1, count, file) != count)
                    failed = true;
                length += count;
            },
            offsets);
    } catch (...) {
        // Emit can throw, for instance from the caller's hook or an encoder's size check. The
        // partial file is closed and removed before the exception goes on.
        std::fclose(file);
        std::remove(path.c_str());
        throw;
    }
    // The close comes first in the condition so that it also runs after a failed write. Its own
    // result counts too, because buffered bytes may reach the disk only then.
    if (std::fclose(file) != 0 || failed) {
        std::remove(path.c_str());
        throw Exception("Cannot write file '" + path + "'");
    }

    const uint64_t cut = TruncatedLength(offsets, length);
    if (cut < length) {
        std::error_code error;
        std::filesystem::resize_file(path, cut, error);
        if (error)
            throw Exception("Cannot truncate file '" + path + "': " + error.message());
    }
    // Handed over only on success; if anything above throws, the caller's list is unchanged.
    if (frameOffsets)
        *frameOffsets = std::move(offsets);
}

} // namespace ksfgen
