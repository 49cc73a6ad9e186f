#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "common/AtomicFile.h"
#include "frame/KsfFileLoad.h"
#include "tiff/FileSave.h"
#include "tiff/ContiguousStack.h"
#include "tiff/FrameProcessingHelper.h"
#include "tiff/PageEncoder.h"
#include "tiff/StackPageWriter.h"
#include "tiff/TiffCompression.h"
#include "tiff/TiffMetadata.h"
#include "tiff/TiffOutputFile.h"

typedef struct tiff TIFF;

namespace vela {

class Frame;

// Takes the pages a writer composes in place of a file: checks of written
// outputs compose their pages again, exactly as the conversion did, and
// compare them with the file.
class PageSink {
public:
    virtual ~PageSink() = default;
    // Page `pageIndex` (from 0): its samples, rows back to back, as they
    // would be written. False ends the writing as a failed page would.
    virtual bool TakePage(uint32_t pageIndex, const Bitmap& page) = 0;
};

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
    bool IsOpen() const override { return tiff != nullptr || composing || contiguous != nullptr; }
    // Corrects the page numbers when fewer pages than declared were written,
    // then flushes and closes the file.
    void Close() override;
    // Whether the last Close could not get everything into the file (the
    // final flush or the page-number correction failed): the file is then
    // not to be trusted.
    bool CloseFailed() const { return closeFailed; }
    // Whether writing to the file failed (rather than a frame that could not
    // be made into a page).
    bool OutputFailed() const { return closeFailed || (output && output->Failed()); }
    // Why the last Open or Close failed where no line of its own said so, for
    // the caller's line naming the file: the system's reason for a file that
    // could not be created, or that no frame became a page. Empty otherwise.
    const std::string& FailureReason() const { return failureReason; }

    bool WriteFrame(const uint8_t* frameHeader, const uint8_t* extMetadata, const uint8_t* frameData) override;
    bool WriteFrame(const std::shared_ptr<Frame>& frame) override;

    // Pages that are a frame's own pixels, handed in from this source's map,
    // are copied file to file (TiffOutputFile::CopyFrom). Set before Open.
    void CopyPixelsFrom(const KsfFileLoad::FrameDataSource& source) { pixelSource = source; }

    // Pages go to `sink` instead of a file: Open creates nothing, every
    // check of a conversion is still made. Set before Open.
    void ComposeInto(PageSink* sink_) { sink = sink_; }
    // Every byte goes to `proof` instead of a file, which compares it with
    // the file on the disk: the file as a conversion would write it, written
    // nowhere. Set before Open.
    void ProveAgainst(ByteProof* proof_) { proof = proof_; }
    // --manifest: the file's SHA-256 is taken while it is written
    // (TiffOutputFile::HashWhileWriting). Set before Open.
    void HashWhileWriting() { hashing = true; }
    // --verify: every byte written is noted in `log` (WriteLog), corrections
    // in place after the close included (which leave it unable to prove the
    // file). Set before Open.
    void LogWrites(WriteLog* log_) { log = log_; }
    // After Close: the SHA-256 of the file as closed, or empty when it could
    // not be taken on the way (the file was corrected in place afterwards,
    // or not hashed): the caller then hashes the file.
    const std::string& Digest() const { return digest; }

    // The bytes go to `file`'s temporary file, created at Open, instead of
    // to fileName; the caller commits or discards it after Close. Messages
    // keep naming fileName. Set before Open.
    void WriteInto(AtomicFile* file) { target = file; }

    // Pages are compressed with `compression` in strips of whole rows with
    // the horizontal predictor; none (the default) writes each page as one
    // raw strip, as always. A classic file is then judged against its 4 GiB
    // on the bytes actually written. Set before Open.
    void CompressWith(const TiffCompression& compression);
    // Whether compressed strips are differenced: decided by this writer on
    // its first page unless set here (the single files of one recording
    // follow the choice made on the first). PredictorUsed() tells it.
    void UsePredictor(bool predictor);
    bool PredictorChosen() const { return predictorChosen; }
    bool PredictorUsed() const { return compression.predictor; }

    // Stack metadata in the first page (TiffMetadata), for the pages actually
    // written; colour pages are then RGB. The file is then laid out as
    // ContiguousStackWriter writes it: pixel data back to back, directories
    // after them, written when the file is closed. None (the default) leaves
    // every byte as always. ImageJ is refused at Open for files ImageJ
    // cannot open (BigTIFF, 32-bit or colour pages). Set before Open.
    void DescribeWith(TiffMetadata kind) { metadataKind = kind; }

    // The caller leaves each frame's buffers (those handed to WriteFrame)
    // alone until it has called ReleaseFrame for them: a large compressed
    // page that is the frame's own pixels is then encoded where it lies
    // while the next frame is composed, as pages composed in the page
    // buffers are. Set before the first frame.
    void HoldFramePixels() { holdFramePixels = true; }
    // The caller is about to reuse or free [data, data + size): a page still
    // being encoded from there is finished and written first. False when
    // that failed (logged); the file is then lost.
    bool ReleaseFrame(const uint8_t* data, uint64_t size);
    // Whether a page is still being encoded from [data, data + size).
    bool HoldsFrame(const uint8_t* data, uint64_t size) const;

