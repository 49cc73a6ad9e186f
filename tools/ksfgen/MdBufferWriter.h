#pragma once

#include "orvix_driver.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ksfgen {

// Builds one embedded-metadata buffer in the camera driver's frame layout:
// frame header, the frame's extended metadata, then each ROI's header,
// extended metadata and pixel data. It knows nothing of KSF files; the KSF
// generator stores the buffer as a frame's data, padded to the file's fixed
// frame size.
//
// Generated pixel data is a function of (ROI index, x, y, sample) only, so a
// test can recompute every value with GeneratedSample and see exactly which
// pixel went wrong.
class MdBufferWriter {
public:
    // One extended-metadata item of the driver's tag table (tag 1 "Particle
    // M0" or tag 2 "Particle M2"), written as the tag byte and the 32-bit
    // little-endian value.
    struct ExtItem {
        uint8_t tag = OX_MD_EXT_TAG_PARTICLE_M0;
        uint32_t value = 0;
    };

    struct Roi {
        uint16_t roiNr = 0;
        uint32_t timeBor = 0;
        uint32_t timeEor = 0;
        OxRegion region{0, 0, 1, 0, 0, 1}; // sensor coordinates, inclusive
        bool hidden = false;               // ROI flags bit 0
        bool headerOnly = false;           // ROI flags bit 1: no pixel data follows
        std::vector<ExtItem> extMd;
        // Pixel data written exactly as given: already in the frame's format
        // and packing, and of any length, so that tests can also build
        // buffers whose data does not fit the region. When absent the data is
        // generated (and the region must then be well formed).
        std::optional<std::vector<uint8_t>> pixels;
    };

    struct Description {
        uint8_t version = 3; // driver header version, 1 to 3
        uint32_t frameNr = 0;
        // Versions 1 and 2: counts in units of the matching resolution.
        uint32_t timeBof = 0;
        uint32_t timeEof = 0;
        uint32_t timeResNs = 0;
        uint32_t expTime = 0;
        uint32_t expTimeResNs = 0;
        uint32_t roiTimeResNs = 0;
        // Version 3: picoseconds.
        uint64_t timeBofPs = 0;
        uint64_t timeEofPs = 0;
        uint64_t expTimePs = 0;
        uint8_t bitDepth = 16; // also caps the generated sample values
        uint8_t colorMask = 0;
        bool roiTimeStamps = false; // frame flags bit 0
        // Written from version 2 on; version 1 frames are Mono16 without
        // packing, whatever these say.
        uint8_t imageFormat = 0;
        uint8_t imageCompression = 0; // 0 none, else N bits per sample packed
        std::vector<ExtItem> extMd;
        std::vector<Roi> rois;
        // When not 0, the buffer is padded with zeros to this many bytes (a
        // KSF frame's fixed frameDataSize); a layout that needs more fails.
        uint64_t padToSize = 0;
    };

    // Where Build put each block, as offsets into the buffer.
    struct RoiLayout {
        uint64_t headerOffset = 0;
        uint64_t extMdOffset = 0;
        uint64_t dataOffset = 0;
        uint64_t dataSize = 0;
    };
    struct Layout {
        uint64_t extMdOffset = 0;
        std::vector<RoiLayout> rois;
        uint64_t usedSize = 0; // bytes before the padding
    };

    // The buffer for `description`; throws vela::Exception, naming the value,
    // for what cannot be written (version outside 1 to 3, too many extended
    // items for a 16-bit size, a generated ROI with a malformed region or an
    // unsupported format, a layout larger than padToSize or than 4 GiB).
    static std::vector<uint8_t> Build(const Description& description, Layout* layout = nullptr);

    // Deterministic sample value for pixel (x, y), counted in binned pixels
    // from the ROI's top-left corner, of the ROI at `roiIndex`; `sample` is 0
    // for single-sample formats and 0 to 2 for RGB. The result has at most
    // `bits` significant bits.
    static uint32_t GeneratedSample(uint32_t roiIndex, uint32_t x, uint32_t y, uint32_t sample, uint32_t bits);

    // The number of significant bits generated samples have in a frame of
    // this description: the packing width or the sample width of the image
    // format, capped by bitDepth when that is smaller and not 0.
    static uint32_t SampleBits(const Description& description);

    // Packs samples of `bits` bits (1 to 32) back to back, most significant
    // bit first, the last byte filled with zero bits. For 12 bits this is
    // three bytes per pixel pair, first sample = b0 * 16 + (b1 >> 4), second
    // = (b1 & 0x0F) * 256 + b2, and an odd last sample in two bytes whose
    // low nibble is zero.
    static std::vector<uint8_t> PackSamples(const std::vector<uint32_t>& samples, uint32_t bits);

    // The image format and packing a frame of this description carries.
    static uint8_t EffectiveImageFormat(const Description& description);
    static uint8_t EffectiveCompression(const Description& description);
};

} // namespace ksfgen
