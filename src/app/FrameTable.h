#pragma once

// What the records of a recording say about its frames, in the recording's
// own units: the rows of the frame table (--csv-frames) and the figures of
// the recording report (--info) both come from here, so the two never
// disagree on a number.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/AtomicFile.h"
#include "frame/FrameTimes.h"
#include "frame/KsfFormat.h"

namespace vela {

class KsfFileLoad;

// One stored frame's record. A field the recording's format version does
// not store is empty.
struct FrameFacts {
    uint32_t index = 0;   // position in the file, from 0
    uint32_t frameNr = 0; // 0 marks an invalid frame
    std::optional<uint64_t> bofTime; // microseconds as stored; 32 bits before version 4
    std::optional<uint64_t> eofTime;
    std::optional<uint32_t> readoutTime; // the record's own field, microseconds
    std::optional<uint32_t> expTime;     // in units of the header's exposureResolution
    std::optional<uint64_t> exposureUs;  // ExposureMicroseconds: empty too when the unit is unknown
    std::optional<uint16_t> roiCount;
    std::optional<float> wbRed;
    std::optional<float> wbGreen;
    std::optional<float> wbBlue;
    // From version 5: the trajectories the record's block holds (0 without
    // a block); empty too when the block is malformed.
    std::optional<uint32_t> trajectoryCount;
    bool hasTrajectoryBlock = false;
    // The record has a block that a conversion refuses (ParseTrajectoryBlock):
    // the frame cannot be made into a page or a particle table.
    bool malformedTrajectoryBlock = false;
    uint32_t maxTrajectories = 0; // the block's capacity, when there is one
    uint32_t maxTrajectoryPoints = 0;
};

// The facts of stored frame `index` from its record (`header.frameHeaderSize`
// bytes, as the reader hands it out).
FrameFacts ReadFrameFacts(const KsfHeader& header, uint32_t index, const uint8_t* record);

// Follows the frame numbers of the valid frames (non-zero numbers) in
// stored order.
class FrameNumbering {
public:
    struct Step {
        // Numbers missing between the highest number so far and this one:
        // none for the first frame, and none when this number is not above
        // the previous one (then it is out of order).
        uint32_t missingBefore = 0;
        bool outOfOrder = false; // not above the highest number so far
    };
    Step Next(uint32_t frameNr);

private:
    bool any = false;
    uint32_t previous = 0;
};

// Why a stored frame has no page in the outputs, for the frame table.
enum class LeftOut {
    No,
    FrameNumberZero,  // "frame number 0": conversions leave invalid frames out
    RepeatedNumber,   // single files: an earlier frame took this number's name
    Unreadable,       // it could not be made into a page
    NotWritten,       // its page could not be written
};

// The frame table of one recording, `<name>.frames.csv`: a header row and
// one row per stored frame in stored order, written through an atomic
// output as the frames come. Rows are held back until the next frame's
// outcome is known, so a frame's output can be set after it was added.
class FrameTableOutput {
public:
    FrameTableOutput(std::string fileName, const KsfHeader& header);

    const std::string& FileName() const { return file.FinalName(); }

    // Creates the temporary file; false (logged) when it cannot.
    bool Begin();
    // Builds the table in memory instead, for Text(): what a conversion
    // would write, to compare with a table on the disk.
    void BeginInMemory();
    // The whole table, once Finish was called after BeginInMemory; also what
    // was written, with KeepText before Begin (--verify reads it back).
    const std::string& Text() const { return kept; }
    void KeepText() { keepText = true; }
    // --skip-existing over a table already there: the table is made all the
    // same, and the one on the disk is kept only when it is this one byte
    // for byte. A table from a run whose pages failed says "not written",
    // one from another mode names other outputs: kept, it would no longer
    // say what the folder holds.
    void KeepEarlierIfSame()
    {
        keepEarlierIfSame = true;
        keepText = true;
    }

    // Adds stored frame `index` from its record. Its output stays empty and
    // nothing is left out until said otherwise; a frame numbered 0 is left
    // out.
    void Add(uint32_t index, const uint8_t* record);
    // The outcome of the frame added last: its 1-based page in a stack, its
    // single file, or why it got none.
    void SetPage(uint32_t page);
    void SetFile(const std::string& name);
    void SetLeftOut(LeftOut reason);

    // Writes what is held back and gives the table its final name; logs the
    // outcome. False (logged, the temporary file removed) when it cannot.
    // With `verify`, the table is read back first and must equal what was
    // written. In memory, only completes Text().
    bool Finish(bool verify = false);
    // The recording failed: the table is removed as its other outputs are.
    void Abandon();

    // The column names, in order.
    static const char* const kHeaderRow;

private:
    bool FlushPending(bool all);

    AtomicFile file;
    KsfHeader header;
    FrameNumbering numbering;
    StampClock clock; // the valid frames' stamps, on the report's time line
    std::string text;       // rows not yet written
    bool havePending = false;
    FrameFacts pending;     // the frame added last
    uint32_t pendingMissing = 0;
    std::string pendingOutput;
    LeftOut pendingLeftOut = LeftOut::No;
    uint32_t rows = 0;
    bool failed = false;
    int writeError = 0;
    bool inMemory = false;
    bool keepText = false;
    bool keepEarlierIfSame = false;
    std::string kept; // the text as a whole, in memory or kept
};

// The outputs a conversion gives the frames, as a frame table names them.
enum class FrameTableOutputs {
    None,        // no TIFF files
    StackPages,  // a stack: every frame but those numbered 0, in order, 1-based
    SingleFiles, // one file per frame number, the first frame of a number taking it
};

// Fills `table` from the records of `reader` (open, at its first frame),
// with the outputs `outputs` gives each frame (single files named `prefix`,
// the frame number and ".tiff"); `each`, when set, is told every frame's
// stack index and where its record starts in the file. False when a frame
// cannot be read (logged unless `quiet`: "Cannot read frame for stack index
// %u, skipping whole file") or a stop was asked for.
bool FillFrameTableFromRecords(KsfFileLoad& reader, FrameTableOutputs outputs, const std::string& prefix,
                               FrameTableOutput& table, bool quiet,
                               const std::function<void(uint32_t index, uint64_t offset, const uint8_t* record)>&
                                   each = nullptr);

// A float as the shortest text that reads back as the same float, in any
// locale: "1", "1.5", "0.1".
std::string FormatShortFloat(float value);


} // namespace vela
