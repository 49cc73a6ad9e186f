/*
 * Turns one metadata description into the contents of successive recording frames.
 * UseEmbeddedMetadata builds one buffer to work out the frame data size, then installs a
 * customizeFrame hook that rebuilds the buffer for each frame. The ramp and trajectory helpers
 * wrap the hook they find, so hooks run in the order they were installed and a later one may
 * replace what an earlier one wrote. ParticleRoiRecording chains these steps over ROIs from
 * RoisAcross.
 */
#include "ksfgen/MetadataFrames.h"

#include "common/Exception.h"

#include <algorithm>
#include <string>

namespace ksfgen {

// Works on a copy of the base description, so frames can be built in any order and repeatedly.
// Item and ROI counts stay as they are, which keeps the buffer size equal across frames.
MdBufferWriter::Description MetadataForFrame(const MdBufferWriter::Description& description, uint32_t frameIndex,
                                             uint32_t frameNr)
{
    MdBufferWriter::Description d = description;
    d.frameNr = frameNr;
    d.padToSize = 0; // the generator pads to the file's frame size
    // Frame 3 is moved by 3000 counts, or by 3,000,000,000 ps in the 64-bit fields; the two agree
    // when timeResNs is 1000.
    const uint32_t step = 1000 * frameIndex;
    d.timeBof += step;
    d.timeEof += step;
    // Widened before multiplying, since from frame 5 on the product exceeds 32 bits.
    d.timeBofPs += uint64_t(step) * 1000000;
    d.timeEofPs += uint64_t(step) * 1000000;
    for (auto& item : d.extMd)
        item.value += frameIndex;
    for (auto& roi : d.rois) {
        roi.timeBor += step;
        roi.timeEor += step;
        for (auto& item : roi.extMd)
            item.value += frameIndex;
    }
    return d;
}

void UseEmbeddedMetadata(Settings& settings, MdBufferWriter::Description description)
{
    if (settings.version < KsfVersion::FrameLayout)
        throw vela::Exception("Embedded metadata needs version 3 or later, not " + std::to_string(settings.version));
    if (description.rois.size() > 0xFFFF)
        throw vela::Exception("Too many ROIs: " + std::to_string(description.rois.size()));

    // Every frame's buffer has the same layout; only values change.
    const uint64_t size = MdBufferWriter::Build(MetadataForFrame(description, 0, 0)).size();
    const uint64_t padded = std::max<uint64_t>(size, description.padToSize);
    // Only ever raises the size, so a larger value set by the caller stays and the generator
    // zero-fills the rest.
    if (settings.frameDataSize < padded)
        settings.frameDataSize = uint32_t(padded);
    settings.flags |= kFlagMetadata;
    settings.roiCount = uint16_t(description.rois.size());

    auto previous = settings.customizeFrame;
    // Captures by value, because the hook runs after this function has returned. The previous hook
    // goes first so that a frameNr it changes also reaches the metadata header.
    settings.customizeFrame = [previous, description](uint32_t frameIndex, FrameSpec& frame) {
        if (previous)
            previous(frameIndex, frame);
        frame.frameData = MdBufferWriter::Build(MetadataForFrame(description, frameIndex, frame.frameNr));
    };
}

namespace {

// Relies on the region being well formed: UseEmbeddedMetadata has already built the same ROIs
// once, and that throws for a zero bin or reversed edges.
std::vector<uint8_t> RampPixels(const MdBufferWriter::Description& d, const OxRegion& r, uint32_t frameIndex)
{
    uint32_t samplesPerPixel = 0, bytesPerSample = 0;
    const uint8_t format = MdBufferWriter::EffectiveImageFormat(d);
    if (!FormatLayout(format, samplesPerPixel, bytesPerSample))
        throw vela::Exception("Cannot generate ramp pixels for image format " + std::to_string(format));
    const uint32_t bits = MdBufferWriter::SampleBits(d);
    const uint32_t width = (uint32_t(r.x2) - r.x1 + 1) / r.xBin;
    const uint32_t height = (uint32_t(r.y2) - r.y1 + 1) / r.yBin;
    // Counts from the sensor origin in binned pixels, so neighbouring ROIs continue one picture:
    // x1 = 32 with xBin = 2 starts at column 16.
    const uint32_t x0 = r.x1 / r.xBin, y0 = r.y1 / r.yBin;
    std::vector<uint32_t> samples;
    samples.reserve(uint64_t(width) * height * samplesPerPixel);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < samplesPerPixel; ++c)
                samples.push_back(PixelValue(frameIndex, x0 + x, y0 + y, bits, c));
    const uint8_t compression = MdBufferWriter::EffectiveCompression(d);
    if (compression != 0)
        return MdBufferWriter::PackSamples(samples, compression);
    std::vector<uint8_t> bytes(samples.size() * bytesPerSample);
    for (size_t i = 0; i < samples.size(); ++i)
        for (uint32_t b = 0; b < bytesPerSample; ++b)
            bytes[i * bytesPerSample + b] = uint8_t(samples[i] >> (8 * b));
    return bytes;
}

} // namespace

