#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/KsfFormat.h"

namespace vela {

// One recording opened for reading its pages without converting it: its
// header, its frame table and the page of any stack index, composed exactly
// as the converter composes the pages of a stack (ROIs placed on their
// background, 12-bit pixels unpacked, mosaics debayered and white-balanced
// with full processing; a frame the stack's writer refuses is refused). The
// Python module is built on it.
//
// Opening reads every frame's record once (the frame table and where each
// frame lies); pages are read and composed on demand. Page may be called
// from several threads at once: each thread composes with a reader, a page
// bitmap and a colour context of its own, taken from a pool that grows to
// the number of threads that asked at once.
//
// Failures are the converter's own lines, given back as text, not logged.
class Recording {
public:
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Opens the recording at `path`; with `fullProcessing` its pages are
    // those of --tiff-opt-full. Null with `error` set (the lines the
    // converter logs for such a file) when it cannot be read whole: a
    // conversion of it would leave no output either.
    static std::unique_ptr<Recording> Open(const std::string& path, bool fullProcessing, std::string& error);

    const KsfHeader& Header() const { return header; }
    const std::string& Path() const { return path; }
    // Stored frames, every one of them a stack index (those numbered 0 too,
    // which conversions leave out; the frame table says so).
    uint32_t Frames() const { return uint32_t(offsets.size()); }
    // The page's shape and sample layout.
    uint32_t Width() const { return width; }
    uint32_t Height() const { return height; }
    uint32_t SamplesPerPixel() const { return samples; }
    uint32_t BytesPerSample() const { return sampleBytes; }
    uint64_t PageBytes() const { return uint64_t(width) * height * samples * sampleBytes; }

    // Composes the page of stack index `index` into [out, out + PageBytes()),
    // rows top to bottom, samples in the host's order. False with `error`
    // set when the frame cannot be made into a page.
    bool Page(uint32_t index, uint8_t* out, std::string& error) const;
    // Pages `first` to `first + count - 1` one after another into `out`
    // (count x PageBytes()), shared among `threads` threads (0: one per
    // CPU this process may use): stored pixels that are the page are read straight into it. False
    // with the first failure's `error`; the other pages are still made.
    bool Pages(uint32_t first, uint32_t count, uint8_t* out, unsigned threads, std::string& error) const;

    // Where stack index `index`'s pixels lie in the file when they are its
    // page as stored (a plain recording: no embedded metadata, no packing,
    // no colour processing, the page's size and layout): a reader may then
    // take them from the file itself. Empty otherwise.
    std::optional<uint64_t> StoredPixelsOffset(uint32_t index) const;

    // The recording report (--info=json), one JSON object and a line feed.
    std::string InfoJson() const;
    // The frame table (--csv-frames) a stack of this recording would have.
    const std::string& FrameTableCsv() const { return frameTable; }
    // The particle table (--csv-particles) of stack index `index`, as its
    // CSV file holds it: empty with `error` empty for a frame without
    // trajectories or embedded metadata; false with `error` set when it
    // cannot be read.
    bool ParticlesCsv(uint32_t index, std::string& csv, std::string& error) const;

private:
    Recording() = default;
    class Composer;

    // A composer of this recording's pages for the calling thread, and its
    // return to the pool.
    std::unique_ptr<Composer> TakeComposer(std::string& error) const;
    void GiveBack(std::unique_ptr<Composer> composer) const;

    std::string path;
    bool fullProcessing = false;
    KsfHeader header{};
    std::vector<uint64_t> offsets;     // each stored frame's record in the file
    std::vector<uint64_t> dataOffsets; // and its pixels, when they are its page
    bool plainFrames = false;          // every frame's stored pixels are its page
    std::optional<uint32_t> firstValid; // the first frame not numbered 0
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t samples = 1;
    uint32_t sampleBytes = 2;
    std::string frameTable;

    mutable std::mutex mutex;
    mutable std::vector<std::unique_ptr<Composer>> idle;
};

} // namespace vela
