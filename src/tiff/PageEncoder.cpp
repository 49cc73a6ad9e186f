#include "tiff/PageEncoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "bitmap/BitmapFormat.h"
#include "bitmap/TaskSet.h"
#include "common/Exception.h"
#include "tiff/StripEncoder.h"

namespace vela {

namespace {

// One strip of one page: its rows, whether it is differenced, and where its
// encoded bytes go, or (measuring) what they add up to.
struct StripUnit {
    const uint8_t* rows = nullptr;
    StripLayout layout{};
    bool predictor = true;
    std::vector<uint8_t>* out = nullptr;
    std::atomic<uint64_t>* bytes = nullptr;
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

    // Adds `page`'s strips, their outputs in `encoded`, or only their sizes
    // added up in `bytes`.
    void Add(const Bitmap& page, uint32_t rowsPerStrip, bool predictor, EncodedStrips* encoded,
             std::atomic<uint64_t>* bytes = nullptr)
    {
        const StripLayout layout = LayoutOf(page);
        rowsPerStrip = std::max<uint32_t>(rowsPerStrip, 1);
        const size_t count = page.height == 0 ? 0 : (page.height - 1) / rowsPerStrip + 1;
        if (encoded) {
            encoded->count = count;
            if (encoded->strips.size() < count)
                encoded->strips.resize(count);
        }
        for (size_t strip = 0; strip < count; ++strip) {
            const uint32_t firstRow = static_cast<uint32_t>(strip) * rowsPerStrip;
            StripUnit unit{page.data + uint64_t{firstRow} * page.stride, layout, predictor,
                           encoded ? &encoded->strips[strip] : nullptr, bytes};
            unit.layout.rows = std::min(rowsPerStrip, layout.rows - firstRow);
            units.push_back(unit);
        }
    }

    // `scratch` takes the strips that are only measured.
    void EncodeAll(StripEncoder& encoder, std::vector<uint8_t>& scratch)
    {
        for (size_t i = next++; i < units.size(); i = next++) {
            const StripUnit& unit = units[i];
            std::vector<uint8_t>& out = unit.out ? *unit.out : scratch;
            encoder.Encode(unit.rows, unit.layout, out, unit.predictor);
            if (unit.bytes)
                *unit.bytes += out.size();
        }
    }
};

// The workers' encoders: a task takes one for its run and puts it back, so
// that the tasks of two batches in flight share as many encoders as run at
// once.
class PageEncoder::EncoderShelf {
public:
    explicit EncoderShelf(const TiffCompression& compression_) : compression(compression_) {}

    std::unique_ptr<StripEncoder> Take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!encoders.empty()) {
                std::unique_ptr<StripEncoder> encoder = std::move(encoders.back());
                encoders.pop_back();
                return encoder;
            }
        }
        return std::make_unique<StripEncoder>(compression.codec, compression.level, compression.predictor);
    }

    void PutBack(std::unique_ptr<StripEncoder> encoder)
    {
        std::lock_guard<std::mutex> lock(mutex);
        encoders.push_back(std::move(encoder));
    }

