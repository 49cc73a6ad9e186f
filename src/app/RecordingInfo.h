#pragma once

// --info: what a folder's recordings hold, read from their headers and frame
// records only, never from their pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/KsfFormat.h"

namespace vela {

enum class InfoFormat {
    Text, // a block of lines per recording, for people
    Json, // one JSON object per recording and line (JSON Lines), for scripts
};

// Smallest and largest of the values seen; empty until one is.
template <class T>
struct ValueRange {
    std::optional<T> min;
    std::optional<T> max;

    void Add(T value)
    {
        if (!min || value < *min)
            min = value;
        if (!max || value > *max)
            max = value;
    }
    bool Seen() const { return min.has_value(); }
};

// Everything the report says about one recording. Figures over frames count
// the valid frames only (number not 0): a frame numbered 0 is invalid and
// its other fields mean nothing.
struct RecordingSummary {
    std::string file;
    std::optional<uint64_t> sizeBytes;
    bool headerRead = false; // false: the file is no recording (or cannot be opened)
    KsfHeader header{};
    uint32_t framesReadable = 0;
    std::string error; // empty, or the conversion's words for where reading stopped

    uint32_t validFrames = 0;
    uint32_t zeroNumberedFrames = 0;
    uint32_t outOfOrderFrames = 0;
    uint64_t missingFrameNumbers = 0;
    std::vector<std::pair<uint32_t, uint32_t>> missingRanges; // the first kMaxMissingRanges
    std::optional<uint32_t> firstFrameNumber;
    std::optional<uint32_t> lastFrameNumber;

    // Time from the first valid frame's begin-of-frame stamp, in µs.
    std::optional<int64_t> durationUs;       // to the last valid frame's end-of-frame stamp
    std::optional<int64_t> lastBeginUs;      // of the last valid frame
    ValueRange<int64_t> intervalUs;          // between consecutive valid frames' begin stamps
    ValueRange<uint64_t> exposureUs;
    ValueRange<uint32_t> exposure;           // in the recording's unit
    ValueRange<uint32_t> readoutTimeUs;
    ValueRange<uint16_t> roiCount;
    ValueRange<float> wbRed, wbGreen, wbBlue;
    uint32_t framesWithTrajectories = 0;
    std::optional<std::pair<uint32_t, uint32_t>> trajectoryCapacity; // first block's: trajectories, points
    bool trajectoryCapacityVaries = false;

    static constexpr size_t kMaxMissingRanges = 100;

    bool ReadWhole() const { return error.empty(); }
    std::optional<double> MeanIntervalUs() const;
};

// Reads one recording's header and records. A stop request ends the read
// where it is (the summary then has an error).
RecordingSummary SummarizeRecording(const std::string& path);

// The report of one recording, ending in a line feed.
std::string FormatSummaryText(const RecordingSummary& summary);
std::string FormatSummaryJson(const RecordingSummary& summary);

// The pixel format of a header in words: "Mono 16-bit", "Bayer RGGB, 12-bit
// packed", "RGB 48-bit".
std::string PixelFormatWords(const KsfHeader& header);

} // namespace vela