void UseEmbeddedMetadataWithRamp(Settings& settings, MdBufferWriter::Description description)
{
    // The ramp takes as many bytes as the generated samples: the sizes that
    // UseEmbeddedMetadata works out hold.
    UseEmbeddedMetadata(settings, description);
    auto previous = settings.customizeFrame;
    settings.customizeFrame = [previous, description](uint32_t frameIndex, FrameSpec& frame) {
        if (previous)
            previous(frameIndex, frame);
        // Starts again from the base description, so the time steps are not applied twice although
        // the wrapped hook has already built a buffer. That buffer is replaced below.
        MdBufferWriter::Description d = MetadataForFrame(description, frameIndex, frame.frameNr);
        for (MdBufferWriter::Roi& roi : d.rois)
            if (!roi.headerOnly && !roi.pixels)
                roi.pixels = RampPixels(d, roi.region, frameIndex);
        frame.frameData = MdBufferWriter::Build(d);
    };
}

// Treats each trajectory's roiNr as an index into the ROI list and wraps it: with numbers 1, 2, 3,
// a roiNr of 4 selects entry 1 and becomes 2. Hooks that fill in trajectories must be installed
// earlier to be covered.
void NumberTrajectoriesLikeRois(Settings& settings, const std::vector<MdBufferWriter::Roi>& rois)
{
    // Without this the modulo in the hook would divide by zero.
    if (rois.empty())
        return;
    std::vector<uint16_t> numbers;
    for (const auto& roi : rois)
        numbers.push_back(roi.roiNr);
    auto previous = settings.customizeFrame;
    settings.customizeFrame = [previous, numbers](uint32_t frameIndex, FrameSpec& frame) {
        if (previous)
            previous(frameIndex, frame);
        if (frame.trajectories)
            for (auto& trajectory : frame.trajectories->trajectories)
                trajectory.roiNr = numbers[trajectory.roiNr % numbers.size()];
    };
}

std::vector<MdBufferWriter::Roi> RoisAcross(const vela::Region& region, uint32_t count)
{
    std::vector<MdBufferWriter::Roi> rois;
    const uint32_t width = uint32_t(region.x2) - region.x1 + 1;
    // The order of the tests keeps the division from seeing a zero count. A band must hold at
    // least one binned pixel: 40 ROIs over 64 columns with xBin = 2 leave 1 column each and throw.
    if (count == 0 || region.xBin == 0 || width / count < region.xBin)
        throw vela::Exception("Cannot fit " + std::to_string(count) + " ROIs across " + std::to_string(width) +
                              " columns");
    // Whole binned pixels per ROI, so that every ROI starts on the binning grid.
    const uint32_t band = width / count / region.xBin * region.xBin;
    // For 64 columns, 3 ROIs and xBin = 2 the band is 20: the ROIs cover 0-19, 20-39 and 40-59,
    // and columns 60-63 belong to none.
    for (uint32_t i = 0; i < count; ++i) {
        MdBufferWriter::Roi roi;
        roi.roiNr = uint16_t(i + 1);
        roi.region = region;
        roi.region.x1 = uint16_t(region.x1 + i * band);
        roi.region.x2 = uint16_t(roi.region.x1 + band - 1);
        roi.timeBor = 10 * i;
        roi.timeEor = 10 * i + 5;
        // MetadataForFrame adds the frame index to these, so the ROI at index 1 carries 103 for
        // the first tag in frame 2.
        roi.extMd = {{OX_MD_EXT_TAG_PARTICLE_M0, 100 + i}, {OX_MD_EXT_TAG_PARTICLE_M2, 5000 + i}};
        rois.push_back(std::move(roi));
    }
    return rois;
}

Settings ParticleRoiRecording(uint32_t frames, const vela::Region& region, uint32_t rois)
{
    Settings s;
    s.frameCount = frames;
    s.region = region;
    s.trajectories = true;
    MdBufferWriter::Description md;
    // The ROIs must be in place before UseEmbeddedMetadata, which sizes the frames from them and
    // copies the description into its hook.
    md.rois = RoisAcross(region, rois);
    UseEmbeddedMetadata(s, md);
    NumberTrajectoriesLikeRois(s, md.rois);
    return s;
}

} // namespace ksfgen
