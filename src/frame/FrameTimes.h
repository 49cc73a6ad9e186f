#pragma once

// The times a recording's records hold, read and stepped in one place: the
// stack metadata (OME DeltaT and ExposureTime, ImageJ's frame interval), the
// recording report (--info) and the frame table (--csv-frames) all take
// their times from here, so no two of them can disagree on a wrap or a unit.

#include <cstdint>
#include <optional>

#include "frame/KsfFormat.h"

namespace vela {

// A record's begin- and end-of-frame stamps as stored, in microseconds: the
// low 32 bits only before version 4, zero before version 2.
struct StoredStamps {
    uint64_t bof = 0;
    uint64_t eof = 0;
};
StoredStamps ReadStoredStamps(const KsfHeader& header, const KsfFrameHeader& record);

// Whether the recording's time stamps are 32 bits wide (versions 2 and 3):
// they then wrap every 2^32 microseconds (71.6 minutes).
bool HasNarrowTimeStamps(const KsfHeader& header);

// `to` − `from` in microseconds: modulo 2^32 for narrow stamps, so that a
// wrap of the stamp is no step back; signed for 64-bit stamps, where a step
// back is what the camera recorded.
int64_t TimeStep(bool narrowStamps, uint64_t from, uint64_t to);

// Follows the begin-of-frame stamps of a recording's frames, fed in stored
// order, on one 64-bit time line. Narrow stamps count on past every wrap:
// the high part a wrap carries is added to every later stamp. 64-bit stamps
// pass unchanged, and one that steps back stays a step back.
class StampClock {
public:
    explicit StampClock(bool narrowStamps) : narrow(narrowStamps) {}
    explicit StampClock(const KsfHeader& header) : StampClock(HasNarrowTimeStamps(header)) {}

    // The next frame's begin-of-frame stamp on the time line.
    uint64_t Begin(uint64_t bofStamp);
    // The end-of-frame stamp of the frame begun last, counted on from its
    // begin: an end stamp may wrap before the next frame's begin does, and
    // the next begin may come before this end.
    uint64_t End(uint64_t eofStamp) const;
    // Microseconds from the first begin to a time Begin or End gave;
    // negative before it.
    int64_t SinceFirst(uint64_t time) const { return int64_t(time - first); }

private:
    bool narrow;
    bool started = false;
    uint64_t first = 0;
    uint64_t last = 0; // the last begin on the time line
};

// An exposure time `expTime` in microseconds; empty when the recording's
// unit is none of the known ones.
std::optional<uint64_t> ExposureMicroseconds(uint32_t exposureResolution, uint32_t expTime);

// "us", "ms", "s", or "<unknown unit>".
const char* ExposureUnit(uint32_t exposureResolution);

} // namespace vela
