#include "tiff/TiffFileSave.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <exception>

#include "common/Log.h"
#include "frame/Frame.h"
#include "frame/FrameAssembly.h"
#include "frame/FrameDescription.h"
#include "frame/FrameTimes.h"
#include "platform/Platform.h"
#include "runtime/ColorRuntimeLoader.h"
#include "tiff/StripEncoder.h"
#include "tiff/TiffPageNumbers.h"
#include "tiff/WriteLog.h"

namespace vela {

namespace {

constexpr uint64_t kClassicLimit = 4294967295u;
// Every page's Software tag.
constexpr const char* kSoftware = "Halomir";
// Room per page for the directory and the description, when judging whether
// a classic file would pass 4 GiB.
constexpr uint64_t kPageOverhead = 1500;
// Classic TIFF's page limit, and the largest count PageNumber's 16-bit pair
// can state.
constexpr uint32_t kMaxPages = 0xFFFF;
// Room per page for the stack metadata when judging a classic file: a
// page's ImageJ label is its description in UTF-16; an OME Plane is well
// below this.
constexpr uint64_t kImageJPageOverhead = 2 * kPageOverhead;
constexpr uint64_t kOmePageOverhead = 200;

// The file's name without folder and extension.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// The folder of `path`, "" when it names none (the working folder).
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

uint16_t BitsPerSampleOf(BitmapDataType type)
{
    switch (type) {
    case BitmapDataType::UInt8: return 8;
    case BitmapDataType::UInt16: return 16;
    case BitmapDataType::UInt32: return 32;
    }
    return 0;
}

uint16_t SamplesPerPixelOf(BitmapPixelType type)
{
    switch (type) {
    case BitmapPixelType::Mono: return 1;
    case BitmapPixelType::Rgb: return 3;
    }
    return 0;
}

// Whether the ROI in `slot` has pixels at the page's origin, of the page's
// size and sample type: it can then be debayered straight into an RGB page.
bool CoversPage(const Frame::RoiSlot& slot, const Bitmap& page, uint16_t originX, uint16_t originY)
{
    const Bitmap* roi = slot.bitmap;
    return roi && roi->data && slot.position == (uint32_t{originX} | uint32_t{originY} << 16) &&
           roi->width == page.width && roi->height == page.height && roi->format.dataType == page.format.dataType;
}

// Whether the ROI in `slot` is the page exactly: at the page's origin, of
// its size, in its sample layout. Unpacked (`packed` false), with the page's
// line length, its pixels can be written as they are; 12-bit packed (`packed`
// true), they can be unpacked straight into the page.
bool IsWholePage(const Frame::RoiSlot& slot, const Bitmap& page, uint16_t originX, uint16_t originY, bool packed)
{
    const Bitmap* roi = slot.bitmap;
    if (!CoversPage(slot, page, originX, originY) || roi->format.pixelType != page.format.pixelType)
        return false;
    if (packed)
        return roi->format.imageCompression == ImageCompression::Bitpack12;
    return roi->format.imageCompression == ImageCompression::None && roi->stride == page.stride &&
           roi->size >= page.size;
}

// Any difference, NaN included, counts.
bool SameScale(float a, float b)
{
    return a == b;
}

} // namespace

TiffFileSave::TiffFileSave(std::string fileName_, const KsfHeader& header_, std::shared_ptr<Allocator> allocator_,
                           FrameProcessingHelper* helper_, bool bigTiff_)
    : FileSave(std::move(fileName_), header_, std::move(allocator_)), helper(helper_), bigTiff(bigTiff_)
{
    header.flags &= static_cast<uint8_t>(~kKsfFlagAlignment);
    header.alignment = 0;
}

TiffFileSave::~TiffFileSave()
{
    Close();
}

bool TiffFileSave::Open()
{
    if (IsOpen())
        return true;
    if (!helper || !helper->frameProcessor || !helper->bitmap) {
        LogError("Given frame processing helper not initialized");
        return false;
    }
    const Bitmap& page = *helper->bitmap;
    if (page.width != width || page.height != height) {
        LogError("Given helper bitmap is too small");
        return false;
    }
    if (page.format.imageCompression != ImageCompression::None) {
        LogError("TIFF format doesn't support ORVIX compressions");
        return false;
    }
    // Compressed pages are judged on their bytes as they are written.
    if (!bigTiff && !compression.Enabled()) {
        if (frameDataSize > kClassicLimit) {
            LogError("TIFF format is unable to store more than 4GB raw data");
            return false;
        }
        // Unsigned 64-bit, as the estimate always was; both factors are below
        // 2^32, so the product cannot wrap.
        const uint64_t metadataOverhead = metadataKind == TiffMetadata::ImageJ ? kImageJPageOverhead
                                          : metadataKind == TiffMetadata::Ome    ? kOmePageOverhead
                                                                                 : 0;
        if ((frameDataSize + kPageOverhead + metadataOverhead) * header.frameCount > kClassicLimit) {
            LogError("The libtiff is unable to store Classic TIFF files bigger than 4GB, use Big TIFF instead");
            return false;
        }
    }
    // BigTIFF has no such limit: its pages then go without PageNumber.
    if (!bigTiff && header.frameCount > kMaxPages) {
        LogError("TIFF format is unable to store more than 65536 pages, use --mode=big-stack instead");
        return false;
    }
    if (metadataKind == TiffMetadata::ImageJ && !ImageJOpens(page.format))
        return false;
    if (sink) {
        frameIndex = 0;
        closeFailed = false;
        declaredPages = header.frameCount;
        composing = true;
        return true;
    }
    output = std::make_unique<TiffOutputFile>();
    failureReason.clear();
    digest.clear();
    if (log)
        output->LogWrites(log);
    // Compressed pages are written while the pool encodes the next ones: a
    // second window, or a full one, would only hold more memory.
    if (!compression.Enabled())
        output->WriteWindowsBehind();
    else
        output->KeepWindowSmall();
    if (metadataKind != TiffMetadata::None) {
        // The stack's header is written last: no digest can trail the writer.
        if (std::endian::native != std::endian::little) {
            LogError("Stack metadata is written on little-endian machines only: use --tiff-metadata=none");
            output.reset();
            return false;
        }
        if (proof) {
            output->AttachProof(proof, fileName);
        } else {
            const int fd = CreateOutputFile();
            if (fd < 0) {
                output.reset();
                return false;
            }
            output->Attach(fd, fileName);
        }
        // What is held until the close goes beside the file; a proof writes
        // nothing beside the file it proves.
        const std::string scratch = proof ? std::string() : FolderOf(target ? target->TempPath() : fileName);
        contiguous = std::make_unique<ContiguousStackWriter>(*output, bigTiff, metadataKind, scratch);
        stackMetadata.Start(metadataKind, header, scratch);
    } else {
        const char* mode = bigTiff ? "w8" : "w";
        if (hashing)
            output->HashWhileWriting();
        if (proof) {
            tiff = output->OpenProof(proof, fileName, mode);
        } else if (const int fd = CreateOutputFile(); fd >= 0) {
            tiff = output->OpenFd(fd, fileName, mode);
        }
        if (!tiff) {
            output.reset();
            return false; // libtiff has said why
        }
    }
    if (pixelSource.map)
        output->CopyFrom(pixelSource.fd, pixelSource.map, pixelSource.size, pixelSource.copy);
    if (tiff && !compression.Enabled() && header.frameCount > 1 && !TIFFIsBigEndian(tiff))
        ownPages = std::make_unique<StackPageWriter>(*output, bigTiff);
    frameIndex = 0;
    closeFailed = false;
    declaredPages = header.frameCount;
    return true;
}

int TiffFileSave::CreateOutputFile()
{
    if (target) {
        if (target->Create())
            return target->ReleaseFd();
        const int error = errno;
        failureReason = platform::ErrorText(error);
        TiffOutputFile::ReportOpenFailure(fileName, error);
        return -1;
    }
    const int fd = TiffOutputFile::Create(fileName);
    if (fd < 0)
        failureReason = platform::ErrorText(errno);
    return fd;
}

void TiffFileSave::CloseContiguous()
{
    const bool flushed = FlushPages();
    stackMetadata.KeepPages(frameIndex);
    const uint32_t written = frameIndex;
    header.frameCount = written;
    closeFailed = !flushed;
    // Every directory is written now, with the pages counted: nothing is
    // corrected in place afterwards.
    bool tooLarge = false;
    if (!closeFailed && !output->Failed() &&
        !contiguous->Finish(stackMetadata, firstPage, BaseName(fileName), tooLarge)) {
        if (tooLarge)
            LogError("The libtiff is unable to store Classic TIFF files bigger than 4GB, use Big TIFF instead "
                     "(--mode=big-stack)");
        LogError("Failed to write the stack metadata into '%s'", fileName.c_str());
        closeFailed = true;
    }
    contiguous.reset();
    if (!output->Finish())
        closeFailed = true;
    output.reset();
    if (written == 0 && declaredPages > 0) {
        closeFailed = true;
        failureReason = "none of its " + std::to_string(declaredPages) + " frame(s) became a page";
    }
    FileSave::Close();
}

void TiffFileSave::Close()
{
    if (composing) {
        composing = false;
        // As a file with no page: nothing was written.
        closeFailed = frameIndex == 0 && declaredPages > 0;
        FileSave::Close();
        return;
    }
    if (contiguous) {
        CloseContiguous();
        return;
    }
    if (!tiff)
        return;
    const bool flushed = FlushPages();
    const bool fixPages = frameIndex != header.frameCount;
    const uint32_t written = frameIndex;
    if (fixPages)
        header.frameCount = written;
    // A single page gets its directory here; a full disk shows now.
    closeFailed = !flushed || TIFFFlush(tiff) != 1;
    TIFFClose(tiff);
    tiff = nullptr;
    ownPages.reset();
    if (!output->Finish())
        closeFailed = true;
    digest = output->Digest();
    // A page lost in the background left the directories before it pointing
    // at one that never reached the file: nothing there to correct.
    const bool lostBehind = output->LostWriteBehind();
    output.reset();

    // Pages carry PageNumber only in a file declared with more than one
    // page. Rewriting each directory through libtiff moved or overwrote
    // data and cost a walk of the chain per page; the values are patched in
    // place instead, in one walk.
    const std::string& path = target ? target->TempPath() : fileName;
    int fixError = 0;
    // Changed in place from here on: the digest taken is no longer the file's.
    if (fixPages && NumbersPages() && written > 0) {
        digest.clear();
        if (log)
            log->Lose();
    }
    if (fixPages && NumbersPages() && written > 0 && !lostBehind &&
        !FixTiffPageNumbers(path, static_cast<uint16_t>(written), &fixError, proof)) {
        if (fixError != 0)
            LogFileError("update the page numbers of", fileName, fixError);
        LogError("Failed to fix frame count in multi-page tiff");
        closeFailed = true;
    }
    // A recording with frames of which none became a page (all skipped)
    // leaves a bare header that no reader opens: not a written file. A
    // recording without frames keeps its empty stack, as users expect.
    if (written == 0 && declaredPages > 0) {
        closeFailed = true;
        failureReason = "none of its " + std::to_string(declaredPages) + " frame(s) became a page";
    }
    FileSave::Close();
}

bool TiffFileSave::WriteFrame(const uint8_t* frameHeader, const uint8_t* extMetadata, const uint8_t* frameData)
{
    // Stored records keep the size they had in the source file; the encoder
    // grows the header copy's record size for its own records.
    KsfHeader stored = header;
    if (baseFrameHeaderSize != 0)
        stored.frameHeaderSize = baseFrameHeaderSize;
    // The reader's buffer stays as it is until this frame's page is written.
    const std::shared_ptr<Frame> frame = AssembleFrame(stored, frameHeader, frameData, FrameData::Borrow);
    if (!frame || !frame->IsValid()) {
        LogError("Failed to reconstruct frame");
        FlushPages();
        return false;
    }
    return WriteFrame(frame);
}

bool TiffFileSave::WriteFrame(const std::shared_ptr<Frame>& frame)
{
    bool written = false;
    if (!FileSave::WriteFrame(frame)) {
    } else if (frameIndex + QueuedPages() < header.frameCount) {
        written = ComposePage(frame);
    } else {
        LogError("Cannot write more pages to TIFF file than declared during open");
    }
    // The pages queued before a failed frame go to the file, so that
    // PagesWritten names this frame, or the queued one that failed first.
    if (!written)
        FlushPages();
    // Pages that failed, queued or not, leave the metadata with the rest of
    // the queue they were dropped with.
    if (metadataKind != TiffMetadata::None)
        stackMetadata.KeepPages(frameIndex + QueuedPages());
    return written;
}

bool TiffFileSave::ComposePage(const std::shared_ptr<Frame>& frame)
{
    if (!frame->Decode())
        return false;
    const MdFrame* md = frame->GetMd();
    FrameProcessor& processor = *helper->frameProcessor;
    Bitmap* next = NextPageBuffer();
    if (!next)
        return false;
    Bitmap& page = *next;
    Bitmap ownPixels; // the frame's buffer, when it can be written as the page

    try {
        processor.SetFrame(frame);
        const FrameConfig& config = frame->GetConfig();

        // The page's region and ROI count, and where the ROIs go.
        Region region = config.region;
        uint32_t roiCount = 1;
        if (config.hasMetadata) {
            region = md ? md->impliedRoi : Region{};
            roiCount = md ? md->roiCount : 0;
        }
        // A zero binning factor is looked at before anything is divided by it.
        const bool malformed = roiCount == 0 || region.x2 < region.x1 || region.xBin == 0 || region.y2 < region.y1 ||
                               region.yBin == 0;
        const uint32_t w = malformed ? 0 : (uint32_t{region.x2} - region.x1 + 1) / region.xBin;
        const uint32_t h = malformed ? 0 : (uint32_t{region.y2} - region.y1 + 1) / region.yBin;
        const bool fits = !malformed && w <= width && h <= height;
        const auto originX = static_cast<uint16_t>(fits ? region.x1 / region.xBin : 0);
        const auto originY = static_cast<uint16_t>(fits ? region.y1 / region.yBin : 0);
        // One ROI exactly over the page: its pixels need no placing.
        const Frame::RoiSlot only =
            fits && roiCount == 1 && w == width && h == height && processor.HasFrame() ? frame->GetRoi(0)
                                                                                       : Frame::RoiSlot{};

        // The page shows its background wherever the ROIs leave it; ROIs
        // that tile the page leave it nowhere.
        bool fillPage = !fits || roiCount > 1 || w != width || h != height;
        if (fillPage && fits && processor.HasFrame() && processor.RoisTilePage(page, originX, originY))
            fillPage = false;
        UseBmp source = UseBmp::Raw;
        bool unpackedIntoPage = false;
        bool debayeredIntoPage = false;
        if (config.format.imageCompression != ImageCompression::None) {
            if (!helper->colorContext && IsWholePage(only, page, originX, originY, true)) {
                // Unpacked straight into the page: no copy of the result.
                processor.DecompressInto(0, page);
                unpackedIntoPage = true;
            } else if (!helper->colorContext && fits && processor.CanDecompressAllInto(page, originX, originY)) {
                // Each ROI unpacked straight onto the page over its background.
                if (fillPage)
                    processor.FillBitmapWithValue(page, helper->fillValue);
                fillPage = false;
                processor.DecompressAllInto(page, originX, originY);
                unpackedIntoPage = true;
            } else if (processor.HasFrame()) {
                processor.DecompressAll();
            }
            source = UseBmp::Decompressed;
        }

        if (OzColorContext* context = helper->colorContext) {
            const auto* fields = reinterpret_cast<const OzColorContextFields*>(context);
            if (header.version >= KsfVersion::WhiteBalance) {
                const KsfFrameHeader record = KsfReadFrameHeader(frameHeaderBuffer, frameHeaderBufferLength);
                if (!SameScale(record.colorWbScaleRed, fields->wbScaleRed) ||
                    !SameScale(record.colorWbScaleGreen, fields->wbScaleGreen) ||
                    !SameScale(record.colorWbScaleBlue, fields->wbScaleBlue)) {
                    OzColorContextFields wanted = *fields;
                    wanted.wbScaleRed = record.colorWbScaleRed;
                    wanted.wbScaleGreen = record.colorWbScaleGreen;
                    wanted.wbScaleBlue = record.colorWbScaleBlue;
                    // A refused scale leaves the context as it was, so every
                    // later frame carrying it is refused too.
                    if (!ColorRuntimeLoader::ApplyContextChanges(context, wanted)) {
                        LogColorError("Failure applying color context changes");
                        return false;
                    }
                }
            }
            if (CoversPage(only, page, originX, originY) && page.format.pixelType == BitmapPixelType::Rgb) {
                // Debayered straight into the page: no RGB copy of the ROI.
                processor.DebayerInto(0, context, page);
                debayeredIntoPage = true;
            } else if (processor.HasFrame()) {
                processor.DebayerAll(context);
            }
            source = UseBmp::Rgb;
        }

        if (fillPage)
            processor.FillBitmapWithValue(page, helper->fillValue);
        if (fits && processor.HasFrame() && !unpackedIntoPage && !debayeredIntoPage) {
            if (source == UseBmp::Raw && IsWholePage(only, page, originX, originY, false)) {
                // The frame's own pixels are the page, line for line: libtiff
                // takes them where they are, with the page's tags.
                ownPixels = Bitmap(page.width, page.height, page.format);
                ownPixels.AttachData(const_cast<uint8_t*>(only.bitmap->data));
            } else {
                processor.CopyAll(source, page, originX, originY);
            }
        }
    } catch (const std::exception& e) {
        LogError("Failed to process frame - %s", e.what());
        return false;
    }

    const std::string description = DescribeFrame(header, frameHeaderBuffer, md);
    if (contiguous) {
        // The recording's own microseconds, not the record's hundredfold ones.
        const FrameInfo info = frame->GetInfo();
        if (!stackMetadata.AddPage({info.bofTime, ExposureMicroseconds(header.exposureResolution, info.expTime)})) {
            LogError("Cannot hold the stack metadata of '%s' until it is closed: %s", fileName.c_str(),
                     platform::ErrorText(stackMetadata.Error()).c_str());
            return false;
        }
    }
    pageFromFrame = ownPixels.data != nullptr;
    const bool written = WritePage(ownPixels.data ? ownPixels : page, description);
    pageFromFrame = false;
    return written;
}

bool TiffFileSave::WritePage(const Bitmap& bitmap, const std::string& description)
{
    if (composing) {
        if (!sink->TakePage(frameIndex, bitmap))
            return false;
        ++frameIndex;
        return true;
    }
    if (!compression.Enabled()) {
        // A page buffer of the helper's goes to the file while the next page
        // is composed in the other.
        const Bitmap* spare = helper->spareBitmap.get();
        if (bitmap.data == helper->bitmap->data || (spare && bitmap.data == spare->data)) {
            output->Lend(bitmap.data, bitmap.size);
            lastLent = bitmap.data;
        }
        if (contiguous) {
            const uint8_t* strip = bitmap.data;
            const uint64_t size = bitmap.size;
            return contiguous->Write(ContiguousPage(bitmap.format, description, 0), &strip, &size, 1) &&
                   FinishPage();
        }
        if (ownPages) {
            StackPageWriter::Page tags;
            tags.width = width;
            tags.height = height;
            tags.bitsPerSample = BitsPerSampleOf(bitmap.format.dataType);
            tags.samplesPerPixel = SamplesPerPixelOf(bitmap.format.pixelType);
            if (bitmap.format.bitDepth <= 16)
                tags.maxSampleValue = static_cast<uint16_t>((uint32_t{1} << bitmap.format.bitDepth) - 1);
            if (NumbersPages())
                tags.pageNumber = {static_cast<uint16_t>(frameIndex), static_cast<uint16_t>(header.frameCount)};
            tags.description = description;
            tags.software = kSoftware;
            return ownPages->Write(tags, bitmap.data, bitmap.size) && FinishPage();
        }
        SetPageTags(bitmap.format, description, 0);
        // Straight from the page bitmap: one raw strip, no copy on the way.
        const tmsize_t written = TIFFWriteRawStrip(tiff, 0, bitmap.data, static_cast<tmsize_t>(bitmap.size));
        if (written < 0 || static_cast<uint64_t>(written) != bitmap.size)
            return false;
        return FinishPage();
    }

    const uint32_t rowsPerStrip = RowsPerStrip(bitmap.stride);
    if (!predictorChosen && !ChoosePredictor(bitmap, rowsPerStrip))
        return false;
    PageEncoder* encoder = Encoder();
    if (!encoder)
        return false;
    // The pages of a stack are encoded in batches while the next pages are
    // composed; they are written once their batch is done, in order. Small
    // pages are copied into the batch; a large one is encoded where it lies
    // when nothing touches it before it is collected: a page buffer the next
    // frame is not composed in, or the frame's own pixels, which the caller
    // holds.
    const bool inPlace = header.frameCount > 1 && encoder->EncodesInPlace(bitmap) &&
                         ((pageFromFrame && holdFramePixels) || (!pageFromFrame && InPageBuffers(bitmap)));
    if (header.frameCount > 1 && (encoder->Batches(bitmap) || inPlace)) {
        try {
            encoder->Queue(bitmap, rowsPerStrip, description, inPlace);
        } catch (const std::exception& e) {
            LogError("Failed to compress frame - %s", e.what());
            return false;
        }
        if (!encoder->BatchFull())
            return true;
        if (!inPlace || pageFromFrame)
            return WriteEncodedBatches(true, PageEncoder::kMaxInFlight);
        // Of the two page buffers, the one composed in next must be free.
        lastLent = bitmap.data;
        return WriteEncodedBatches(true, 1);
    }

    // Pages go to the file in frame order: those queued before this one first.
    if (!FlushPages())
        return false;
    try {
        const EncodedStrips& strips = encoder->Encode(bitmap, rowsPerStrip);
        return WriteEncodedPage(bitmap.format, description, rowsPerStrip, strips);
    } catch (const std::exception& e) {
        LogError("Failed to compress frame - %s", e.what());
        return false;
    }
}

void TiffFileSave::SetPageTags(const BitmapFormat& format, const std::string& description, uint32_t rowsPerStrip)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, BitsPerSampleOf(format.dataType));
    // ImageJ takes this tag as the sign of a file it did not write and reads
    // every page through its directory: without it, it would read the pages
    // as if they lay back to back, which libtiff's pages do not.
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, SamplesPerPixelOf(format.pixelType));
    // Min-is-black for RGB pages too: readers then show the samples as they
    // are rather than reinterpreting them (stack metadata, which describes
    // colour pages as RGB, is written by ContiguousPage's writer).
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (format.bitDepth <= 16)
        TIFFSetField(tiff, TIFFTAG_MAXSAMPLEVALUE, static_cast<uint16_t>((uint32_t{1} << format.bitDepth) - 1));
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, kSoftware);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, InfoOf(compression.codec).tiffCode);
    if (compression.Enabled()) {
        // Without the tag, readers take no predictor (its default).
        if (compression.predictor)
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    }
    if (header.frameCount > 1)
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    if (NumbersPages())
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(frameIndex),
                     static_cast<uint16_t>(header.frameCount));
    TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
}

