#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bitmap/Bitmap.h"
#include "bitmap/ThreadPool.h"
#include "tiff/TiffCompression.h"

namespace vela {

class StripEncoder;

// Encodes the strips of one page at a time with one codec: several strips
// at once on the thread pool for a large page, on the calling thread for a
// small one, where handing work over would cost more than it saves. Encoders
// and strip buffers are kept from page to page.
class PageEncoder {
public:
    // Pages below this many bytes are encoded on the calling thread.
    static constexpr uint64_t kPoolBytes = 512 * 1024;

    explicit PageEncoder(const TiffCompression& compression,
                         std::shared_ptr<ThreadPool> pool = ThreadPool::Instance());
    ~PageEncoder();

    PageEncoder(const PageEncoder&) = delete;
    PageEncoder& operator=(const PageEncoder&) = delete;

    // Encodes `page` (uncompressed, lines without gaps) in strips of
    // `rowsPerStrip` rows, the last one shorter. The page is read, never
    // changed. Throws Exception when a strip cannot be encoded; nothing is
    // left running then.
    void Encode(const Bitmap& page, uint32_t rowsPerStrip);

    const TiffCompression& Compression() const { return compression; }

    // The strips of the last Encode, in order.
    size_t StripCount() const { return stripCount; }
    const std::vector<uint8_t>& Strip(size_t i) const { return strips[i]; }
    uint64_t EncodedBytes() const;

private:
    class EncodeSet;

    TiffCompression compression;
    std::shared_ptr<ThreadPool> pool;
    std::unique_ptr<StripEncoder> local;
    std::unique_ptr<EncodeSet> set;
    std::vector<std::vector<uint8_t>> strips;
    size_t stripCount = 0;
};

} // namespace vela
