#include "app/StoredFrames.h"

#include "app/ConsoleControl.h"
#include "app/ProgressDisplay.h"
#include "common/Log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vela {

namespace {

// Frames of this size or more are read on a thread of their own while the
// frame before them is converted: reading then costs no time of the run's
// own. Smaller frames come from the reader's read-ahead at a cost below
// what handing each to another thread would take.
constexpr uint64_t kReadAheadThreadBytes = uint64_t(512) << 10;

// Frames read ahead and not yet given back: the one being converted and
// two more, unless the walk says otherwise. Memory stays at three frames
// whatever the file's length.
constexpr uint32_t kFramesInFlight = 3;

// What the walk does with stored frame `index` once it is read (`read`
// false: it could not be). False ends the walk.
bool TakeFrame(uint32_t index, bool read, StoredFrame& frame, const KsfFileLoad& reader, bool& ok,
               ProgressDisplay* progress, const std::function<bool(const StoredFrame&)>& visit,
               const std::function<void(const StoredFrame&)>& seen, bool quiet)
{
    if (!read) {
        if (!quiet)
            LogError("Cannot read frame for stack index %u, skipping whole file", index);
        ok = false;
        return false;
    }
    if (progress)
        progress->FrameDone(uint64_t{reader.header.frameHeaderSize} + KsfFrameDataSize(reader.header));
    frame.index = index;
    frame.fields = KsfReadFrameHeader(frame.record, reader.header.frameHeaderSize);
    if (seen)
        seen(frame);
    if (frame.fields.frameNr == 0) {
        if (!quiet)
            LogError("Invalid frame number for stack index %u, skipping this frame", index);
        ok = false;
        return true;
    }
    return visit(frame);
}

// A thread that reads the stored frames of an open reader in order into a
// ring of frame buffers, while the walk converts the frames before them.
// The walk alone logs, counts progress and looks at stop requests, so
// messages keep the order and texts of a walk without the thread. The
// reader belongs to the thread until the ring is destroyed.
class FrameReadAhead {
public:
    FrameReadAhead(KsfFileLoad& reader_, uint32_t frames) : reader(reader_), slots(std::max<uint32_t>(frames, 2))
    {
        thread = std::thread([this] { ReadAll(); });
    }

    ~FrameReadAhead()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }

    FrameReadAhead(const FrameReadAhead&) = delete;
    FrameReadAhead& operator=(const FrameReadAhead&) = delete;

    // Waits for frame `index` (taken in order); false when it could not be
    // read.
    bool Take(uint32_t index, StoredFrame& frame)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return produced > index; });
        const Slot& slot = slots[index % slots.size()];
        frame.record = slot.record;
        frame.extMetadata = slot.extMetadata;
        frame.data = slot.data;
        return slot.read;
    }

    // The walk is done with every frame before `index`: their buffers may be
    // read into.
    void GiveBackBefore(uint32_t index)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = std::max(released, index);
        }
        changed.notify_all();
    }

private:
    struct Slot {
        KsfFileLoad::FrameBuffers buffers;
        const uint8_t* record = nullptr;
        const uint8_t* extMetadata = nullptr;
        const uint8_t* data = nullptr;
        bool read = false;
    };

    void ReadAll()
    {
        for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || i - released < slots.size(); });
                if (stop)
                    return;
            }
            Slot& slot = slots[i % slots.size()];
            slot.read = reader.ReadFrame(slot.buffers, &slot.record, &slot.extMetadata, &slot.data);
            {
                std::lock_guard<std::mutex> lock(mutex);
                produced = i + 1;
            }
            changed.notify_all();
            if (!slot.read)
                return; // the walk ends at this frame
        }
    }

    KsfFileLoad& reader;
    std::vector<Slot> slots;
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t produced = 0; // frames read (or failed), in order
    uint32_t released = 0; // frames the walk has given back
    bool stop = false;
    std::thread thread; // last: starts once everything it reads is built
};

} // namespace

bool WalkStoredFrames(KsfFileLoad& reader, bool& ok, ProgressDisplay* progress,
                      const std::function<bool(const StoredFrame&)>& visit,
                      const std::function<void(const StoredFrame&)>& seen, bool quiet)
{
    return WalkStoredFrames(reader, ok, progress, visit, seen, quiet, FrameHold{});
}

bool WalkStoredFrames(KsfFileLoad& reader, bool& ok, ProgressDisplay* progress,
                      const std::function<bool(const StoredFrame&)>& visit,
                      const std::function<void(const StoredFrame&)>& seen, bool quiet, const FrameHold& hold)
{
    const uint32_t count = reader.header.frameCount;
    std::unique_ptr<FrameReadAhead> ahead;
    // Mapped frame data needs no reading at all.
    if (count > 1 && KsfFrameDataSize(reader.header) >= kReadAheadThreadBytes && !reader.MappedFrameData().map)
        ahead = std::make_unique<FrameReadAhead>(reader, hold.ringFrames);
    // The ring needs a buffer for the frame visited.
    const size_t mostHeld = ahead ? std::min<size_t>(kFramesHeld, std::max<uint32_t>(hold.ringFrames, 2) - 1) : 0;

    // Frames the visitor holds, oldest first; the ring's buffers are given
    // back in order, up to the oldest of them.
    std::deque<StoredFrame> held;
    const auto letGo = [&](size_t keep) {
        bool released = true;
        while (!held.empty() && (held.size() > keep || !hold.holds(held.front()))) {
            released = hold.release(held.front()) && released;
            held.pop_front();
        }
        return released;
    };
    const auto giveBack = [&](uint32_t visited) {
        if (ahead)
            ahead->GiveBackBefore(held.empty() ? visited + 1 : held.front().index);
    };
    // Released on every way out, before the read-ahead's buffers go (a
    // failure then changes nothing: the walk ends anyway).
    struct Last {
        const decltype(letGo)& release;
        ~Last() { release(0); }
    } last{letGo};

    for (uint32_t i = 0; i < count; ++i) {
        // A stop request ends the file between frames; the run reports the
        // abort once, for all.
        if (abortRequested.load()) {
            ok = false;
            return false;
        }
        StoredFrame frame;
        const bool read = ahead ? ahead->Take(i, frame)
                                : reader.ReadFrame(&frame.record, &frame.extMetadata, &frame.data);
        const bool goOn = TakeFrame(i, read, frame, reader, ok, progress, visit, seen, quiet);
        bool released = true;
        if (hold.holds) {
            frame.index = i;
            held.push_back(frame);
            released = letGo(mostHeld);
        }
        giveBack(i);
        if (!released || !goOn)
            return false;
    }
    return letGo(0);
}

} // namespace vela