ContiguousStackWriter::Page TiffFileSave::ContiguousPage(const BitmapFormat& format, const std::string& description,
                                                         uint32_t rowsPerStrip)
{
    if (frameIndex == 0)
        firstPage = {width, height, format};
    ContiguousStackWriter::Page page;
    page.width = width;
    page.height = height;
    page.bitsPerSample = BitsPerSampleOf(format.dataType);
    page.samplesPerPixel = SamplesPerPixelOf(format.pixelType);
    // Stack metadata describes colour pages as RGB, which its readers expect.
    page.photometric = format.pixelType == BitmapPixelType::Rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    page.compression = InfoOf(compression.codec).tiffCode;
    page.predictor = compression.Enabled() && compression.predictor;
    page.rowsPerStrip = compression.Enabled() ? rowsPerStrip : 0;
    if (format.bitDepth <= 16)
        page.maxSampleValue = static_cast<uint16_t>((uint32_t{1} << format.bitDepth) - 1);
    page.multiPage = header.frameCount > 1;
    page.numbered = NumbersPages();
    page.description = description;
    return page;
}


bool TiffFileSave::ImageJOpens(const BitmapFormat& page) const
{
    // What ImageJ (1.53) was seen to open as a time series: classic files
    // of 8- or 16-bit grey pages. It does not read BigTIFF, fails on 32-bit
    // and 8-bit RGB pages under its own header, and opens 16-bit RGB pages
    // as three channels of a Z stack.
    const char* refused = nullptr;
    if (bigTiff)
        refused = "BigTIFF files";
    else if (page.pixelType != BitmapPixelType::Mono)
        refused = "colour pages";
    else if (page.dataType == BitmapDataType::UInt32)
        refused = "32-bit pages";
    if (!refused)
        return true;
    LogError("ImageJ cannot open %s: use --tiff-metadata=ome or none", refused);
    return false;
}

