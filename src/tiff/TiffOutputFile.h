#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/PixelCopy.h"

typedef struct tiff TIFF;

namespace vela {

class ByteProof;
class WriteLog;

// The file a TIFF writer's pages go to, handed to libtiff through its client
// procedures instead of TIFFOpen.
//
// libtiff makes a dozen small system calls per page (the strip, the
// description, the directory, the previous directory's link, reads of that
// directory). For small pages those calls cost far more than the pixels, so
// writes collect in a window of a few MiB that is written out when a write
// falls outside it. libtiff does not only append: it writes the description
// beyond the room it keeps for the directory, then the directory into that
// room, and patches the previous directory's link. The window therefore takes
// writes anywhere inside it, remembers which byte ranges hold data, writes
// exactly those, and answers reads from them. A strip at least as large as
// the window goes to the file directly. The bytes that reach the file are
// the same as with TIFFOpen.
//
// A buffered write cannot fail, so a full disk would show only when the
// window is written, pages later. Reserve, called at the end of every page,
// makes the file hold room for everything written so far (fallocate, ahead
// in large steps, exactly when a step does not fit): a page fails when its
// own bytes do not fit, as it did when every write went to the file. Where
// the file system cannot reserve, Reserve writes the window out instead.
//
// The first failed system call on the file (a write, a copy, a reservation,
// setting the length, the close) is logged with the system's reason, once
// per file: with writes held back and reservations made ahead, the call
// that fails is often not the one whose page is then reported as failed.
//
// A page that is computed (unpacked, composed, debayered) is handed to the
// file while the next one is computed: its writer lends the page (Lend), and
// where the file already holds room for the strip (so that the write cannot
// fail for want of space, and a full disk still fails the page whose bytes
// do not fit, synchronously, as above), the strip goes to the file on a
// thread of this file's own. At most one such write is in flight; every
// later write to the file, a read of its bytes, Drain and Finish wait for
// it. Should it fail all the same (an I/O error), its failure is logged and
// taken at the next of those, and LostWriteBehind tells its page apart.
//
// A full window whose bytes all have room in the file goes the same way,
// on the same thread, while a second window fills (once WriteWindowsBehind
// was called): a stream of small pages then costs this thread no write. The next window starts a little
// before the write that opened it, so that the link patched into the
// directory before lands in it rather than waiting for the window in
// flight; a write to the file that may overlap that window (the next one,
// a read of its bytes) waits for it. FirstPageLost names the first page of
// a window lost in the background.
//
// Used by one thread: the writer that owns it.
class TiffOutputFile {
public:
    TiffOutputFile();
    ~TiffOutputFile();

    TiffOutputFile(const TiffOutputFile&) = delete;
    TiffOutputFile& operator=(const TiffOutputFile&) = delete;

    // Creates or truncates `fileName` for reading and writing, as TIFFOpen
    // does, and opens libtiff over it with `mode` ("w" or "w8"). On failure
    // libtiff's own diagnostic is reported, as TIFFOpen would, and nullptr
    // comes back. The TIFF handle is the caller's to TIFFClose; this object
    // must outlive it.
    TIFF* Open(const std::string& fileName, const char* mode);
    // The same over `fd`, a new empty file open for reading and writing,
    // which this object owns from now on (closed also when libtiff refuses
    // it). `fileName` is the name libtiff's diagnostics give.
    TIFF* OpenFd(int fd, const std::string& fileName, const char* mode);
    // The same, but nothing is written: every byte goes to `proof`, which
    // compares it with the file on the disk, and reads give back what was
    // written (--check, --verify). `proof` must outlive this object.
    TIFF* OpenProof(ByteProof* proof, const std::string& fileName, const char* mode);
    // The same as OpenFd and OpenProof for a writer of its own: no libtiff
    // over the file, nothing written yet (not even a header).
    void Attach(int fd, const std::string& fileName);
    void AttachProof(ByteProof* proof, const std::string& fileName);
    // The diagnostic TIFFOpen gives when `fileName` cannot be created.
    static void ReportOpenFailure(const std::string& fileName, int error);
    // Creates or truncates `fileName` for reading and writing with the flags
    // and permissions TIFFOpen uses: its descriptor, or -1 with the failure
    // reported as TIFFOpen reports it (errno kept).
    static int Create(const std::string& fileName);

