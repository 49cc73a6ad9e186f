#include "tiff/TiffOutputFile.h"

#include "common/Log.h"
#include "common/Sha256.h"
#include "platform/Platform.h"
#include "tiff/ByteProof.h"
#include "tiff/WriteLog.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace vela {

namespace {

// Room is reserved ahead in steps of up to this size, so that a stream of
// small pages needs a reservation call only now and then.
constexpr uint64_t kReserveStep = uint64_t(64) << 20;

// Gaps between held ranges up to this size are held as zeros (MarkHeld).
constexpr uint64_t kJoinableGap = 64 << 10;

// A new window starts this far before the write that opened it: the next
// write below it is the link to that page's directory, in the directory
// before, which then joins the new window instead of waiting for the old
// one to reach the file.
constexpr uint64_t kWindowLead = 64 << 10;
// A window that may go to the background goes once a write lands this far
// into it, rather than when one falls outside it: two windows of 1 MiB in
// use stay in the processors' caches, where two of 4 MiB did not, and the
// copy into the window took twice as long (64 x 64 pages on 2 cores). A
// window kept small (KeepWindowSmall) is written out here as well.
constexpr uint64_t kHandOffBytes = uint64_t(1) << 20;

// Windows outlive their writers: single-page mode makes a writer per frame,
// and a fresh window each time would cost its page faults again.
class WindowPool {
public:
    static std::unique_ptr<uint8_t[]> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (free.empty())
            return std::unique_ptr<uint8_t[]>(new uint8_t[TiffOutputFile::kWindowBytes]);
        std::unique_ptr<uint8_t[]> window = std::move(free.back());
        free.pop_back();
        return window;
    }
    static void Give(std::unique_ptr<uint8_t[]> window)
    {
        if (!window)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        // A converter has one writer open at a time; a few spare windows
        // cover tests and tools that hold more.
        if (free.size() < 2)
            free.push_back(std::move(window));
    }

private:
    static inline std::mutex mutex;
    static inline std::vector<std::unique_ptr<uint8_t[]>> free;
};

// The failure tests give background writes (0: none), and their delay.
std::atomic<int> failBehindForTests{0};
std::atomic<int> delayBehindForTests{0};

// Writes [data, data + size) at `offset` whole, retrying interrupted and
// short writes; counts the calls in `calls`. 0, or the errno of the failure.
int WriteWhole(int fd, const uint8_t* data, uint64_t size, uint64_t offset, uint64_t& calls)
{
    while (size > 0) {
        const size_t chunk = size_t(std::min<uint64_t>(size, uint64_t(1) << 30));
        const int64_t written = platform::WriteAt(fd, data, chunk, offset);
        ++calls;
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return ENOSPC;
        data += written;
        size -= uint64_t(written);
        offset += uint64_t(written);
    }
    return 0;
}

} // namespace

// One thread that writes for the file, one job at a time: a lent strip, or
// the held ranges of a full window; and says how it went. It logs nothing:
// the file's owner reports, in its own order.
class TiffOutputFile::Behind {
public:
    struct Piece {
        const uint8_t* data;
        uint64_t size;
        uint64_t offset;
    };

    explicit Behind(int fd_) : fd(fd_), thread([this] { Run(); }) {}
    ~Behind()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }

    Behind(const Behind&) = delete;
    Behind& operator=(const Behind&) = delete;

    // Writes the pieces in order; `count` of them at `first`.
    void Start(const Piece* first, size_t count)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pieces.assign(first, first + count);
            busy = true;
        }
        changed.notify_all();
    }

    // Waits for the job in flight: 0 or the errno of its failure; the
    // system calls it took are added to `calls`.
    int Wait(uint64_t& calls)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !busy; });
        calls += jobCalls;
        jobCalls = 0;
        return error;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return busy || stop; });
            if (!busy)
                return;
            // The owner leaves `pieces` alone while busy.
            lock.unlock();
            uint64_t calls = 0;
            if (const int delay = delayBehindForTests.load(); delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            int failure = failBehindForTests.load();
            for (size_t i = 0; failure == 0 && i < pieces.size(); ++i)
                failure = WriteWhole(fd, pieces[i].data, pieces[i].size, pieces[i].offset, calls);
            lock.lock();
            error = failure;
            jobCalls = calls;
            busy = false;
            changed.notify_all();
        }
    }

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Piece> pieces;
    bool busy = false;
    bool stop = false;
    int error = 0;
    uint64_t jobCalls = 0;
    std::thread thread; // last: starts once everything it uses is built
};