bool TiffFileSave::NumbersPages() const
{
    // A page number or count beyond 65535 cannot be stated: a wrapped or
    // capped pair would misnumber pages, so a longer stack has none at all.
    return declaredPages > 1 && declaredPages <= kMaxPages;
}

bool TiffFileSave::FinishPage()
{
    // A page whose directory did not reach the file is lost (a full disk):
    // the frame fails, so that the stack is not reported as written.
    if (header.frameCount > 1 && tiff && !ownPages && TIFFWriteDirectory(tiff) != 1)
        return false;
    // Held-back bytes must have room in the file now, so that a full disk
    // fails this page and not a later one. A file of one page is written
    // whole when it is closed, and a failure there fails its one frame:
    // reserving its room first would only cost a call per file.
    if (header.frameCount > 1 && !output->Reserve())
        return false;
    ++frameIndex;
    return true;
}

void TiffFileSave::CompressWith(const TiffCompression& compression_)
{
    compression = compression_;
}

void TiffFileSave::UsePredictor(bool predictor)
{
    compression.predictor = predictor;
    predictorChosen = true;
}

bool TiffFileSave::ChoosePredictor(const Bitmap& page, uint32_t rowsPerStrip)
{
    // The first page's strips, encoded with and without differencing (on
    // the pool, as its pages are): on smooth pictures the predictor wins by
    // far, on sparse ones (a few bright spots on a flat background) it only
    // adds edges for the codec. A tie keeps the predictor, as files were
    // always written.
    PageEncoder* encoder = Encoder();
    if (!encoder)
        return false;
    try {
        const PageEncoder::PredictorSizes sizes = encoder->MeasurePredictor(page, rowsPerStrip);
        UsePredictor(sizes.with <= sizes.without);
        return true;
    } catch (const std::exception& e) {
        LogError("Failed to compress frame - %s", e.what());
        return false;
    }
}