    // Bytes that libtiff hands over from inside [map, map + size), a
    // read-only map of the open file `fd`, go straight to the file, never
    // held in the window, as `copy` says: copied file to file by the kernel
    // (copy_file_range), the way cp copies, so that they never pass through
    // this process, nor are the map's pages touched; written from the map;
    // or read from `fd` into the window's storage and written from there,
    // the map untouched. Where the file systems cannot copy, or the system
    // has no such copy (Windows), they are written from the map. The write
    // log notes them as copied from `fd` whichever way they go.
    void CopyFrom(int fd, const uint8_t* map, uint64_t size, PixelCopy copy = PixelCopy::Kernel);

    // Writes [data, data + size) at `offset` as libtiff's own writes go:
    // held in the window, copied from the map, lent or written at once.
    // False when the file is lost (logged).
    bool PutAt(uint64_t offset, const uint8_t* data, uint64_t size);

    // True when every byte written so far has room in the file.
    bool Reserve();

    // Writes everything held back and gives the file its length; false when
    // a write failed now or earlier. Then closes the file. Call after
    // TIFFClose.
    bool Finish();

    // Whether a write to the file failed: the file is lost.
    bool Failed() const { return failed; }

    // The file's name, as messages give it.
    const std::string& Name() const { return name; }
    // The file's length as libtiff sees it: where its next strip goes.
    uint64_t Length() const { return length; }

    // --manifest: the file's SHA-256 is taken while it is written, on a
    // thread of its own that reads what the file holds behind the writer
    // (from the page cache) as soon as no later write can change it: the
    // bytes before the lowest offset the last page wrote, once on the file.
    // Set before Open. A write before that mark after all (a correction in
    // place) leaves no digest: Digest() is then empty, and the caller hashes
    // the closed file.
    void HashWhileWriting() { hashing = true; }
    // --verify: every write is also noted in `log` (which must outlive this
    // object), so that the closed file can be proved without writing it
    // again. Set before Open.
    void LogWrites(WriteLog* log_) { log = log_; }
    // Once Finish returned true: the file's SHA-256 in hexadecimal, or empty.
    const std::string& Digest() const { return digest; }
    // A change to the closed file is coming (page numbers, stack metadata):
    // the digest taken is not the file's.
    void DropDigest() { digest.clear(); }

    // The number of writes that reached the file, for tests and benchmarks.
    uint64_t SystemWrites() const { return systemWrites; }

    // The next strip of at least kWindowBytes taken from inside
    // [data, data + size) may be written in the background; the caller then
    // leaves those bytes alone until Settle or Drain returns.
    void Lend(const uint8_t* data, uint64_t size);
    // Waits for a background write from inside [data, data + size).
    void Settle(const uint8_t* data, uint64_t size);
    // Waits for the background write; false when it failed.
    bool Drain();
    // Whether the file was lost by a write made in the background: the
    // pages it belonged to had already counted as written.
    bool LostWriteBehind() const { return lostBehind; }
    // Once LostWriteBehind: how many pages had ended (Reserve) before the
    // first one with bytes in the lost write.
    uint64_t FirstPageLost() const { return firstPageLost; }
    // Strips written in the background, for tests and benchmarks.
    uint64_t WritesBehind() const { return writesBehind; }
    // A full window whose bytes have room in the file may be written in the
    // background while a second one fills (see above); without this call
    // every window is written by the owner, and one is held. Set before
    // the first write.
    void WriteWindowsBehind() { windowsBehindAllowed = true; }
    // The window is written out once a MiB of it is held, so that only that
    // much of it is ever in memory (compressed strips, written while the
    // pool encodes the next pages, gain nothing from a larger one). Set
    // before the first write.
    void KeepWindowSmall() { smallWindow = true; }
    // Windows written in the background, for tests and benchmarks.
    uint64_t WindowsBehind() const { return windowsBehind; }
    // Tests: every background write fails with `error` from now on instead
    // of writing (0 lets them write again).
    static void FailWritesBehindForTests(int error);
    // Tests: every background write waits `milliseconds` before it writes,
    // so that what runs beside it meanwhile is seen to wait for it (0: no
    // wait).
    static void DelayWritesBehindForTests(int milliseconds);

    // Bytes of the write-back window.
    static constexpr size_t kWindowBytes = size_t(4) << 20;

private:
    // libtiff's client procedures, in the .cpp.
    friend struct TiffOutputProcs;

