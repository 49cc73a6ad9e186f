/*
 * Makes pages of a recording's frames by running the stack writer with its output led back into
 * memory. Open takes the page shape from a first Composer, then walks the records to fill the
 * offset lists the other calls index; afterwards only the pool of idle composers changes, under
 * the mutex. Page borrows a composer, which reads the frame, passes it to its TiffFileSave and
 * gets the bitmap back through TakePage. Pages spreads this over threads. Lines logged on the way
 * are caught by Quietly and become the error text.
 */
#include "app/Recording.h"

#include "app/ConsoleControl.h"
#include "app/FrameTable.h"
#include "app/PageSetUp.h"
#include "app/ParticleExport.h"
#include "app/RecordingInfo.h"
#include "common/Log.h"
#include "platform/Platform.h"
#include "platform/UsableCpus.h"
#include "frame/FrameAssembly.h"
#include "frame/KsfFileLoad.h"
#include "tiff/FrameProcessor.h"
#include "tiff/TiffFileSave.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace vela {

namespace {

// The lines logged while `work` ran on this thread, joined: what the
// converter would have said.
template <class Work> auto Quietly(std::string& said, Work&& work)
{
    // Text is added to what `said` already holds: with "a" there and one warning "b" caught it
    // becomes "a; b". A success can leave a warning behind, so the result, not an empty text,
    // tells whether `work` went well.
    std::vector<Log::Entry> lines;
    auto result = [&] {
        Log::Held held(lines);
        return work();
    }();
    for (const Log::Entry& line : lines) {
        if (line.level != Log::Level::Error && line.level != Log::Level::Warning)
            continue;
        said += (said.empty() ? "" : "; ") + line.message;
    }
    return result;
}

} // namespace

// What one thread composes pages with: a reader of its own, the page bitmap,
// the processor's buffers and the colour context, and a page writer that
// hands its pages here instead of to a file.
class Recording::Composer : public PageSink {
public:
    // Keeps a reference to the recording, which must therefore stay at one address and outlive the
    // composer. Open builds the first one before shape and offsets are known; they are looked up
    // at each call, so it can serve pages later.
    explicit Composer(const Recording& recording_) : recording(recording_), reader(recording_.path) {}

    ~Composer() override
    {
        // The writer goes first because it was given a pointer to `helper`, whose page set-up is
        // released next. The processor `helper` points to is a member and outlives both.
        writer.reset();
        ReleasePageSetUp(helper, context);
    }

    // False (logged) when the recording cannot be set up for pages.
    bool Start()
    {
        if (!reader.Open()) {
            LogError("Cannot open input file '%s', skipping", reader.fileName.c_str());
            return false;
        }
        processor = std::make_unique<FrameProcessor>();
        helper.frameProcessor = processor.get();
        if (!PrepareColorContext(helper, context, reader.header, recording.fullProcessing) ||
            !PrepareOutputBitmap(helper, reader.header))
            return false;
        // One writer for every page this thread composes: as many pages as
        // asked for, never counted against a file's limits.
        KsfHeader pages = reader.header;
        pages.frameCount = std::numeric_limits<uint32_t>::max();
        writer = std::make_unique<TiffFileSave>(recording.path, pages, nullptr, &helper, true);
        writer->ComposeInto(this);
        return writer->Open();
    }

    // Composes stored frame `index` into `out` (the page's bytes); false
    // (logged) when it cannot.
    bool Compose(uint32_t index, uint8_t* out_)
    {
        // A conversion's writer sets the record's trajectory block up from
        // the first frame it is given, and holds every later frame to it:
        // this one is given that frame first, so that its pages fail where
        // a conversion's do.
        if (!primed && recording.firstValid && index != *recording.firstValid) {
            std::vector<uint8_t> scratch(recording.PageBytes());
            std::string ignored;
            Quietly(ignored, [&] { return Read(*recording.firstValid, scratch.data()); });
        }
        // Set even when that first frame failed: its lines are dropped, and the frame asked for is
        // judged by its own Read. Without any valid frame there is nothing to prime with.
        primed = true;
        return Read(index, out_);
    }

    // Refuses a page unless Read is waiting for one (`out` is set) and its shape is the one
    // PageBytes is computed from; the copy could otherwise run past the caller's buffer.
    bool TakePage(uint32_t, const Bitmap& page) override
    {
        const uint64_t row = uint64_t(page.width) * recording.samples * recording.sampleBytes;
        if (!out || page.width != recording.width || page.height != recording.height || page.stride < row) {
            LogError("Page of stack index %u has another shape than the recording's", current);
            return false;
        }
        // Rows are packed while copying: 100 pixels of one 2-byte sample make a row of 200 bytes,
        // so with a stride of 256 row 3 is read at 768 and written at 600.
        for (uint32_t y = 0; y < page.height; ++y)
            std::memcpy(out + y * row, page.data + uint64_t(y) * page.stride, size_t(row));
        delivered = true;
        return true;
    }

    // The page bitmap composed into, once started.
    const Bitmap& PageBitmap() const { return *helper.bitmap; }
    // Whether pages are debayered (full processing of a mosaic recording).
    bool Debayers() const { return helper.colorContext != nullptr; }