PageEncoder* TiffFileSave::Encoder()
{
    // The helper's encoder serves writer after writer: single pages do not
    // each set up a codec per worker.
    std::unique_ptr<PageEncoder>& encoder = helper->pageEncoder;
    try {
        if (!encoder || encoder->Compression().codec != compression.codec ||
            encoder->Compression().level != compression.level)
            encoder = std::make_unique<PageEncoder>(compression);
        else if (encoder->Compression().predictor != compression.predictor)
            encoder->SetPredictor(compression.predictor);
    } catch (const std::exception& e) {
        LogError("Failed to compress frame - %s", e.what());
        return nullptr;
    }
    return encoder.get();
}

bool TiffFileSave::WriteEncodedPage(const BitmapFormat& format, const std::string& description,
                                    uint32_t rowsPerStrip, const EncodedStrips& strips)
{
    // A classic file addresses 4 GiB: the page's strips, its directory and
    // description must end below that (and, with the directories after the
    // data, those of every page so far).
    const uint64_t end = contiguous ? contiguous->DataEnd() + contiguous->DirectoryBytes() + strips.Bytes() +
                                          kPageOverhead + description.size()
                                    : output->Length() + strips.Bytes() + kPageOverhead + description.size();
    if (!bigTiff && end > kClassicLimit) {
        LogError("The libtiff is unable to store Classic TIFF files bigger than 4GB, use Big TIFF instead "
                 "(--mode=big-stack)");
        return false;
    }
    if (contiguous) {
        std::vector<const uint8_t*>& data = stripData;
        std::vector<uint64_t>& sizes = stripSizes;
        data.resize(strips.count);
        sizes.resize(strips.count);
        for (size_t i = 0; i < strips.count; ++i) {
            data[i] = strips.strips[i].data();
            sizes[i] = strips.strips[i].size();
        }
        return contiguous->Write(ContiguousPage(format, description, rowsPerStrip), data.data(), sizes.data(),
                                 strips.count) &&
               FinishPage();
    }
    SetPageTags(format, description, rowsPerStrip);
    for (size_t i = 0; i < strips.count; ++i) {
        const std::vector<uint8_t>& strip = strips.strips[i];
        const auto size = static_cast<tmsize_t>(strip.size());
        if (TIFFWriteRawStrip(tiff, static_cast<uint32_t>(i), const_cast<uint8_t*>(strip.data()), size) != size)
            return false;
    }
    return FinishPage();
}

