#include "tiff/PageEncoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "bitmap/BitmapFormat.h"
#include "bitmap/TaskSet.h"
#include "common/Exception.h"
#include "tiff/StripEncoder.h"

namespace vela {

namespace {

// One strip of one page: its rows and where its encoded bytes go.
struct StripUnit {
    const uint8_t* rows = nullptr;
    StripLayout layout{};
    std::vector<uint8_t>* out = nullptr;
};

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

uint64_t EncodedStrips::Bytes() const
{
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += strips[i].size();
    return total;
}

// The strips of one page or of a batch of pages, shared by the tasks: each
// takes the next strip not yet taken, so that strips that encode slowly do
// not hold a fixed share back.
struct PageEncoder::Job {
    std::vector<StripUnit> units; // kept from job to job
    std::atomic<size_t> next{0};

    void Clear()
    {
        units.clear();
        next = 0;
    }

    // Adds `page`'s strips, their outputs in `encoded`.
    void Add(const Bitmap& page, uint32_t rowsPerStrip, EncodedStrips& encoded)
    {
        const StripLayout layout = LayoutOf(page);
        rowsPerStrip = std::max<uint32_t>(rowsPerStrip, 1);
        encoded.count = page.height == 0 ? 0 : (page.height - 1) / rowsPerStrip + 1;
        if (encoded.strips.size() < encoded.count)
            encoded.strips.resize(encoded.count);
        for (size_t strip = 0; strip < encoded.count; ++strip) {
            const uint32_t firstRow = static_cast<uint32_t>(strip) * rowsPerStrip;
            StripUnit unit{page.data + uint64_t{firstRow} * page.stride, layout, &encoded.strips[strip]};
            unit.layout.rows = std::min(rowsPerStrip, layout.rows - firstRow);
            units.push_back(unit);
        }
    }

    void EncodeAll(StripEncoder& encoder)
    {
        for (size_t i = next++; i < units.size(); i = next++)
            encoder.Encode(units[i].rows, units[i].layout, *units[i].out);
    }
};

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
                encoder = std::make_unique<StripEncoder>(compression.codec, compression.level, compression.predictor);
            job->EncodeAll(*encoder);
        }

        TiffCompression compression;
        Job* job = nullptr;
        std::unique_ptr<StripEncoder> encoder; // made on the worker's first strip, then kept
    };

    EncodeSet(std::shared_ptr<ThreadPool> pool, const TiffCompression& compression) : TaskSet(std::move(pool))
    {
        CreateTasksOf<ATask>();
        for (size_t i = 0; i < tasks.size(); ++i)
            TaskAs<ATask>(i).compression = compression;
    }

    void Start(Job& job)
    {
        for (size_t i = 0; i < tasks.size(); ++i)
            TaskAs<ATask>(i).job = &job;
        Execute();
    }
};

PageEncoder::PageEncoder(const TiffCompression& compression_, std::shared_ptr<ThreadPool> pool_)
    : compression(compression_), pool(std::move(pool_)), pageJob(std::make_unique<Job>()),
      batchJob(std::make_unique<Job>())
{
    if (!compression.Enabled())
        throw Exception("No codec to encode pages with");
}

PageEncoder::~PageEncoder()
{
    // The tasks point into the batch's buffers.
    Drop();
}

void PageEncoder::Run(Job& job)
{
    if (!set)
        set = std::make_unique<EncodeSet>(pool, compression);
    set->Start(job);
    set->Wait(); // waits for every task, also when one fails
}

const EncodedStrips& PageEncoder::Encode(const Bitmap& page, uint32_t rowsPerStrip)
{
    if (inFlight)
        throw Exception("Queued pages must be collected before a page is encoded on its own");
    Job& job = *pageJob;
    job.Clear();
    job.Add(page, rowsPerStrip, single);
    if (job.units.size() > 1 && page.size >= kPoolBytes && pool && pool->ThreadCount() > 1) {
        Run(job);
        return single;
    }
    if (!local)
        local = std::make_unique<StripEncoder>(compression.codec, compression.level, compression.predictor);
    job.EncodeAll(*local);
    return single;
}

bool PageEncoder::Batches(const Bitmap& page) const
{
    return page.size < kPoolBytes && pool && pool->ThreadCount() > 1;
}

void PageEncoder::Queue(const Bitmap& page, uint32_t rowsPerStrip, const std::string& description)
{
    LayoutOf(page); // refused here, not later on a worker
    if (filling.pages.size() <= filling.count)
        filling.pages.resize(filling.count + 1);
    QueuedPage& slot = filling.pages[filling.count];
    slot.pixels.resize(page.size);
    if (page.size)
        std::memcpy(slot.pixels.data(), page.data, page.size);
    // A view over the copy; the slot's buffer stays the slot's.
    slot.page.width = page.width;
    slot.page.height = page.height;
    slot.page.format = page.format;
    slot.page.stride = page.stride;
    slot.page.size = page.size;
    slot.page.AttachData(slot.pixels.data());
    slot.rowsPerStrip = std::max<uint32_t>(rowsPerStrip, 1);
    slot.description = description;
    slot.encoded.count = 0;
    ++filling.count;
    filling.bytes += page.size;
}

bool PageEncoder::BatchFull() const
{
    return filling.bytes >= kPoolBytes || filling.count >= kBatchPages;
}

void PageEncoder::Launch()
{
    if (inFlight)
        throw Exception("The batch in flight must be collected before the next one starts");
    if (filling.count == 0)
        return;
    Job& job = *batchJob;
    job.Clear();
    for (size_t i = 0; i < filling.count; ++i)
        job.Add(filling.pages[i].page, filling.pages[i].rowsPerStrip, filling.pages[i].encoded);
    std::swap(filling, flying);
    filling.count = 0;
    filling.bytes = 0;
    if (!set)
        set = std::make_unique<EncodeSet>(pool, compression);
    inFlight = true;
    set->Start(job);
}

std::span<const QueuedPage> PageEncoder::Collect()
{
    if (!inFlight)
        return {};
    inFlight = false;
    set->Wait(); // throws the first task's failure once every task is done
    return {flying.pages.data(), flying.count};
}

void PageEncoder::Drop()
{
    if (inFlight) {
        inFlight = false;
        try {
            set->Wait();
        } catch (const std::exception&) {
            // The pages are given up: why they could not be encoded no longer matters.
        }
    }
    flying.count = 0;
    flying.bytes = 0;
    filling.count = 0;
    filling.bytes = 0;
}

} // namespace vela
