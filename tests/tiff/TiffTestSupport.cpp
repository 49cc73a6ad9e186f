/*
 * Builds synthetic recordings in memory, writes chosen frames of them to TIFF, and supplies the
 * pixels and decoded frames to compare the result with. A Recording encodes its frames once, when
 * constructed; WriteFrames and Decoded then index the same stored records and data. For frames
 * made of several regions, VaryingMetadataRecording and ExpectedPage take the same region lists,
 * so a page read back can be checked sample by sample with ExpectPage.
 */
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include "bitmap/BitmapFormat.h"
#include "frame/FrameAssembly.h"
#include "ksfgen/MetadataFrames.h"

#include <algorithm>

namespace vela::test {

std::unique_ptr<Bitmap> PageBitmapFor(const KsfHeader& header)
{
    BitmapFormat format;
    format.bitDepth = header.bitDepth;
    if (header.version >= KsfVersion::ImageFormat)
        SetImageFormat(format, static_cast<int32_t>(header.imageFormat));
    format.pixelType = BitmapPixelType::Mono;
    format.imageFormat = ImageFormatFor(BitmapPixelType::Mono, format.dataType);
    format.imageCompression = ImageCompression::None;
    format.colorMask = ColorMask::Mono;
    const Region region = header.region;
    // Region corners are inclusive, hence the + 1 before binning: x1 = 0, x2 = 1023 and xBin = 2
    // give 1024 / 2 = 512 columns.
    const uint32_t width = (uint32_t{region.x2} - region.x1 + 1) / region.xBin;
    const uint32_t height = (uint32_t{region.y2} - region.y1 + 1) / region.yBin;
    auto bitmap = std::make_unique<Bitmap>(width, height, format);
    bitmap->AllocateData();
    return bitmap;
}

Recording::Recording(ksfgen::Settings settings) : generator(std::move(settings)), header(generator.Header())
{
    // The settings were moved into the generator, so the frame count is read back from there and
    // not from the parameter.
    for (uint32_t i = 0; i < generator.GetSettings().frameCount; ++i) {
        const ksfgen::FrameSpec frame = generator.Frame(i);
        records.push_back(generator.EncodeFrameRecord(frame));
        data.push_back(generator.EncodeFrameData(frame));
    }
}

// Returns one result per entry of `frames`, in that order; a frame that fails does not stop the
// ones after it. If the file cannot be opened, the test is marked failed and the result is empty.
// Passing a composer lets a caller use one of its own across calls; with null, a fresh one lasts
// for this call.
std::vector<bool> WriteFrames(const Recording& recording, const std::filesystem::path& path, bool bigTiff,
                              const std::vector<uint32_t>& frames, PageComposer* composer)
{
    PageComposer own(recording.header);
    PageComposer& use = composer ? *composer : own;
    TiffFileSave writer(path.string(), recording.header, nullptr, &use.helper, bigTiff);
    std::vector<bool> results;
    if (!writer.Open()) {
        ADD_FAILURE() << "cannot open " << path;
        return results;
    }
    for (uint32_t i : frames) {
        const uint8_t* ext = nullptr;
        results.push_back(writer.WriteFrame(recording.records[i].data(), ext, recording.data[i].data()));
    }
    writer.Close();
    return results;
}

ksfgen::MdBufferWriter::Roi RoiAt(uint16_t roiNr, Region region, bool headerOnly)
{
    ksfgen::MdBufferWriter::Roi roi;
    roi.roiNr = roiNr;
    roi.region = region;
    roi.headerOnly = headerOnly;
    return roi;
}

Recording VaryingMetadataRecording(Region region,
                                   const std::vector<std::vector<ksfgen::MdBufferWriter::Roi>>& perFrame,
                                   uint8_t compression, uint8_t colorMask)
{
    using ksfgen::MdBufferWriter;
    ksfgen::Settings s;
    s.frameCount = uint32_t(perFrame.size());
    s.region = region;
    s.bitDepth = compression ? 12 : 16;
    s.imageCompression = compression;
    s.colorMask = colorMask;
    if (colorMask)
        s.imageFormat = ksfgen::imageformat::Bayer16;
    MdBufferWriter::Description d;
    d.bitDepth = uint8_t(s.bitDepth);
    d.imageCompression = compression;
    d.colorMask = colorMask;
    d.imageFormat = s.imageFormat;
    // The first frame's regions serve as the template for the settings, so `perFrame` must not be
    // empty: at() throws if it is.
    d.rois = perFrame.at(0);
    ksfgen::UseEmbeddedMetadata(s, d);
    for (const auto& rois : perFrame) {
        MdBufferWriter::Description frame = d;
        frame.rois = rois;
        // The frame size is fixed for the whole recording, so it has to hold the largest layout:
        // buffers of 3000, 5000 and 4000 bytes need at least 5000.
        s.frameDataSize = std::max<uint32_t>(s.frameDataSize, uint32_t(MdBufferWriter::Build(frame).size()));
    }
    // Frames differ in layout, so each gets its own buffer (the generator
    // pads it to the fixed frame size).
    s.customizeFrame = [d, perFrame](uint32_t i, ksfgen::FrameSpec& f) {
        // The description and the region lists are captured by value, as this callback is kept in
        // the settings and must not refer to the caller's arguments.
        MdBufferWriter::Description frame = d;
        frame.rois = perFrame.at(i);
        f.frameData = MdBufferWriter::Build(ksfgen::MetadataForFrame(frame, i, f.frameNr));
    };
    return Recording(s);
}

std::vector<uint32_t> ExpectedPage(uint32_t width, uint32_t height, const std::vector<ksfgen::MdBufferWriter::Roi>& rois,
                                   uint32_t originX, uint32_t originY, uint32_t bits)
{
    using ksfgen::MdBufferWriter;
    std::vector<uint32_t> page(size_t(width) * height, 0);
    for (uint32_t index = 0; index < rois.size(); ++index) {
        // `index` also counts header-only regions, since it feeds the sample pattern: skipping one
        // leaves its pixels 0 without renumbering the regions after it. Where regions overlap, the
        // later one wins.
        const MdBufferWriter::Roi& roi = rois[index];
        if (roi.headerOnly)
            continue;
        const Region r = roi.region;
        const uint32_t w = (r.x2 - r.x1 + 1u) / r.xBin, h = (r.y2 - r.y1 + 1u) / r.yBin;
        // The origin is in binned pixels and must not lie beyond the region's corner, as the
        // subtraction is unsigned. With x1 = 200, xBin = 2 and originX = 60, the region starts at
        // column 40.
        const uint32_t x0 = r.x1 / r.xBin - originX, y0 = r.y1 / r.yBin - originY;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                page[size_t(y0 + y) * width + x0 + x] = MdBufferWriter::GeneratedSample(index, x, y, 0, bits);
    }
    return page;
}

void ExpectPage(const TiffPage& page, const std::vector<uint32_t>& expected)
{
    // The size is checked first so that the loops cannot index past `expected`; a fatal failure
    // leaves only this function, and the calling test goes on.
    ASSERT_EQ(size_t(page.width) * page.height, expected.size());
    for (uint32_t y = 0; y < page.height; ++y)
        for (uint32_t x = 0; x < page.width; ++x)
            ASSERT_EQ(page.Sample(x, y), expected[size_t(y) * page.width + x]) << "pixel " << x << "," << y;
}

std::shared_ptr<Frame> Decoded(const Recording& recording, uint32_t i)
{
    auto frame = AssembleFrame(recording.header, recording.records[i].data(), recording.data[i].data());
    // A failure here is recorded but not fatal, so the pointer returned may be null or its frame
    // not decoded.
    EXPECT_TRUE(frame && frame->Decode());
    return frame;
}

} // namespace vela::test