bool TiffFileSave::WriteEncodedBatches(bool launchFilled, size_t keep)
{
    PageEncoder& encoder = *helper->pageEncoder;
    const auto writeOldest = [&] {
        for (const QueuedPage& page : encoder.Collect())
            if (!WriteEncodedPage(page.page.format, page.description, page.rowsPerStrip, page.encoded))
                return false;
        return true;
    };
    try {
        // The filled batch starts at once where there is room, else once the
        // oldest is written; then the oldest are written while the workers
        // go on with the newer ones.
        if (launchFilled) {
            if (encoder.BatchesInFlight() >= PageEncoder::kMaxInFlight && !writeOldest()) {
                encoder.Drop();
                return false;
            }
            encoder.Launch();
        }
        while (encoder.BatchesInFlight() > keep) {
            if (!writeOldest()) {
                encoder.Drop();
                return false;
            }
        }
    } catch (const std::exception& e) {
        LogError("Failed to compress frame - %s", e.what());
        encoder.Drop();
        return false;
    }
    return true;
}

bool TiffFileSave::HoldsFrame(const uint8_t* data, uint64_t size) const
{
    return data && compression.Enabled() && helper && helper->pageEncoder && helper->pageEncoder->Borrows(data, size);
}

bool TiffFileSave::ReleaseFrame(const uint8_t* data, uint64_t size)
{
    return !HoldsFrame(data, size) || FlushPages();
}

