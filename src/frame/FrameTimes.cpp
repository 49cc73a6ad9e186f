/*
 * Reads time stamps out of frame records, measures the steps between them and converts exposure
 * units. StampClock adds up TimeStep results from one begin to the next, so Begin must see the
 * frames in order and come before End.
 */
#include "frame/FrameTimes.h"

namespace vela {

namespace {

struct ExposureUnitName {
    uint32_t resolution; // microseconds per unit
    const char* name;
};
constexpr ExposureUnitName kExposureUnits[] = {{1, "us"}, {1000, "ms"}, {1000000, "s"}};

const ExposureUnitName* FindExposureUnit(uint32_t exposureResolution)
{
    for (const ExposureUnitName& unit : kExposureUnits)
        if (unit.resolution == exposureResolution)
            return &unit;
    return nullptr;
}

} // namespace

StoredStamps ReadStoredStamps(const KsfHeader& header, const KsfFrameHeader& record)
{
    StoredStamps stamps;
    if (header.version >= KsfVersion::FrameTimes) {
        stamps.bof = record.bofTimeLow;
        stamps.eof = record.eofTimeLow;
        if (header.version >= KsfVersion::Time64) {
            // High 1 and low 5 join to 4294967301.
            stamps.bof |= uint64_t(record.bofTimeHigh) << 32;
            stamps.eof |= uint64_t(record.eofTimeHigh) << 32;
        }
    }
    return stamps;
}

bool HasNarrowTimeStamps(const KsfHeader& header)
{
    return header.version >= KsfVersion::FrameTimes && header.version < KsfVersion::Time64;
}

int64_t TimeStep(bool narrowStamps, uint64_t from, uint64_t to)
{
    // Cutting `from` to 32 bits drops the wraps StampClock has already counted: from 4294967290 to
    // 10 is a step of 16.
    if (narrowStamps)
        return int64_t(uint32_t(uint32_t(to) - uint32_t(from)));
    return int64_t(to - from);
}

uint64_t StampClock::Begin(uint64_t bofStamp)
{
    if (!started) {
        started = true;
        first = last = bofStamp;
    } else {
        // For 64-bit stamps the step lands on the stamp itself.
        last += uint64_t(TimeStep(narrow, last, bofStamp));
    }
    return last;
}

uint64_t StampClock::End(uint64_t eofStamp) const
{
    // Leaves `last` alone, so the next Begin still steps from this frame's begin.
    return last + uint64_t(TimeStep(narrow, last, eofStamp));
}

std::optional<uint64_t> ExposureMicroseconds(uint32_t exposureResolution, uint32_t expTime)
{
    if (!FindExposureUnit(exposureResolution))
        return std::nullopt;
    // Widened before multiplying: 5000 at a resolution of 1000000 is 5000000000, too large for 32
    // bits.
    return uint64_t(expTime) * exposureResolution;
}

const char* ExposureUnit(uint32_t exposureResolution)
{
    const ExposureUnitName* unit = FindExposureUnit(exposureResolution);
    return unit ? unit->name : "<unknown unit>";
}

} // namespace vela
