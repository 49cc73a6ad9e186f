#pragma once

// The project's generator of KSF recordings: sample files for users and
// fixtures for tests and benchmarks. It writes every version and feature the
// reader accepts, and deliberately damaged files on request.
//
// Pixel values are a public function of frame, column and row, so a reader
// of the output can check every sample; Settings::pattern swaps them for
// camera-like pictures (PixelPattern.h) when what matters is how the frames
// compress. Callers that need other frame contents (for example frames
// carrying the driver's embedded metadata) replace the per-frame blocks
// through Settings::customizeFrame.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/KsfFormat.h"
#include "ksfgen/PixelPattern.h"

namespace ksfgen {

// The format's records, by the names the generator's interface uses.
using vela::KsfHeader;
using vela::Region;

// Everything the generator computes about the layout (versions, flags, block
// sizes, padding) it computes here from the format's own rules, without the
// reader's helpers: tests compare the reader with files written by this
// generator, and a slip shared by both sides would pass them all.

// Format versions from which fields count.
struct KsfVersion {
    static constexpr uint16_t FrameTimes = 2;   // 32-bit begin/end-of-frame time stamps
    static constexpr uint16_t FrameLayout = 3;  // roiCount, colorMask, flags, frameDataSize, embedded metadata
    static constexpr uint16_t Time64 = 4;       // high halves of the time stamps
    static constexpr uint16_t Trajectories = 5; // frameFlags, trajectory blocks
    static constexpr uint16_t ImageFormat = 6;
    static constexpr uint16_t WhiteBalance = 7;
    static constexpr uint16_t Alignment = 8;
    static constexpr uint16_t Compression = 9;
    static constexpr uint16_t Latest = 9;
};

// File header flag bits.
constexpr uint8_t kFlagMetadata = 0x01;  // frame data in the driver's embedded-metadata layout
constexpr uint8_t kFlagAlignment = 0x04; // blocks padded to `alignment` (version 8 and above)

// Record sizes: a record up to extMdSize (bytes 38..41), and one that also
// holds the three white-balance scales (bytes 42..53).
constexpr uint32_t kRecordSizeToExtMdSize = 42;
constexpr uint32_t kRecordSizeToWhiteBalance = 54;

// Trajectory block: a 12-byte head (capacity, point capacity, count), then
// entries of a 14-byte head (roiNr, particleId, lifetime, pointCount) and
// 5 bytes per point (valid, x, y). 64-bit: capacities may be large.
uint64_t TrajectoryEntrySize(uint32_t maxTrajectoryPoints);
uint64_t TrajectoryBlockSize(uint32_t maxTrajectories, uint32_t maxTrajectoryPoints);

// Image format values as the header stores them.
namespace imageformat {
constexpr uint8_t Mono16 = 0;
constexpr uint8_t Bayer16 = 1;
constexpr uint8_t Mono8 = 2;
constexpr uint8_t Bayer8 = 3;
constexpr uint8_t Rgb24 = 6;
constexpr uint8_t Rgb48 = 7;
constexpr uint8_t Mono32 = 9;
constexpr uint8_t Bayer32 = 10;
constexpr uint8_t Rgb96 = 11;
} // namespace imageformat

// Image compression values: 0 stores samples at full width, N packs N-bit
// samples back to back.
constexpr uint8_t kCompressionNone = 0;
constexpr uint8_t kCompressionBitpack12 = 12;

// The value of sample `channel` of pixel (x, y) in stored frame `frameIndex`
// (0-based position in the file), masked to `bitDepth` bits (32 and above
// keep all bits, 0 gives 0). x and y count binned pixels of the frame.
uint32_t PixelValue(uint32_t frameIndex, uint32_t x, uint32_t y, uint32_t bitDepth, uint32_t channel = 0);

// Byte `offset` of the default extended-metadata block of a frame.
uint8_t ExtMetadataByte(uint32_t frameIndex, uint32_t offset);

// Samples per pixel and bytes per sample of an image format. Formats the
// converter cannot hold (4, 5, 8, above 11) are written as one 16-bit sample
// per pixel; the result is false for them.
bool FormatLayout(uint32_t imageFormat, uint32_t& samplesPerPixel, uint32_t& bytesPerSample);

// Bytes that `sampleCount` samples of `bits` bits occupy when packed.
uint64_t PackedSize(uint64_t sampleCount, uint32_t bits);

// Packs samples of `bits` bits (1 to 32) back to back, most significant bit
// first; the last byte is filled with zero bits. For 12 bits this is three
// bytes per pair: b0 = s0 >> 4, b1 = (s0 & 0xF) << 4 | s1 >> 8, b2 = s1 & 0xFF,
// and an odd last sample takes two bytes.
std::vector<uint8_t> PackSamples(const std::vector<uint32_t>& samples, uint32_t bits);

struct TrajectoryPoint {
    uint8_t valid = 1;
    uint16_t x = 0;
    uint16_t y = 0;
};

struct Trajectory {
    uint16_t roiNr = 0;
    uint32_t particleId = 0;
    uint32_t lifetime = 0;
    // Written as the entry's pointCount; unset: points.size(). Points beyond
    // the block's capacity are dropped, missing ones are zero.
    std::optional<uint32_t> pointCount;
    std::vector<TrajectoryPoint> points;
};

struct TrajectoryBlock {
    uint32_t maxTrajectories = 0;
    uint32_t maxTrajectoryPoints = 0;
    // Written as trajectoryCount; unset: trajectories.size(). Entries beyond
    // the capacity are dropped.
    std::optional<uint32_t> trajectoryCount;
    std::vector<Trajectory> trajectories;

