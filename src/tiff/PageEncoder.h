#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitmap/Bitmap.h"
#include "bitmap/ThreadPool.h"
#include "tiff/TiffCompression.h"

namespace vela {

class StripEncoder;

// One page's strips, encoded, in order.
struct EncodedStrips {
    std::vector<std::vector<uint8_t>> strips; // kept from use to use; only the first `count` are this page's
    size_t count = 0;

    uint64_t Bytes() const;
    std::span<const std::vector<uint8_t>> View() const { return {strips.data(), count}; }
};

// A page queued for encoding and what its directory needs. A small page is
// a copy of its pixels, so that the caller's page buffer is free for the
// next frame while this one is encoded; a large one is encoded where it
// lies (see Queue).
struct QueuedPage {
    Bitmap page; // over `pixels`, or over the caller's bytes
    std::vector<uint8_t> pixels;
    bool inPlace = false;
    uint32_t rowsPerStrip = 1;
    std::string description;
    EncodedStrips encoded;
};

// Encodes pages in strips with one codec, several strips at once on the
// thread pool. The pages of a stack are queued in batches: small pages are
// copied, many to a batch, a large one is a batch of its own and is encoded
// where it lies. While the pool encodes one batch, the caller writes the
// batch before it and composes the next pages, so the workers never wait
// for a page to be composed or written. Encoders and buffers are kept from
// page to page.
class PageEncoder {
public:
    // Pages below this many bytes are too small to split: they are encoded
    // on the calling thread, or queued in batches of about this many bytes.
    static constexpr uint64_t kPoolBytes = 512 * 1024;
    static constexpr size_t kBatchPages = 256;

    explicit PageEncoder(const TiffCompression& compression,
                         std::shared_ptr<ThreadPool> pool = ThreadPool::Instance());
    ~PageEncoder(); // waits for a batch in flight

    PageEncoder(const PageEncoder&) = delete;
    PageEncoder& operator=(const PageEncoder&) = delete;

    const TiffCompression& Compression() const { return compression; }

    // Encodes `page` (uncompressed, lines without gaps) now, in strips of
    // `rowsPerStrip` rows, the last one shorter. The page is read, never
    // changed. Throws Exception when a strip cannot be encoded; nothing is
    // left running then. Queued pages are not touched.
    const EncodedStrips& Encode(const Bitmap& page, uint32_t rowsPerStrip);

    // The encoded size of `page`'s strips with and without the predictor,
    // encoded both ways over the pool (nothing kept), as Encode splits a
    // page. Nothing may be in flight. Throws Exception as Encode does.
    struct PredictorSizes {
        uint64_t with = 0;
        uint64_t without = 0;
    };
    PredictorSizes MeasurePredictor(const Bitmap& page, uint32_t rowsPerStrip);
    // Encodes later pages with or without the predictor; nothing may be queued.
    void SetPredictor(bool predictor);

    // Whether `page` goes through the batches as a copy: a small page, with
    // a pool of more than one worker to overlap with.
    bool Batches(const Bitmap& page) const;
    // Whether `page` may be queued in place: a large page, with such a pool.
    bool EncodesInPlace(const Bitmap& page) const;

    // Queues `page` in the batch being filled: copied, or with `inPlace`
    // encoded where it lies, which the caller then leaves alone until the
    // batch is collected or dropped (Borrows tells). Throws Exception for a
    // page that cannot be encoded (still packed, gaps between lines).
    void Queue(const Bitmap& page, uint32_t rowsPerStrip, const std::string& description, bool inPlace = false);
    // Whether a page queued in place, not yet collected, lies in
    // [data, data + size).
    bool Borrows(const uint8_t* data, uint64_t size) const;
    // Whether the batch being filled should be launched.
    bool BatchFull() const;
    // Pages queued and not yet collected.
    size_t QueuedPages() const;
    // Batches being encoded.
    size_t BatchesInFlight() const { return inFlight.size(); }

    // Batches encoded at once at most: while one is written, the workers go
    // on with the next, and a worker done with one batch's last strips
    // starts on the next one's.
    static constexpr size_t kMaxInFlight = 2;

    // Starts encoding the filled batch on the pool; fewer than
    // kMaxInFlight batches may be in flight.
    void Launch();
    // Waits for the oldest batch in flight and returns its pages in queue
    // order (none when nothing is in flight); they stay valid until the
    // next Queue or Launch, so that the next batch may be launched after
    // they are written. Throws Exception when a strip could not be encoded.
    std::span<const QueuedPage> Collect();
    // Forgets every queued page, waiting for the batches in flight: after a
    // failure, or when the file they were meant for is given up.
    void Drop();

private:
    class EncodeSet;
    class EncoderShelf;
    struct Job;
    // A batch and what encodes it, kept from batch to batch.
    struct Batch {
        std::vector<QueuedPage> pages; // slots kept from batch to batch
        size_t count = 0;
        uint64_t bytes = 0;
        std::unique_ptr<Job> job;
        std::unique_ptr<EncodeSet> set;
    };

    void Run(Job& job);
    // Runs `job` over the pool when `page` is worth splitting, else here.
    void RunHere(Job& job, const Bitmap& page);
    Batch& Filling() { return batches[filling]; }
    const Batch& Filling() const { return batches[filling]; }
    EncodeSet& SetOf(Batch& batch);
    // The batch collected last is done with: its encoded strips go back to
    // the shelf for the next batch launched.
    void Recycle();

    TiffCompression compression;
    std::shared_ptr<ThreadPool> pool;
    std::unique_ptr<StripEncoder> local;
    std::vector<uint8_t> localScratch;
    // The workers' encoders, shared by every batch's tasks: no more are
    // made than workers run at once.
    std::unique_ptr<EncoderShelf> shelf;
    std::unique_ptr<Job> pageJob;
    std::unique_ptr<EncodeSet> pageSet;
    EncodedStrips single;
    // The batch being filled, those in flight (oldest first), the one
    // collected last, whose pages are being written.
    std::vector<Batch> batches;
    size_t filling = 0;
    std::vector<size_t> inFlight;
    std::optional<size_t> collected;
    // Encoded strip buffers of written batches, handed to the next batch
    // launched, so that only the batches in flight hold encoded pages.
    std::vector<std::vector<std::vector<uint8_t>>> spareStrips;
};

} // namespace vela
