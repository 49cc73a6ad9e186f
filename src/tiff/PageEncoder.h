#pragma once

#include <cstdint>
#include <memory>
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

// A small page queued for encoding: a copy of its pixels and what its
// directory needs, so that the caller's page buffer is free for the next
// frame while this one is encoded.
struct QueuedPage {
    Bitmap page; // over `pixels`
    std::vector<uint8_t> pixels;
    uint32_t rowsPerStrip = 1;
    std::string description;
    EncodedStrips encoded;
};

// Encodes pages in strips with one codec. A large page is split over the
// thread pool, several strips at once. Small pages of a stack are queued in
// batches instead: while the pool encodes one batch, the caller composes the
// pages of the next, so several pages are in flight and no worker waits for
// a page to be written. Encoders and buffers are kept from page to page.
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

    // Whether `page` goes through the batches: a small page, with a pool
    // of more than one worker to overlap with.
    bool Batches(const Bitmap& page) const;

    // Copies `page` into the batch being filled. Throws Exception for a
    // page that cannot be encoded (still packed, gaps between lines).
    void Queue(const Bitmap& page, uint32_t rowsPerStrip, const std::string& description);
    // Whether the batch being filled should be launched.
    bool BatchFull() const;
    // Pages queued and not yet collected.
    size_t QueuedPages() const { return filling.count + (inFlight ? flying.count : 0); }

    // Starts encoding the filled batch on the pool. The batch before it must
    // have been collected.
    void Launch();
    // Waits for the batch in flight and returns its pages in queue order
    // (none when nothing is in flight); they stay valid until the next
    // Launch. Throws Exception when a strip could not be encoded.
    std::span<const QueuedPage> Collect();
    // Forgets every queued page, waiting for the batch in flight: after a
    // failure, or when the file they were meant for is given up.
    void Drop();

private:
    class EncodeSet;
    struct Batch {
        std::vector<QueuedPage> pages; // slots kept from batch to batch
        size_t count = 0;
        uint64_t bytes = 0;
    };
    struct Job;

    void Run(Job& job);

    TiffCompression compression;
    std::shared_ptr<ThreadPool> pool;
    std::unique_ptr<StripEncoder> local;
    std::unique_ptr<EncodeSet> set;
    std::unique_ptr<Job> pageJob;
    std::unique_ptr<Job> batchJob;
    EncodedStrips single;
    Batch filling;
    Batch flying;
    bool inFlight = false;
};

} // namespace vela