    uint64_t Size() const { return TrajectoryBlockSize(maxTrajectories, maxTrajectoryPoints); }
};

// Everything one stored frame holds.
struct FrameSpec {
    uint32_t frameNr = 0;
    uint32_t readoutTime = 0;
    uint32_t expTime = 0;
    uint64_t bofTime = 0;
    uint64_t eofTime = 0;
    uint16_t roiCount = 0;
    float colorWbScaleRed = 1.0f;
    float colorWbScaleGreen = 1.0f;
    float colorWbScaleBlue = 1.0f;
    uint8_t frameFlags = 0; // the trajectory bit is added when `trajectories` is set
    std::optional<TrajectoryBlock> trajectories;

    std::vector<uint8_t> extMetadata; // empty: no block
    // Written as the record's extMdSize; unset: extMetadata.size(). Only the
    // real block is written, so a larger value makes a damaged file.
    std::optional<uint32_t> declaredExtMdSize;

    // The frame data; shorter data is padded with zeros to the file's frame
    // data size, longer data is an error.
    std::vector<uint8_t> frameData;
};

// Deliberate damage, for tests of the reader's defences.
struct Damage {
    bool badSignature = false;
    // Header fields written instead of the real values; the blocks written
    // keep their real sizes.
    std::optional<uint32_t> declaredFrameCount;
    std::optional<uint32_t> declaredFrameHeaderSize;
    std::optional<uint32_t> declaredFrameDataSize;
    // Cut the file `truncateOffset` bytes after the start of stored frame
    // `truncateFrame` (its record's first byte).
    std::optional<uint32_t> truncateFrame;
    uint64_t truncateOffset = 0;
};

struct Settings {
    // File header
    uint16_t version = KsfVersion::Latest;
    uint16_t bitDepth = 16;
    uint32_t frameCount = 3; // frames written (and declared unless damaged)
    Region region{0, 63, 1, 0, 47, 1};
    uint32_t exposureResolution = 1;
    uint8_t colorMask = 0;
    uint8_t flags = 0; // kFlagAlignment turns padding on (version 8 and above, alignment > 1)
    uint16_t alignment = 0;
    uint8_t imageFormat = imageformat::Mono16;
    uint8_t imageCompression = kCompressionNone;
    // 0: DefaultRecordSize(version) plus the trajectory block.
    uint32_t frameHeaderSize = 0;
    // 0: the size of the pixels (version 3 and above). Below version 3 the
    // size always follows from the region and this only fills bytes 34..37.
    uint32_t frameDataSize = 0;
    uint8_t paddingByte = 0; // fills the gaps that alignment leaves
    // The pictures in the frames. Natural and Particles need one sample per
    // pixel (mono or Bayer formats) and span 0 to the largest value of
    // bitDepth bits that the sample holds.
    Pattern pattern = Pattern::Ramp;