// Reads the file from where it has hashed to the mark it is given, and
// hashes, on a thread of its own; the writer goes on meanwhile. Reads go
// through pread on the writer's descriptor, which the writer keeps open
// until Finish has waited for this.
class TiffOutputFile::Trail {
public:
    explicit Trail(int fd_) : fd(fd_), thread([this] { Run(); }) {}
    ~Trail()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }

    Trail(const Trail&) = delete;
    Trail& operator=(const Trail&) = delete;

    void Advance(uint64_t to)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            target = std::max(target, to);
        }
        changed.notify_all();
    }

    // Hashes up to `end`, the file's length, and gives the digest; empty
    // when the file could not be read.
    std::string Finish(uint64_t end)
    {
        Advance(end);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done >= target || failed; });
        if (failed || done != end)
            return {};
        return hash.HexDigest();
    }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(size_t(1) << 20);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || (done < target && !failed); });
            if (stop)
                return;
            const uint64_t at = done;
            const uint64_t n = std::min<uint64_t>(target - done, buffer.size());
            lock.unlock();
            int64_t got;
            do {
                got = platform::ReadAt(fd, buffer.data(), size_t(n), at);
            } while (got < 0 && errno == EINTR);
            if (got > 0)
                hash.Update(buffer.data(), size_t(got));
            lock.lock();
            if (got <= 0)
                failed = true;
            else
                done += uint64_t(got);
            changed.notify_all();
        }
    }

    const int fd;
    Sha256 hash; // used by the thread alone until Finish
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t target = 0;
    uint64_t done = 0;
    bool failed = false;
    bool stop = false;
    std::thread thread; // last: starts once everything it uses is built
};

struct TiffOutputProcs {
    static TiffOutputFile& Of(thandle_t handle) { return *static_cast<TiffOutputFile*>(handle); }

    static tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size)
    {
        return size < 0 ? -1 : Of(handle).Read(static_cast<uint8_t*>(buffer), uint64_t(size));
    }
    static tmsize_t Write(thandle_t handle, void* buffer, tmsize_t size)
    {
        return size < 0 ? -1 : Of(handle).Write(static_cast<const uint8_t*>(buffer), uint64_t(size));
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence)
    {
        TiffOutputFile& file = Of(handle);
        uint64_t from = 0;
        switch (whence) {
        case SEEK_SET: from = 0; break;
        case SEEK_CUR: from = file.position; break;
        case SEEK_END: from = file.length; break;
        default: errno = EINVAL; return toff_t(-1);
        }
        // libtiff passes a negative relative offset as its two's complement.
        file.position = from + offset;
        return file.position;
    }
    // The file is closed by Finish, after libtiff has let go of it.
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t handle) { return Of(handle).length; }
    // No mapping: libtiff then reads through Read, which sees held data.
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}
};

TiffOutputFile::TiffOutputFile() = default;

TiffOutputFile::~TiffOutputFile()
{
    trail.reset();
    behind.reset(); // lets the strip in flight end first
    if (fd >= 0)
        platform::CloseFile(fd);
    WindowPool::Give(std::move(window));
    WindowPool::Give(std::move(spareWindow));
}

int TiffOutputFile::Create(const std::string& fileName)
{
    int created;
    do {
        created = platform::CreateOrTruncate(fileName);
    } while (created < 0 && errno == EINTR);
    if (created < 0) {
        const int error = errno;
        ReportOpenFailure(fileName, error);
        errno = error;
    }
    return created;
}

TIFF* TiffOutputFile::Open(const std::string& fileName, const char* mode)
{
    const int created = Create(fileName);
    return created < 0 ? nullptr : OpenFd(created, fileName, mode);
}