    // libtiff's read and write at `position`: the bytes moved, or -1.
    int64_t Read(uint8_t* buffer, uint64_t size);
    int64_t Write(const uint8_t* buffer, uint64_t size);
    // Writes the window's held ranges to the file.
    bool WriteWindow();
    // Whether the window may be written in the background (WriteWindowsBehind).
    bool CanWindowGoBehind() const;
    // Hands the window's held ranges to the background writer, once the
    // job before is done, and fills the other window from now on; false
    // when the job before failed.
    bool WindowBehind();
    // Writes out what the window holds (in the background where it may)
    // and places the window for a write of `size` bytes at `begin`.
    bool StartWindow(uint64_t begin, uint64_t size);
    bool WriteAt(const uint8_t* data, uint64_t size, uint64_t offset);
    // Copies `size` bytes at `sourceOffset` of the source file to `offset`.
    bool CopyAt(uint64_t sourceOffset, uint64_t size, uint64_t offset);
    // The same through the window's storage, which holds nothing then.
    bool CopyThroughWindow(uint64_t sourceOffset, uint64_t size, uint64_t offset);
    void MarkHeld(uint64_t begin, uint64_t end);
    // Logs the failure of `action` with errno's reason, unless one was
    // logged for this file already; errno is kept.
    void ReportFailure(const char* action);
    // Hands [data, data + size) at `offset` to the background writer once
    // the write before it is done; false when that one failed.
    bool WriteBehind(const uint8_t* data, uint64_t size, uint64_t offset);
    // Waits for the write in flight, if any, and takes its outcome: false
    // when it failed (the file is then lost).
    bool WaitBehind();

    int fd = -1;
    ByteProof* proof = nullptr; // instead of the file: OpenProof
    std::string name;         // as messages give it
    bool reported = false;    // a failure of this file was logged
    bool failed = false;      // a write to the file failed: the file is lost
    uint64_t position = 0;    // libtiff's current offset
    uint64_t length = 0;      // the file's length as libtiff sees it
    uint64_t reserved = 0;    // room the file holds (its length on disk)
    uint64_t writtenEnd = 0;  // the end of the furthest write to the file
    bool canReserve = true;   // false once the file system refused fallocate
    uint64_t systemWrites = 0;

    // Moves the hash on to what can no longer change (end of a page).
    void HashSettled();

    // The hash that trails the writer (HashWhileWriting).
    class Trail;
    std::unique_ptr<Trail> trail;
    bool hashing = false;
    WriteLog* log = nullptr;
    uint64_t pageLow = UINT64_MAX; // the lowest offset written since the last page ended
    uint64_t settled = 0;          // the hash may read the file up to here
    bool trailBroken = false;      // a write went below `settled`
    std::string digest;

    // The background writer and the page lent to it.
    class Behind;
    std::unique_ptr<Behind> behind;
    const uint8_t* lentData = nullptr;
    uint64_t lentSize = 0;
    bool lending = false; // the writer has lent a page
    // The strip in flight: where it comes from and where it goes.
    const uint8_t* behindData = nullptr;
    uint64_t behindBegin = 0;
    uint64_t behindEnd = 0;
    bool lostBehind = false;
    uint64_t writesBehind = 0;
    uint64_t windowsBehind = 0;
    bool windowsBehindAllowed = false; // WriteWindowsBehind
    bool smallWindow = false;          // KeepWindowSmall
    bool behindWindow = false; // what is in flight is a window, not a lent strip
    // Pages ended (Reserve calls), and the count when the window, the job
    // in flight and the first lost job got their first byte.
    uint64_t pagesEnded = 0;
    uint64_t windowFirstPage = 0;
    uint64_t behindFirstPage = 0;
    uint64_t firstPageLost = 0;
    // The size of the last strip written whole: room is reserved ahead for
    // one more, so that the next page's strip finds it.
    uint64_t lastStrip = 0;

    int sourceFd = -1;
    const uint8_t* sourceMap = nullptr;
    uint64_t sourceSize = 0;
    PixelCopy sourceCopy = PixelCopy::Kernel; // FromMap once the kernel refused

    // The window covers [windowBase, windowBase + kWindowBytes); `held`
    // lists the ranges of it that hold data not yet written, sorted and
    // apart from each other.
    std::unique_ptr<uint8_t[]> window;
    // The window written in the background while `window` fills.
    std::unique_ptr<uint8_t[]> spareWindow;
    uint64_t windowBase = 0;
    std::vector<std::pair<uint64_t, uint64_t>> held;
};

} // namespace vela
