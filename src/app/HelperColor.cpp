// Per-file set-up of what the TIFF writers borrow: the colour context and the
// frame-sized page bitmap.
#include "app/Helper.h"
#include "app/PageSetUp.h"

#include "common/Exception.h"
#include "common/Log.h"
#include "runtime/ColorRuntimeLoader.h"

#include <new>
#include <string>

namespace vela {

namespace {

void CheckColorMask(uint32_t mask)
{
    if (mask > 5)
        throw Exception("Unsupported color mask " + std::to_string(mask));
}

} // namespace

bool Helper::PrepareColorContext(const KsfHeader& header)
{
    return vela::PrepareColorContext(frameProcessingHelper, colorContext, header, tiffOptFull);
}

bool Helper::PrepareOutputBitmap(const KsfHeader& header)
{
    return vela::PrepareOutputBitmap(frameProcessingHelper, header);
}

bool PrepareColorContext(FrameProcessingHelper& frameProcessingHelper, OzColorContext*& colorContext,
                         const KsfHeader& header, bool fullProcessing)
{
    frameProcessingHelper.colorContext = nullptr;
    const Region region = header.region;
    // Mono files, binned mosaics (their colour sites are mixed) and files
    // before colour masks existed are written as they are.
    if (!fullProcessing || header.version < KsfVersion::FrameLayout || header.colorMask == 0 || region.xBin != 1 ||
        region.yBin != 1)
        return true;

    int32_t formatCode = OZ_COLOR_FORMAT_16;
    if (header.version >= KsfVersion::ImageFormat) {
        const auto format = static_cast<ImageFormat>(header.imageFormat);
        if (format == ImageFormat::Bayer8) {
            formatCode = OZ_COLOR_FORMAT_8;
        } else if (format != ImageFormat::Bayer16) {
            LogError("Color processing not supported for current image format");
            return false;
        }
    }

    const ColorSymbols* symbols = ColorRuntimeLoader::LoadedSymbols();
    if (!symbols) {
        LogError("Color helper library not loaded to process color frame. Remove --tiff-opt-full option to save it "
                 "non-debayered.");
        return false;
    }
    if (!colorContext && symbols->oz_color_context_create(&colorContext) != 0) {
        colorContext = nullptr;
        LogColorError("Failure initializing color helper context");
        return false;
    }

    const auto width = static_cast<uint16_t>(static_cast<int16_t>((region.x2 - region.x1 + 1) / region.xBin));
    const auto height = static_cast<uint16_t>(static_cast<int16_t>((region.y2 - region.y1 + 1) / region.yBin));
    const OzColorContextFields current = *reinterpret_cast<const OzColorContextFields*>(colorContext);
    OzColorContextFields wanted = current;
    wanted.colorMask = header.colorMask;
    wanted.bitDepth = header.bitDepth;
    wanted.formatCode = formatCode;
    wanted.width = width;
    wanted.height = height;
    // Records before version 7 carry no white balance, and the writer only
    // refreshes the scales from records that do: such a file is balanced
    // neutrally, whatever the file before it left in the context.
    if (header.version < KsfVersion::WhiteBalance)
        wanted.wbScaleRed = wanted.wbScaleGreen = wanted.wbScaleBlue = 1.0f;
    // Files of one kind follow each other: the library is called only when
    // something differs from the previous file.
    const bool same = current.colorMask == wanted.colorMask && current.bitDepth == wanted.bitDepth &&
                      current.formatCode == wanted.formatCode && current.width == wanted.width &&
                      current.height == wanted.height && current.wbScaleRed == wanted.wbScaleRed &&
                      current.wbScaleGreen == wanted.wbScaleGreen && current.wbScaleBlue == wanted.wbScaleBlue;
    if (!same && !ColorRuntimeLoader::ApplyContextChanges(colorContext, wanted)) {
        LogColorError("Failure applying color context changes");
        return false;
    }
    frameProcessingHelper.colorContext = colorContext;
    return true;
}

void ReleasePageSetUp(FrameProcessingHelper& helper, OzColorContext*& context)
{
    // The page bitmap first, then the colour context while the colour helper
    // is still bound, then the processor with its per-ROI buffers (RGB
    // buffers go back to the colour helper too).
    helper.bitmap.reset();
    helper.spareBitmap.reset();
    helper.colorContext = nullptr;
    if (context) {
        if (const ColorSymbols* symbols = ColorRuntimeLoader::LoadedSymbols())
            symbols->oz_color_context_release(&context);
        context = nullptr;
    }
    helper.frameProcessor = nullptr;
}

bool PrepareOutputBitmap(FrameProcessingHelper& frameProcessingHelper, const KsfHeader& header)
{
    const Region region = header.region;
    // A region that ends before it starts has no page size. Counted unsigned
    // its width wraps to some four billion columns, and the system may well
    // grant such a page bitmap, which every frame would then fill and write.
    if (region.x2 < region.x1 || region.y2 < region.y1) {
        LogError("Frame region [%u,%u,%u,%u,%u,%u] ends before it starts", unsigned(region.x1),
                 unsigned(region.x2), unsigned(region.xBin), unsigned(region.y1), unsigned(region.y2),
                 unsigned(region.yBin));
        return false;
    }
    const uint32_t width = BinnedExtent(region.x1, region.x2, region.xBin);
    const uint32_t height = BinnedExtent(region.y1, region.y2, region.yBin);

    BitmapFormat format;
    format.imageFormat = ImageFormat::Mono16;
    format.pixelType = BitmapPixelType::Mono;
    format.dataType = BitmapDataType::UInt16;
    format.bitDepth = header.bitDepth;
    format.imageCompression = ImageCompression::None;
    format.colorMask = ColorMask::Mono;
    try {
        if (header.version >= KsfVersion::FrameLayout)
            CheckColorMask(header.colorMask);
        if (header.version >= KsfVersion::ImageFormat)
            SetImageFormat(format, static_cast<int32_t>(header.imageFormat));
        if (const OzColorContext* context = frameProcessingHelper.colorContext) {
            if (format.dataType != BitmapDataType::UInt8 && format.dataType != BitmapDataType::UInt16)
                throw Exception("Bitmap data type not supported by Color Helper library");
            const int32_t mask = reinterpret_cast<const OzColorContextFields*>(context)->colorMask;
            CheckColorMask(static_cast<uint32_t>(mask));
            format.pixelType = BitmapPixelType::Rgb;
            format.imageFormat = ImageFormatFor(BitmapPixelType::Rgb, format.dataType);
            format.colorMask = static_cast<ColorMask>(mask);
        } else {
            // Pages hold the samples as recorded: one per pixel for mono and
            // mosaic files, three for a file stored as RGB, which no page of
            // another pixel type could take.
            format.imageFormat = ImageFormatFor(format.pixelType, format.dataType);
            format.colorMask = ColorMask::Mono;
        }
    } catch (const Exception& e) {
        LogError("%s", e.what());
        return false;
    }

    std::unique_ptr<Bitmap>& bitmap = frameProcessingHelper.bitmap;
    if (bitmap && bitmap->format.bitDepth == format.bitDepth && bitmap->format.imageFormat == format.imageFormat &&
        bitmap->format.imageCompression == format.imageCompression &&
        bitmap->format.colorMask == format.colorMask && bitmap->width == width && bitmap->height == height)
        return true;
    bitmap.reset();
    frameProcessingHelper.spareBitmap.reset();
    try {
        auto page = std::make_unique<Bitmap>(width, height, format);
        page->AllocateData();
        bitmap = std::move(page);
    } catch (const std::exception&) {
        LogError("Failure allocating internal bitmap");
        return false;
    }
    return true;
}

} // namespace vela