void TiffOutputFile::ReportOpenFailure(const std::string& fileName, int error)
{
    // Through libtiff's handlers, as TIFFOpen reports it.
    TIFFErrorExt(nullptr, "TIFFOpen", "%s: %s", fileName.c_str(), platform::ErrorText(error).c_str());
}

void TiffOutputFile::AttachProof(ByteProof* proof_, const std::string& fileName)
{
    proof = proof_;
    // Nothing to reserve room in, and no write to do in the background.
    canReserve = false;
    name = fileName;
    reported = false;
}

void TiffOutputFile::Attach(int fd_, const std::string& fileName)
{
    fd = fd_;
    name = fileName;
    reported = false;
}

TIFF* TiffOutputFile::OpenProof(ByteProof* proof_, const std::string& fileName, const char* mode)
{
    AttachProof(proof_, fileName);
    return TIFFClientOpen(fileName.c_str(), mode, this, TiffOutputProcs::Read, TiffOutputProcs::Write,
                          TiffOutputProcs::Seek, TiffOutputProcs::Close, TiffOutputProcs::Size, TiffOutputProcs::Map,
                          TiffOutputProcs::Unmap);
}

TIFF* TiffOutputFile::OpenFd(int fd_, const std::string& fileName, const char* mode)
{
    Attach(fd_, fileName);
    TIFF* tiff = TIFFClientOpen(fileName.c_str(), mode, this, TiffOutputProcs::Read, TiffOutputProcs::Write,
                                TiffOutputProcs::Seek, TiffOutputProcs::Close, TiffOutputProcs::Size,
                                TiffOutputProcs::Map, TiffOutputProcs::Unmap);
    if (!tiff) {
        platform::CloseFile(fd);
        fd = -1;
    }
    return tiff;
}

void TiffOutputFile::ReportFailure(const char* action)
{
    if (reported)
        return;
    const int error = errno;
    reported = true;
    LogFileError(action, name, error);
    errno = error;
}

bool TiffOutputFile::WriteAt(const uint8_t* data, uint64_t size, uint64_t offset)
{
    // Bytes a failed write may have placed count as written (MarkHeld).
    writtenEnd = std::max(writtenEnd, offset + size);
    if (proof) {
        // A difference is no failure: the proof says where, once done. It
        // stops the writer only when it cannot go on.
        ++systemWrites;
        proof->Write(data, size, offset);
        return true;
    }
    const int error = WriteWhole(fd, data, size, offset, systemWrites);
    if (error == 0)
        return true;
    errno = error;
    ReportFailure("write");
    return false;
}

void TiffOutputFile::Lend(const uint8_t* data, uint64_t size)
{
    lentData = data;
    lentSize = size;
    lending = true;
}

bool TiffOutputFile::WriteBehind(const uint8_t* data, uint64_t size, uint64_t offset)
{
    if (!WaitBehind())
        return false;
    if (!behind)
        behind = std::make_unique<Behind>(fd);
    writtenEnd = std::max(writtenEnd, offset + size);
    behindData = data;
    behindBegin = offset;
    behindEnd = offset + size;
    behindWindow = false;
    behindFirstPage = pagesEnded;
    ++writesBehind;
    const Behind::Piece piece{data, size, offset};
    behind->Start(&piece, 1);
    return true;
}

bool TiffOutputFile::CanWindowGoBehind() const
{
    // Only a window whose every byte has room in the file: its write cannot
    // fail for want of space, so a full disk still fails the page whose
    // bytes do not fit (Reserve). Beside a lent strip in flight the window
    // is written here, as before: waiting for the strip would hold up the
    // page composed meanwhile, and the two never overlap.
    return windowsBehindAllowed && fd >= 0 && !proof && canReserve && !held.empty() && held.back().second <= reserved &&
           !(behindData && !behindWindow);
}

bool TiffOutputFile::WindowBehind()
{
    if (!WaitBehind())
        return false;
    if (!behind)
        behind = std::make_unique<Behind>(fd);
    std::vector<Behind::Piece> pieces;
    pieces.reserve(held.size());
    for (const auto& [begin, end] : held)
        pieces.push_back({window.get() + (begin - windowBase), end - begin, begin});
    writtenEnd = std::max(writtenEnd, held.back().second);
    behindData = window.get();
    behindBegin = held.front().first;
    behindEnd = held.back().second;
    behindWindow = true;
    behindFirstPage = windowFirstPage;
    ++windowsBehind;
    behind->Start(pieces.data(), pieces.size());
    held.clear();
    // The next window fills while this one is written.
    std::swap(window, spareWindow);
    if (!window)
        window = WindowPool::Take();
    return true;
}

