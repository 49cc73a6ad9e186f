#pragma once

#include <memory>
#include <string>

#include "common/AtomicFile.h"
#include "frame/KsfFileLoad.h"
#include "tiff/FileSave.h"
#include "tiff/FrameProcessingHelper.h"
#include "tiff/PageEncoder.h"
#include "tiff/TiffCompression.h"
#include "tiff/TiffOutputFile.h"

typedef struct tiff TIFF;

namespace vela {

class Frame;

// Writes stored frames as TIFF pages, one uncompressed strip per page, in a
// classic or a BigTIFF file with a page count declared up front. Each frame
// is assembled, its record re-encoded, its ROIs composed into the helper's
// frame-sized bitmap and that bitmap written straight to libtiff.
class TiffFileSave : public FileSave {
public:
    // The header copy loses its alignment: the records this writer encodes
    // are never padded.
    TiffFileSave(std::string fileName, const KsfHeader& header, std::shared_ptr<Allocator> allocator,
                 FrameProcessingHelper* helper, bool bigTiff);
    ~TiffFileSave() override;

    // Checks the helper and the declared size, then creates or truncates the
    // file. Each failure logs one line (libtiff's own for TIFFOpen).
    bool Open() override;
    bool IsOpen() const override { return tiff != nullptr; }
    // Corrects the page numbers when fewer pages than declared were written,
    // then flushes and closes the file.
    void Close() override;
    // Whether the last Close could not get everything into the file (the
    // final flush or the page-number correction failed): the file is then
    // not to be trusted.
    bool CloseFailed() const { return closeFailed; }

    bool WriteFrame(const uint8_t* frameHeader, const uint8_t* extMetadata, const uint8_t* frameData) override;
    bool WriteFrame(const std::shared_ptr<Frame>& frame) override;

    // Pages that are a frame's own pixels, handed in from this source's map,
    // are copied file to file (TiffOutputFile::CopyFrom). Set before Open.
    void CopyPixelsFrom(const KsfFileLoad::FrameDataSource& source) { pixelSource = source; }

    // The bytes go to `file`'s temporary file, created at Open, instead of
    // to fileName; the caller commits or discards it after Close. Messages
    // keep naming fileName. Set before Open.
    void WriteInto(AtomicFile* file) { target = file; }

    // Pages are compressed with `compression` in strips of whole rows with
    // the horizontal predictor; none (the default) writes each page as one
    // raw strip, as always. A classic file is then judged against its 4 GiB
    // on the bytes actually written. Set before Open.
    void CompressWith(const TiffCompression& compression);

    bool ComposePage(const std::shared_ptr<Frame>& frame);
    bool WritePage(const Bitmap& bitmap, const std::string& description);

private:
    // The page's strips, compressed; false (logged when it is this
    // writer's own refusal) when the page cannot be written.
    bool WriteCompressedStrips(const Bitmap& bitmap, uint32_t rowsPerStrip, uint64_t descriptionBytes);

public:

private:
    // The file under libtiff; it outlives `tiff`.
    std::unique_ptr<TiffOutputFile> output;
    TIFF* tiff = nullptr;
    FrameProcessingHelper* helper;
    bool bigTiff;
    // The page count declared at Open: pages carry PageNumber tags when it
    // is above 1, whatever Close later corrects header.frameCount to.
    uint32_t declaredPages = 0;
    KsfFileLoad::FrameDataSource pixelSource;
    AtomicFile* target = nullptr;
    TiffCompression compression;
    bool closeFailed = false;
};

} // namespace vela