    bool ComposePage(const std::shared_ptr<Frame>& frame);
    // Tries the first page's strips with and without the predictor and keeps
    // the smaller; false (logged) when they cannot be encoded.
    bool ChoosePredictor(const Bitmap& page, uint32_t rowsPerStrip);
    // Writes the page now or, small and compressed in a stack, queues it
    // for encoding with the pages that follow: a failure of a queued page
    // then shows in a later call or in FlushPages. PagesWritten tells the
    // failed page: the one after the last written.
    bool WritePage(const Bitmap& bitmap, const std::string& description);

    // Writes every queued page. False (logged when it is this writer's own
    // refusal) when one could not be written; the rest are dropped.
    bool FlushPages();
    // Pages in the file so far; pages still queued are not counted, nor are
    // those from the first whose bytes were lost on their way to the file
    // in the background (a lent strip, TiffOutputFile::Lend, or a window of
    // small pages).
    uint32_t PagesWritten() const
    {
        if (!output || !output->LostWriteBehind())
            return frameIndex;
        return static_cast<uint32_t>(std::min<uint64_t>(frameIndex, output->FirstPageLost()));
    }

private:
    // The page bitmap the next frame is composed in: in a stack of large
    // pages, the one not being written or encoded. Null when a page still
    // encoded there could not be written (logged).
    Bitmap* NextPageBuffer();
    // Whether `page` is one of the two page buffers that take turns.
    bool InPageBuffers(const Bitmap& page) const;
    void SetPageTags(const BitmapFormat& format, const std::string& description, uint32_t rowsPerStrip);
    // The page's directory after its strips; the page then counts.
    bool FinishPage();
    PageEncoder* Encoder();
    size_t QueuedPages() const
    {
        return compression.Enabled() && helper && helper->pageEncoder ? helper->pageEncoder->QueuedPages() : 0;
    }
    bool WriteEncodedPage(const BitmapFormat& format, const std::string& description, uint32_t rowsPerStrip,
                          const EncodedStrips& strips);
    // With `launchFilled`, hands the batch being filled to the pool (first
    // writing the oldest batch in flight when no more may be); then writes
    // the oldest batches, each once encoded, until no more than `keep` are
    // in flight.
    bool WriteEncodedBatches(bool launchFilled, size_t keep);
    // ImageJ opens this writer's pages; false (logged) when it cannot.
    bool ImageJOpens(const BitmapFormat& page) const;
    // Creates the file (or the target's temporary file): its descriptor, or
    // -1 with the failure logged as TIFFOpen logs it and FailureReason set.
    int CreateOutputFile();
    // The tags of a page of a stack with metadata.
    ContiguousStackWriter::Page ContiguousPage(const BitmapFormat& format, const std::string& description,
                                               uint32_t rowsPerStrip);
    // Close of a stack with metadata: its directories, its header.
    void CloseContiguous();

private:
    // Whether pages carry PageNumber tags: in a file declared with more than
    // one page and no more than PageNumber can count.
    bool NumbersPages() const;

    // The file under libtiff; it outlives `tiff`.
    std::unique_ptr<TiffOutputFile> output;
    // Uncompressed stack pages without stack metadata are written by the
    // converter's own directory writer (libtiff's bytes, without its
    // per-page set-up); every other page through libtiff.
    std::unique_ptr<StackPageWriter> ownPages;
    // Stacks with metadata: pixel data back to back, directories at the close.
    std::unique_ptr<ContiguousStackWriter> contiguous;
    std::vector<const uint8_t*> stripData; // a compressed page's strips, reused
    std::vector<uint64_t> stripSizes;
    TIFF* tiff = nullptr;
    FrameProcessingHelper* helper;
    bool bigTiff;
    // The page count declared at Open, whatever Close later corrects
    // header.frameCount to (see NumbersPages).
    uint32_t declaredPages = 0;
    KsfFileLoad::FrameDataSource pixelSource;
    AtomicFile* target = nullptr;
    PageSink* sink = nullptr;
    ByteProof* proof = nullptr;
    bool hashing = false;
    WriteLog* log = nullptr;
    std::string digest;
    bool composing = false; // open, pages going to `sink`
    bool predictorChosen = false;
    const uint8_t* lastLent = nullptr; // the page buffer written last
    bool holdFramePixels = false; // HoldFramePixels
    bool pageFromFrame = false;   // the page being written is the frame's own pixels
    TiffCompression compression;
    bool closeFailed = false;
    std::string failureReason;
    TiffMetadata metadataKind = TiffMetadata::None;
    StackMetadata stackMetadata;
    StackMetadata::Shape firstPage; // as written, for the metadata
};

} // namespace vela