bool TiffOutputFile::StartWindow(uint64_t begin, uint64_t size)
{
    if (!held.empty() && !(CanWindowGoBehind() ? WindowBehind() : WriteWindow()))
        return false;
    windowFirstPage = pagesEnded;
    windowBase = begin - std::min({begin, kWindowLead, kWindowBytes - size});
    return true;
}

bool TiffOutputFile::WaitBehind()
{
    if (!behindData)
        return true;
    const int error = behind->Wait(systemWrites);
    behindData = nullptr;
    behindBegin = behindEnd = 0;
    if (error != 0) {
        errno = error;
        ReportFailure("write");
        failed = true;
        if (!lostBehind)
            firstPageLost = behindFirstPage;
        lostBehind = true;
        return false;
    }
    return true;
}

void TiffOutputFile::Settle(const uint8_t* data, uint64_t size)
{
    const uint64_t inFlight = behindEnd - behindBegin;
    if (behindData && !behindWindow && behindData < data + size && data < behindData + inFlight)
        WaitBehind();
}

void TiffOutputFile::FailWritesBehindForTests(int error)
{
    failBehindForTests.store(error);
}

void TiffOutputFile::DelayWritesBehindForTests(int milliseconds)
{
    delayBehindForTests.store(milliseconds);
}

bool TiffOutputFile::Drain()
{
    return WaitBehind();
}

void TiffOutputFile::CopyFrom(int fd_, const uint8_t* map, uint64_t size, PixelCopy copy)
{
    sourceFd = fd_;
    sourceMap = map;
    sourceSize = size;
    sourceCopy = copy;
}

bool TiffOutputFile::CopyThroughWindow(uint64_t sourceOffset, uint64_t size, uint64_t offset)
{
    if (!window)
        window = WindowPool::Take();
    while (size > 0) {
        const uint64_t chunk = std::min<uint64_t>(size, kWindowBytes);
        uint64_t got = 0;
        while (got < chunk) {
            const int64_t read = platform::ReadAt(sourceFd, window.get() + got, size_t(chunk - got), sourceOffset + got);
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0) {
                if (read == 0)
                    errno = EIO; // the source ended early: it was cut while mapped
                ReportFailure("write");
                return false;
            }
            got += uint64_t(read);
        }
        if (!WriteAt(window.get(), chunk, offset))
            return false;
        sourceOffset += chunk;
        offset += chunk;
        size -= chunk;
    }
    return true;
}

bool TiffOutputFile::CopyAt(uint64_t sourceOffset, uint64_t size, uint64_t offset)
{
    if (proof || sourceCopy == PixelCopy::FromMap)
        return WriteAt(sourceMap + sourceOffset, size, offset);
    if (sourceCopy == PixelCopy::ThroughBuffer)
        return CopyThroughWindow(sourceOffset, size, offset);
    uint64_t in = sourceOffset;
    uint64_t out = offset;
    while (size > 0) {
        const int64_t copied =
            platform::CopyRange(sourceFd, in, fd, out, size_t(std::min<uint64_t>(size, uint64_t(1) << 30)));
        ++systemWrites;
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
            // These two files cannot be copied between: write from the map,
            // now and for the rest of the file.
            sourceCopy = PixelCopy::FromMap;
            return WriteAt(sourceMap + in, size, out);
        }
        if (copied <= 0) {
            if (copied == 0)
                errno = EIO; // the source ended early: it was cut while mapped
            ReportFailure("write");
            return false;
        }
        size -= uint64_t(copied);
        writtenEnd = std::max(writtenEnd, out);
    }
    return true;
}