    // Reads stored frame `index`: its record, metadata and data pointers.
    bool ReadStored(uint32_t index, const uint8_t*& record, const uint8_t*& ext, const uint8_t*& data)
    {
        if (!reader.SeekTo(recording.offsets[index]) || !reader.ReadFrame(&record, &ext, &data)) {
            LogError("Cannot read frame for stack index %u, skipping whole file", index);
            return false;
        }
        return true;
    }

private:
    bool Read(uint32_t index, uint8_t* out_)
    {
        const uint8_t* record = nullptr;
        const uint8_t* ext = nullptr;
        const uint8_t* data = nullptr;
        if (!ReadStored(index, record, ext, data))
            return false;
        out = out_;
        current = index;
        delivered = false;
        // WriteFrame's result alone does not show that TakePage ran, so `delivered` must be set
        // too before the buffer counts as filled. `out` is cleared afterwards so that a page
        // coming outside Read is refused.
        const bool written = writer->WriteFrame(record, ext, data) && delivered;
        out = nullptr;
        return written;
    }

    const Recording& recording;
    KsfFileLoad reader;
    FrameProcessingHelper helper;
    std::unique_ptr<FrameProcessor> processor;
    OzColorContext* context = nullptr;
    std::unique_ptr<TiffFileSave> writer;
    bool primed = false;
    uint8_t* out = nullptr;
    uint32_t current = 0;
    bool delivered = false;
};

// Defaulted here, where Composer is complete, because destroying the pool needs its destructor.
// `idle` is declared last and so goes first, while the members its composers refer to still exist.
Recording::~Recording() = default;

// The order of steps matters: the page shape comes first because PageBytes enters the plain-frame
// test, and that test comes before the record walk, which stores pixel offsets by its outcome.
std::unique_ptr<Recording> Recording::Open(const std::string& path, bool fullProcessing, std::string& error)
{
    error.clear();
    std::unique_ptr<Recording> recording(new Recording());
    recording->path = path;
    recording->fullProcessing = fullProcessing;
    const bool opened = Quietly(error, [&] {
        KsfFileLoad reader(path);
        if (!reader.Open()) {
            LogError("Cannot open input file '%s', skipping", path.c_str());
            return false;
        }
        recording->header = reader.header;
        const KsfHeader& h = reader.header;
        // The pages' shape and how they are made, from the first composer,
        // which then serves the first page asked for.
        auto composer = std::make_unique<Composer>(*recording);
        if (!composer->Start())
            return false;
        const Bitmap& page = composer->PageBitmap();
        recording->width = page.width;
        recording->height = page.height;
        recording->samples = page.format.pixelType == BitmapPixelType::Rgb ? 3 : 1;
        recording->sampleBytes = page.format.dataType == BitmapDataType::UInt8    ? 1
                                 : page.format.dataType == BitmapDataType::UInt16 ? 2
                                                                                  : 4;
        // Stored pixels are the page when nothing is composed: no embedded
        // metadata, no packing, no debayering, no padding after them.
        const bool plainFrames = !(h.version >= KsfVersion::FrameLayout && (h.flags & kKsfFlagMetadata)) &&
                                 !(h.version >= KsfVersion::Compression && h.imageCompression != 0) &&
                                 !composer->Debayers() && !KsfPaddingInForce(h) &&
                                 KsfFrameDataSize(h) == recording->PageBytes();
        recording->idle.push_back(std::move(composer));
        FrameTableOutput table(path, h);
        table.BeginInMemory();
        const bool whole = FillFrameTableFromRecords(
            reader, FrameTableOutputs::StackPages, "", table, false,
            [&](uint32_t i, uint64_t offset, const uint8_t* record) {
                recording->offsets.push_back(offset);
                // Counts on the reader standing just behind the frame's pixels, as plain frames
                // have no padding: position 10000 with 8000 data bytes gives 2000. Other
                // recordings store 0, which keeps this list in step with `offsets`.
                recording->dataOffsets.push_back(plainFrames ? reader.Position() - KsfFrameDataSize(h) : 0);
                if (!recording->firstValid && KsfReadFrameHeader(record, h.frameHeaderSize).frameNr != 0)
                    recording->firstValid = i;
            });
        if (!whole)
            return false;
        recording->plainFrames = plainFrames;
        table.Finish();
        recording->frameTable = table.Text();
        return true;
    });
    if (!opened)
        return nullptr;
    return recording;
}

std::unique_ptr<Recording::Composer> Recording::TakeComposer(std::string& error) const
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!idle.empty()) {
            std::unique_ptr<Composer> composer = std::move(idle.back());
            idle.pop_back();
            return composer;
        }
    }
    // Built outside the lock, so other threads can take and return composers while this one opens
    // the file.
    auto composer = std::make_unique<Composer>(*this);
    if (!Quietly(error, [&] { return composer->Start(); }))
        return nullptr;
    return composer;
}

void Recording::GiveBack(std::unique_ptr<Composer> composer) const
{
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(composer));
}

