#include "tiff/PageEncoder.h"

#include <algorithm>
#include <atomic>

#include "bitmap/BitmapFormat.h"
#include "bitmap/TaskSet.h"
#include "common/Exception.h"
#include "tiff/StripEncoder.h"

namespace vela {

namespace {

// One page's job, shared by the tasks: each takes the next strip not yet
// taken, so that strips that encode slowly do not hold a fixed share back.
struct PageJob {
    const Bitmap* page = nullptr;
    StripLayout layout{};
    uint32_t rowsPerStrip = 1;
    uint32_t stripCount = 0;
    std::vector<std::vector<uint8_t>>* out = nullptr;
    std::atomic<uint32_t> next{0};
};

void EncodeStrip(StripEncoder& encoder, const PageJob& job, uint32_t strip)
{
    StripLayout layout = job.layout;
    const uint32_t firstRow = strip * job.rowsPerStrip;
    layout.rows = std::min(job.rowsPerStrip, job.layout.rows - firstRow);
    encoder.Encode(job.page->data + uint64_t{firstRow} * job.page->stride, layout, (*job.out)[strip]);
}

StripLayout LayoutOf(const Bitmap& page)
{
    if (page.format.imageCompression != ImageCompression::None)
        throw Exception("Cannot compress a page that is still packed");
    const uint16_t samples = static_cast<uint16_t>(SamplesPerPixel(page.format.pixelType));
    const uint16_t bytes = static_cast<uint16_t>(BytesPerSample(page.format.dataType));
    if (page.stride != uint64_t{page.width} * samples * bytes)
        throw Exception("Cannot compress a page whose lines have gaps");
    return {page.width, page.height, samples, bytes};
}

} // namespace

class PageEncoder::EncodeSet : public TaskSet {
public:
    class ATask : public Task {
    public:
        ATask(std::shared_ptr<Semaphore> semaphore, uint64_t index, uint64_t count)
            : Task(std::move(semaphore), index, count)
        {
        }

        void Run() override
        {
            if (!job)
                return;
            if (!encoder)
                encoder = std::make_unique<StripEncoder>(compression.codec, compression.level);
            for (uint32_t strip = job->next++; strip < job->stripCount; strip = job->next++)
                EncodeStrip(*encoder, *job, strip);
        }

        TiffCompression compression;
        PageJob* job = nullptr;
        std::unique_ptr<StripEncoder> encoder; // made on the worker's first strip, then kept
    };

    EncodeSet(std::shared_ptr<ThreadPool> pool, const TiffCompression& compression) : TaskSet(std::move(pool))
    {
        CreateTasksOf<ATask>();
        for (size_t i = 0; i < tasks.size(); ++i)
            TaskAs<ATask>(i).compression = compression;
    }

    void Run(PageJob& job)
    {
        for (size_t i = 0; i < tasks.size(); ++i)
            TaskAs<ATask>(i).job = &job;
        Execute();
        Wait();
    }
};

PageEncoder::PageEncoder(const TiffCompression& compression_, std::shared_ptr<ThreadPool> pool_)
    : compression(compression_), pool(std::move(pool_))
{
    if (!compression.Enabled())
        throw Exception("No codec to encode pages with");
}

PageEncoder::~PageEncoder() = default;

void PageEncoder::Encode(const Bitmap& page, uint32_t rowsPerStrip)
{
    PageJob job;
    job.page = &page;
    job.layout = LayoutOf(page);
    job.rowsPerStrip = std::max<uint32_t>(rowsPerStrip, 1);
    job.stripCount = page.height == 0 ? 0 : (page.height - 1) / job.rowsPerStrip + 1;
    if (strips.size() < job.stripCount)
        strips.resize(job.stripCount);
    job.out = &strips;
    stripCount = job.stripCount;

    if (job.stripCount > 1 && page.size >= kPoolBytes && pool && pool->ThreadCount() > 1) {
        if (!set)
            set = std::make_unique<EncodeSet>(pool, compression);
        set->Run(job); // waits for every task, also when one fails
        return;
    }
    if (!local)
        local = std::make_unique<StripEncoder>(compression.codec, compression.level);
    for (uint32_t strip = 0; strip < job.stripCount; ++strip)
        EncodeStrip(*local, job, strip);
}

uint64_t PageEncoder::EncodedBytes() const
{
    uint64_t total = 0;
    for (size_t i = 0; i < stripCount; ++i)
        total += strips[i].size();
    return total;
}

} // namespace vela