private:
    const TiffCompression compression; // the predictor is chosen per strip
    std::mutex mutex;
    std::vector<std::unique_ptr<StripEncoder>> encoders;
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
            if (!job || job->next >= job->units.size())
                return;
            // Put back however the strips end: a failed strip leaves the
            // encoder as usable as any other.
            struct Borrowed {
                EncoderShelf& shelf;
                std::unique_ptr<StripEncoder> encoder;
                ~Borrowed() { shelf.PutBack(std::move(encoder)); }
            } borrowed{*shelf, shelf->Take()};
            job->EncodeAll(*borrowed.encoder, scratch);
        }

        EncoderShelf* shelf = nullptr;
        Job* job = nullptr;
        std::vector<uint8_t> scratch; // strips only measured
    };

    EncodeSet(std::shared_ptr<ThreadPool> pool, EncoderShelf& shelf) : TaskSet(std::move(pool))
    {
        CreateTasksOf<ATask>();
        for (size_t i = 0; i < tasks.size(); ++i)
            TaskAs<ATask>(i).shelf = &shelf;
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
      batches(kMaxInFlight + 1)
{
    if (!compression.Enabled())
        throw Exception("No codec to encode pages with");
    shelf = std::make_unique<EncoderShelf>(compression);
    for (Batch& batch : batches)
        batch.job = std::make_unique<Job>();
}

PageEncoder::~PageEncoder()
{
    // The tasks point into the batches' buffers.
    Drop();
}

PageEncoder::EncodeSet& PageEncoder::SetOf(Batch& batch)
{
    if (!batch.set)
        batch.set = std::make_unique<EncodeSet>(pool, *shelf);
    return *batch.set;
}

void PageEncoder::Run(Job& job)
{
    if (!pageSet)
        pageSet = std::make_unique<EncodeSet>(pool, *shelf);
    pageSet->Start(job);
    pageSet->Wait(); // waits for every task, also when one fails
}

const EncodedStrips& PageEncoder::Encode(const Bitmap& page, uint32_t rowsPerStrip)
{
    if (!inFlight.empty())
        throw Exception("Queued pages must be collected before a page is encoded on its own");
    Job& job = *pageJob;
    job.Clear();
    job.Add(page, rowsPerStrip, compression.predictor, &single);
    RunHere(job, page);
    return single;
}

void PageEncoder::RunHere(Job& job, const Bitmap& page)
{
    if (job.units.size() > 1 && page.size >= kPoolBytes && pool && pool->ThreadCount() > 1) {
        Run(job);
        return;
    }
    if (!local)
        local = std::make_unique<StripEncoder>(compression.codec, compression.level, compression.predictor);
    job.EncodeAll(*local, localScratch);
}

PageEncoder::PredictorSizes PageEncoder::MeasurePredictor(const Bitmap& page, uint32_t rowsPerStrip)
{
    if (!inFlight.empty())
        throw Exception("Queued pages must be collected before a page is measured");
    std::atomic<uint64_t> with{0};
    std::atomic<uint64_t> without{0};
    Job& job = *pageJob;
    job.Clear();
    job.Add(page, rowsPerStrip, true, nullptr, &with);
    job.Add(page, rowsPerStrip, false, nullptr, &without);
    RunHere(job, page);
    return {with.load(), without.load()};
}

void PageEncoder::SetPredictor(bool predictor)
{
    if (QueuedPages() > 0)
        throw Exception("The predictor cannot change while pages are queued");
    compression.predictor = predictor;
}

bool PageEncoder::Batches(const Bitmap& page) const
{
    return page.size < kPoolBytes && pool && pool->ThreadCount() > 1;
}

bool PageEncoder::EncodesInPlace(const Bitmap& page) const
{
    return page.size >= kPoolBytes && pool && pool->ThreadCount() > 1;
}

size_t PageEncoder::QueuedPages() const
{
    size_t pages = Filling().count;
    for (const size_t b : inFlight)
        pages += batches[b].count;
    return pages;
}

void PageEncoder::Queue(const Bitmap& page, uint32_t rowsPerStrip, const std::string& description, bool inPlace)
{
    LayoutOf(page); // refused here, not later on a worker
    Recycle();
    Batch& batch = Filling();
    if (batch.pages.size() <= batch.count)
        batch.pages.resize(batch.count + 1);
    QueuedPage& slot = batch.pages[batch.count];
    slot.inPlace = inPlace;
    if (!inPlace) {
        slot.pixels.resize(page.size);
        if (page.size)
            std::memcpy(slot.pixels.data(), page.data, page.size);
    }
    // A view over the copy (the slot's buffer stays the slot's) or over the
    // caller's bytes.
    slot.page.width = page.width;
    slot.page.height = page.height;
    slot.page.format = page.format;
    slot.page.stride = page.stride;
    slot.page.size = page.size;
    slot.page.AttachData(inPlace ? page.data : slot.pixels.data());
    slot.rowsPerStrip = std::max<uint32_t>(rowsPerStrip, 1);
    slot.description = description;
    slot.encoded.count = 0;
    ++batch.count;
    batch.bytes += page.size;
}

bool PageEncoder::Borrows(const uint8_t* data, uint64_t size) const
{
    const auto within = [&](const Batch& batch) {
        for (size_t i = 0; i < batch.count; ++i) {
            const QueuedPage& queued = batch.pages[i];
            if (queued.inPlace && queued.page.data < data + size && data < queued.page.data + queued.page.size)
                return true;
        }
        return false;
    };
    if (within(Filling()))
        return true;
    for (const size_t b : inFlight)
        if (within(batches[b]))
            return true;
    return false;
}

bool PageEncoder::BatchFull() const
{
    return Filling().bytes >= kPoolBytes || Filling().count >= kBatchPages;
}

void PageEncoder::Recycle()
{
    if (!collected)
        return;
    Batch& done = batches[*collected];
    collected.reset();
    for (size_t i = 0; i < done.count; ++i) {
        std::vector<std::vector<uint8_t>>& strips = done.pages[i].encoded.strips;
        if (strips.capacity() > 0)
            spareStrips.push_back(std::move(strips));
        strips.clear();
        done.pages[i].encoded.count = 0;
    }
    done.count = 0;
    done.bytes = 0;
}

void PageEncoder::Launch()
{
    if (inFlight.size() >= kMaxInFlight)
        throw Exception("The oldest batch in flight must be collected before another one starts");
    Recycle();
    Batch& batch = Filling();
    if (batch.count == 0)
        return;
    Job& job = *batch.job;
    job.Clear();
    for (size_t i = 0; i < batch.count; ++i) {
        QueuedPage& page = batch.pages[i];
        // Buffers of a batch written before, grown already to page size.
        if (page.encoded.strips.capacity() == 0 && !spareStrips.empty()) {
            page.encoded.strips = std::move(spareStrips.back());
            spareStrips.pop_back();
        }
        job.Add(page.page, page.rowsPerStrip, compression.predictor, &page.encoded);
    }
    SetOf(batch).Start(job);
    inFlight.push_back(filling);
    // The next batch fills one neither in flight nor collected.
    for (size_t b = 0; b < batches.size(); ++b) {
        if (std::find(inFlight.begin(), inFlight.end(), b) == inFlight.end()) {
            filling = b;
            break;
        }
    }
    Filling().count = 0;
    Filling().bytes = 0;
}

std::span<const QueuedPage> PageEncoder::Collect()
{
    if (inFlight.empty())
        return {};
    Recycle();
    const size_t b = inFlight.front();
    inFlight.erase(inFlight.begin());
    Batch& batch = batches[b];
    collected = b;
    batch.set->Wait(); // throws the first task's failure once every task is done
    return {batch.pages.data(), batch.count};
}

void PageEncoder::Drop()
{
    for (const size_t b : inFlight) {
        try {
            batches[b].set->Wait();
        } catch (const std::exception&) {
            // The pages are given up: why they could not be encoded no longer matters.
        }
    }
    inFlight.clear();
    collected.reset();
    for (Batch& batch : batches) {
        batch.count = 0;
        batch.bytes = 0;
    }
}

} // namespace vela