bool Recording::Page(uint32_t index, uint8_t* out, std::string& error) const
{
    error.clear();
    if (index >= Frames()) {
        error = "No stack index " + std::to_string(index) + " in '" + path + "': it has " +
                std::to_string(Frames()) + " frame(s)";
        return false;
    }
    std::unique_ptr<Composer> composer = TakeComposer(error);
    if (!composer)
        return false;
    const bool composed = Quietly(error, [&] { return composer->Compose(index, out); });
    if (!composed && error.empty())
        error = "Cannot make a page of stack index " + std::to_string(index);
    // Given back after a failure too, so a bad frame does not cost the pool a reader and its
    // set-up.
    GiveBack(std::move(composer));
    return composed;
}

bool Recording::Pages(uint32_t first, uint32_t count, uint8_t* out, unsigned threads, std::string& error) const
{
    error.clear();
    // Compared by subtraction because first + count could wrap in 32 bits. With 10 frames, first 8
    // and count 3 is refused since 3 > 2; first 10 and count 0 passes as an empty request.
    if (first > Frames() || count > Frames() - first) {
        error = "No stack indices " + std::to_string(first) + " to " + std::to_string(uint64_t(first) + count) +
                " in '" + path + "': it has " + std::to_string(Frames()) + " frame(s)";
        return false;
    }
    if (threads == 0)
        threads = cpus::Usable();
    // No more threads than pages, and at least one, since the calling thread works too: 3 pages on
    // 8 CPUs give 3, two of them started below.
    threads = std::min<unsigned>(threads, std::max<uint32_t>(count, 1));
    const uint64_t bytes = PageBytes();
    std::atomic<uint32_t> next{0};
    std::mutex failure;
    std::string firstError;
    std::optional<uint32_t> failedAt;
    // Keeps the failure of the lowest page in whatever order threads finish: if page 7 fails
    // before page 4, page 4's error is reported.
    const auto fail = [&](uint32_t k, const std::string& why) {
        std::lock_guard<std::mutex> lock(failure);
        if (!failedAt || k < *failedAt) {
            failedAt = k;
            firstError = why;
        }
    };
    // Each thread draws its next page from the shared counter, so a slow page holds up only its
    // own thread. Pages are separate ranges of `out` and need no lock.
    const auto work = [&] {
        // Plain frames: one read from the file into the page's place.
        const int fd = plainFrames ? platform::OpenForReading(path) : -1;
        std::string why;
        for (uint32_t k = next++; k < count; k = next++) {
            uint8_t* page = out + uint64_t(k) * bytes;
            if (fd >= 0) {
                uint64_t done = 0;
                // A read may return fewer bytes than asked for, so it goes on from `done`. An
                // interrupted read is repeated; end of file or another error leaves the page
                // short, and Page then composes it whole or supplies the error. A file that could
                // not be opened goes to Page directly.
                while (done < bytes) {
                    const int64_t got =
                        platform::ReadAt(fd, page + done, size_t(bytes - done), dataOffsets[first + k] + done);
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got <= 0)
                        break;
                    done += uint64_t(got);
                }
                if (done == bytes)
                    continue;
            }
            if (!Page(first + k, page, why))
                fail(k, why);
        }
        if (fd >= 0)
            platform::CloseFile(fd);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    error = firstError;
    return !failedAt;
}

std::optional<uint64_t> Recording::StoredPixelsOffset(uint32_t index) const
{
    if (!plainFrames || index >= Frames())
        return std::nullopt;
    return dataOffsets[index];
}

std::string Recording::InfoJson() const
{
    // The lines can be dropped because SummarizeRecording puts the reason it stopped into the
    // summary, and the JSON carries it.
    std::string ignored;
    return Quietly(ignored, [&] { return FormatSummaryJson(SummarizeRecording(path)); });
}

bool Recording::ParticlesCsv(uint32_t index, std::string& csv, std::string& error) const
{
    csv.clear();
    error.clear();
    if (index >= Frames()) {
        error = "No stack index " + std::to_string(index) + " in '" + path + "'";
        return false;
    }
    std::unique_ptr<Composer> composer = TakeComposer(error);
    if (!composer)
        return false;
    const bool made = Quietly(error, [&] {
        const uint8_t* record = nullptr;
        const uint8_t* ext = nullptr;
        const uint8_t* data = nullptr;
        if (!composer->ReadStored(index, record, ext, data))
            return false;
        const KsfFrameHeader fields = KsfReadFrameHeader(record, header.frameHeaderSize);
        if (!(fields.frameFlags & kKsfFrameFlagTrajectories))
            return true; // no table, as the export writes none
        // Built with Borrow on pointers from this composer's reader, so the frame must be gone
        // before the composer goes back to the pool; being local to this lambda, it is.
        const std::shared_ptr<Frame> frame = AssembleFrame(header, record, data, FrameData::Borrow);
        if (!frame) {
            LogError("Cannot reconstruct frame for stack index %u, frame number %u, skipping this frame", index,
                     fields.frameNr);
            return false;
        }
        bool ok = true;
        const std::optional<std::string> text = ParticleCsvText(frame, ok);
        if (text)
            csv = *text;
        return ok;
    });
    GiveBack(std::move(composer));
    return made;
}

} // namespace vela