    // Per-frame defaults; frame i gets frameNr firstFrameNr + i, bofTime
    // timeBase + i * framePeriod, eofTime bofTime + readoutTime and expTime
    // expTime + i.
    uint32_t firstFrameNr = 1;
    uint32_t expTime = 1000;
    uint32_t readoutTime = 5000;
    uint64_t timeBase = 0xFFFFF000u; // the 32-bit halves roll over within a few frames
    uint32_t framePeriod = 2000;
    float colorWbScaleRed = 1.0f;
    float colorWbScaleGreen = 1.0f;
    float colorWbScaleBlue = 1.0f;
    uint16_t roiCount = 1;
    uint32_t extMdSize = 0; // bytes of default extended metadata in every frame

    // Trajectory blocks (meaningful from version 5).
    bool trajectories = false;
    uint32_t maxTrajectories = 4;
    uint32_t maxTrajectoryPoints = 8;
    uint32_t trajectoryCount = 3;

    // Called for every frame after the defaults are filled; may change
    // anything in the frame.
    std::function<void(uint32_t frameIndex, FrameSpec& frame)> customizeFrame;

    Damage damage;
};

// Record size for a version without trajectories: up to extMdSize before
// version 7, with the white-balance scales from 7.
uint32_t DefaultRecordSize(uint16_t version);

class KsfGenerator {
public:
    // Throws vela::Exception when the settings cannot make a file.
    explicit KsfGenerator(Settings settings);

    const Settings& GetSettings() const { return settings; }

    // The header as written, damage included.
    KsfHeader Header() const;
    // Sizes of the blocks actually written.
    uint32_t FrameHeaderSize() const { return recordSize; }
    uint64_t FrameDataSize() const { return dataSize; }
    // Binned frame size and the layout the default pixels are written in.
    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }

    FrameSpec DefaultFrame(uint32_t frameIndex) const;
    // DefaultFrame with customizeFrame applied: what the file holds.
    FrameSpec Frame(uint32_t frameIndex) const;
    std::vector<uint8_t> DefaultFrameData(uint32_t frameIndex) const;
    TrajectoryBlock DefaultTrajectories(uint32_t frameIndex) const;

    // Single records, unpadded, for tests that need them without a file.
    std::vector<uint8_t> EncodeHeader() const;
    std::vector<uint8_t> EncodeFrameRecord(const FrameSpec& frame) const;
    std::vector<uint8_t> EncodeFrameData(const FrameSpec& frame) const;

    // The whole file in memory. `frameOffsets`, when given, receives the
    // offset of each stored frame's record.
    std::vector<uint8_t> Build(std::vector<uint64_t>* frameOffsets = nullptr) const;
    // The whole file on disk, written frame by frame; throws vela::Exception
    // when the file cannot be written.
    void WriteFile(const std::string& path, std::vector<uint64_t>* frameOffsets = nullptr) const;

private:
    using Writer = std::function<void(const uint8_t* bytes, size_t count)>;
    void Emit(const Writer& write, std::vector<uint64_t>& frameOffsets) const;
    uint64_t TruncatedLength(const std::vector<uint64_t>& frameOffsets, uint64_t length) const;
    uint64_t Padded(uint64_t length) const;
    std::vector<uint8_t> PatternFrameData(uint32_t frameIndex) const;

    Settings settings;
    uint32_t recordSize = 0;
    uint64_t dataSize = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t samplesPerPixel = 1;
    uint32_t bytesPerSample = 2;
    uint32_t packBits = 0; // 0: uncompressed
    std::shared_ptr<const PatternRenderer> renderer; // null for the ramp
};

} // namespace ksfgen