bool TiffFileSave::InPageBuffers(const Bitmap& page) const
{
    const Bitmap* spare = helper->spareBitmap.get();
    return spare && (page.data == helper->bitmap->data || page.data == spare->data);
}

Bitmap* TiffFileSave::NextPageBuffer()
{
    Bitmap& first = *helper->bitmap;
    // Uncompressed pages below the window go through it, small compressed
    // ones are copied into the encoder's batches, single pages are closed at
    // once: one buffer serves.
    const PageEncoder* encoder = compression.Enabled() && output && header.frameCount > 1 ? Encoder() : nullptr;
    const bool takeTurns = compression.Enabled() ? encoder && encoder->EncodesInPlace(first)
                                                 : first.size >= TiffOutputFile::kWindowBytes;
    if (!output || header.frameCount < 2 || !takeTurns)
        return &first;
    std::unique_ptr<Bitmap>& spare = helper->spareBitmap;
    if (!spare || spare->width != first.width || spare->height != first.height ||
        spare->format.imageFormat != first.format.imageFormat || spare->format.bitDepth != first.format.bitDepth ||
        spare->format.colorMask != first.format.colorMask) {
        spare.reset();
        try {
            auto page = std::make_unique<Bitmap>(first.width, first.height, first.format);
            page->AllocateData();
            spare = std::move(page);
        } catch (const std::exception&) {
            // Without a second page each page is written before the next is
            // composed, as it always was.
        }
    }
    Bitmap& next = spare && lastLent == first.data ? *spare : first;
    output->Settle(next.data, next.size);
    // The turns leave the page encoded last alone; one still encoded in the
    // buffer (there is no second one) is written first.
    if (encoder && helper->pageEncoder->Borrows(next.data, next.size) && !FlushPages())
        return nullptr;
    return &next;
}

bool TiffFileSave::FlushPages()
{
    // The page in flight first: a failure of it is this call's.
    if ((tiff || contiguous) && output && !output->Drain())
        return false;
    if ((!tiff && !contiguous) || !compression.Enabled() || !helper || !helper->pageEncoder ||
        helper->pageEncoder->QueuedPages() == 0)
        return true;
    // The one still filling started, then every batch in order.
    return WriteEncodedBatches(true, 0);
}

} // namespace vela