bool TiffOutputFile::WriteWindow()
{
    // The window before may be in flight, and the two overlap where a link
    // in a directory was patched: the older bytes go first.
    if (!held.empty() && behindData && behindWindow && !WaitBehind()) {
        held.clear();
        return false;
    }
    bool ok = true;
    for (const auto& [begin, end] : held)
        ok = WriteAt(window.get() + (begin - windowBase), end - begin, begin) && ok;
    held.clear();
    if (!ok)
        failed = true;
    return ok;
}

void TiffOutputFile::MarkHeld(uint64_t begin, uint64_t end)
{
    // libtiff leaves small gaps (a directory starts on an even offset, room
    // kept for a directory written later). Beyond what the file has ever
    // been written, such a gap reads as zeros anyway: holding it as zeros
    // joins the ranges around it, so the window goes out in one write
    // instead of one per page.
    const auto joinable = [this](uint64_t gapBegin, uint64_t gapEnd) {
        return gapBegin >= writtenEnd && gapEnd - gapBegin <= kJoinableGap;
    };
    auto first = std::lower_bound(held.begin(), held.end(), begin,
                                  [](const std::pair<uint64_t, uint64_t>& r, uint64_t at) { return r.second < at; });
    if (first != held.begin() && joinable(std::prev(first)->second, begin))
        --first;
    auto last = first;
    while (last != held.end() && (last->first <= end || joinable(end, last->first))) {
        if (last->first > end)
            std::memset(window.get() + (end - windowBase), 0, last->first - end);
        else if (last->second < begin)
            std::memset(window.get() + (last->second - windowBase), 0, begin - last->second);
        begin = std::min(begin, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    first = held.erase(first, last);
    held.insert(first, {begin, end});
}

int64_t TiffOutputFile::Write(const uint8_t* data, uint64_t size)
{
    if (failed)
        return -1;
    const uint64_t begin = position;
    const uint64_t end = begin + size;
    if (hashing || log) {
        pageLow = std::min(pageLow, begin);
        if (begin < settled)
            trailBroken = true;
    }
    if (log) {
        if (sourceMap && data >= sourceMap && size <= sourceSize && uint64_t(data - sourceMap) <= sourceSize - size)
            log->Copied(sourceFd, uint64_t(data - sourceMap), size, begin); // its bytes stay untouched
        else
            log->Wrote(data, size, begin);
    }
    if (sourceMap && data >= sourceMap && size <= sourceSize && uint64_t(data - sourceMap) <= sourceSize - size) {
        // A frame's pixels straight from the recording, file to file.
        if (!WaitBehind() || !WriteWindow() || !CopyAt(uint64_t(data - sourceMap), size, begin)) {
            failed = true;
            return -1;
        }
    } else if (size >= kWindowBytes) {
        // A large strip: straight to the file. Whatever the window holds
        // goes first, so the file never sees the two out of order. A lent
        // page goes in the background where the file holds room for it.
        const bool lent = lentData && data >= lentData && size <= lentSize && uint64_t(data - lentData) <= lentSize - size;
        lentData = nullptr;
        if (!WaitBehind() || !WriteWindow()) {
            failed = true;
            return -1;
        }
        const bool done = lent && canReserve && end <= reserved ? WriteBehind(data, size, begin)
                                                                : WriteAt(data, size, begin);
        if (!done) {
            failed = true;
            return -1;
        }
        lastStrip = size;
    } else {
        if (!window)
            window = WindowPool::Take();
        const bool outside = held.empty() || begin < windowBase || end > windowBase + kWindowBytes;
        const bool handOff = begin >= windowBase + kHandOffBytes && (CanWindowGoBehind() || smallWindow);
        if ((outside || handOff) && !StartWindow(begin, size))
            return -1;
        std::memcpy(window.get() + (begin - windowBase), data, size);
        MarkHeld(begin, end);
    }
    position = end;
    length = std::max(length, end);
    return int64_t(size);
}

bool TiffOutputFile::PutAt(uint64_t offset, const uint8_t* data, uint64_t size)
{
    position = offset;
    return Write(data, size) == int64_t(size);
}

int64_t TiffOutputFile::Read(uint8_t* buffer, uint64_t size)
{
    const uint64_t begin = position;
    const uint64_t available = begin < length ? std::min(size, length - begin) : 0;
    const uint64_t end = begin + available;
    // libtiff reads back what it wrote moments ago (the previous page's
    // directory): mostly from the window, without a system call.
    bool whole = false;
    for (const auto& [heldBegin, heldEnd] : held)
        if (heldBegin <= begin && end <= heldEnd)
            whole = true;
    // The strip in flight is waited for only by a read of its own bytes.
    if (!whole && begin < behindEnd && behindBegin < end && !WaitBehind())
        return -1;
    if (!whole && proof) {
        if (!proof->Read(buffer, available, begin))
            return -1;
    } else if (!whole) {
        uint64_t done = 0;
        while (done < available) {
            const int64_t got = platform::ReadAt(fd, buffer + done, size_t(available - done), begin + done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                ReportFailure("read back");
                return -1;
            }
            if (got == 0) {
                // Written only to the window so far: held data fills it in.
                std::memset(buffer + done, 0, size_t(available - done));
                break;
            }
            done += uint64_t(got);
        }
    }
    for (const auto& [heldBegin, heldEnd] : held) {
        const uint64_t from = std::max(begin, heldBegin);
        const uint64_t to = std::min(end, heldEnd);
        if (from < to)
            std::memcpy(buffer + (from - begin), window.get() + (from - windowBase), to - from);
    }
    position = end;
    return int64_t(available);
}

void TiffOutputFile::HashSettled()
{
    // What the last page did not reach, no later write reaches.
    if (log && pageLow != UINT64_MAX)
        log->Settle(std::min(pageLow, length));
    if (!hashing || trailBroken || proof || fd < 0) {
        pageLow = UINT64_MAX;
        return;
    }
    // What the last page did not reach is final, once it is on the file:
    // not held in the window, not in flight.
    uint64_t mark = std::min(pageLow, length);
    if (!held.empty())
        mark = std::min(mark, held.front().first);
    if (behindData)
        mark = std::min(mark, behindBegin);
    pageLow = UINT64_MAX;
    if (mark <= settled)
        return;
    settled = mark;
    if (!trail)
        trail = std::make_unique<Trail>(fd);
    trail->Advance(settled);
}

bool TiffOutputFile::Reserve()
{
    ++pagesEnded;
    HashSettled();
    if (failed)
        return false;
    // A proof holds the window until it is full: nothing can run out of room.
    if (proof)
        return true;
    if (length <= reserved)
        return true;
    if (canReserve) {
        // Ahead, in steps that double up to a limit (a one-page file asks
        // for no more than it needs); when a step does not fit, exactly what
        // the pages need, so that a page fails only for want of its own room.
        const uint64_t step = std::min(kReserveStep, reserved);
        // A writer that lends its pages gets room for the next page's strip
        // too, so that strip can go in the background.
        const uint64_t ahead = std::max(length + (lending ? lastStrip : 0), reserved + step);
        for (const uint64_t target : {ahead, length}) {
            if (platform::Reserve(fd, reserved, target - reserved)) {
                reserved = target;
                return true;
            }
            if (errno == EOPNOTSUPP || errno == ENOSYS) {
                canReserve = false;
                break;
            }
        }
        if (canReserve) {
            ReportFailure("reserve room for");
            return false;
        }
    }
    // No reservation here: write the pages out, and learn now.
    return WriteWindow();
}

bool TiffOutputFile::Finish()
{
    if (proof) {
        const bool ok = !failed && WriteWindow();
        WindowPool::Give(std::move(window));
        return ok;
    }
    if (fd < 0)
        return false;
    bool ok = WaitBehind() && !failed && WriteWindow();
    // Room reserved ahead goes again.
    if (ok && reserved > length && !platform::SetLength(fd, length)) {
        ReportFailure("set the length of");
        ok = false;
    }
    // The hash reads the rest, the last page, now that all is on the file.
    if (hashing && ok && !trailBroken) {
        if (!trail)
            trail = std::make_unique<Trail>(fd);
        digest = trail->Finish(length);
    }
    trail.reset();
    // A network file system may report a failed write only here.
    if (!platform::CloseFile(fd)) {
        ReportFailure("write");
        ok = false;
    }
    fd = -1;
    WindowPool::Give(std::move(window));
    WindowPool::Give(std::move(spareWindow));
    return ok;
}

} // namespace vela
