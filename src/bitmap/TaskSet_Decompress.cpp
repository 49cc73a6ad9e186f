/*
 * Unpacks 12-bit samples into 16-bit ones in two modes that share the same tasks. Prepare sets up
 * a whole-bitmap job, which Run cuts by pixel pairs; PrepareAt sets up a placed job, which Run
 * cuts by lines and passes on to PlaceLines. Both check the pair on the calling thread before they
 * change a task, and the placed flag tells Run which mode applies.
 */
#include "bitmap/TaskSet_Decompress.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "bitmap/Bitpack12.h"
#include "bitmap/PixelOps.h"
#include "common/Exception.h"

namespace vela {

void TaskSet_Decompress::ATask::Run()
{
    if (index >= activeCount)
        return;
    if (placed) {
        const pixel::LineBand band = pixel::BandOfLines(source->height, index, activeCount);
        PlaceLines(*destination, *source, offsetX, offsetY, band.first, band.end);
        return;
    }
    // 64-bit: 65536 x 65536 pixels must not wrap to an empty job.
    const uint64_t pixels = uint64_t{source->width} * source->height;
    // Two samples fill 3 packed bytes and unpack to 4, so a cut between pairs falls on a whole
    // byte in both buffers.
    const uint64_t pairs = pixels / 2;
    const uint64_t chunk = pairs / activeCount;
    const bool last = index == activeCount - 1;
    // The last active task adds the leftover pairs: 101 pixels on 4 tasks are 50 pairs in chunks
    // of 12, so task 3 unpacks 14 pairs, from packed byte 108 to output byte 144.
    const uint64_t mine = chunk + (last ? pairs % activeCount : 0);
    UnpackBitpack12(source->data + index * chunk * 3, destination->data + index * chunk * 4, mine);
    // An odd pixel count leaves one sample without a partner, which follows the last whole pair:
    // for 101 pixels it is read from byte 150 and written to byte 200.
    if (last && pixels % 2 != 0) {
        const uint16_t sample = UnpackBitpack12Last(source->data + pairs * 3);
        std::memcpy(destination->data + pairs * 4, &sample, 2);
    }
}

TaskSet_Decompress::TaskSet_Decompress(std::shared_ptr<ThreadPool> pool) : TaskSet(std::move(pool))
{
    CreateTasks();
}

void TaskSet_Decompress::CreateTasks()
{
    CreateTasksOf<ATask>();
}

void TaskSet_Decompress::CheckSource(const Bitmap& source)
{
    if (source.format.pixelType != BitmapPixelType::Mono)
        throw Exception("Decompression not supported for selected pixel type");
    if (source.format.dataType != BitmapDataType::UInt16)
        throw Exception("Decompression not supported for selected data type");
    if (source.format.imageCompression != ImageCompression::Bitpack12)
        throw Exception("Selected compression not supported");
}

void TaskSet_Decompress::Prepare(Bitmap& destination, const Bitmap& source)
{
    if (destination.format.imageCompression != ImageCompression::None)
        throw Exception("Destination bitmap must have no compression set");
    if (destination.width != source.width || destination.height != source.height)
        throw Exception("Cannot process bitmaps of different size");
    CheckSource(source);

    const uint64_t pixels = uint64_t{source.width} * source.height;
    // The destination's own format is not among the checks above; without
    // this guard an 8-bit destination would be written past its end.
    if (destination.size < pixels * 2)
        throw Exception("Destination bitmap too small for unpacked data: " + std::to_string(destination.size) +
                        " bytes, needs " + std::to_string(pixels * 2));

    for (size_t i = 0; i < tasks.size(); ++i) {
        ATask& task = GetTask(i);
        // Rounding down keeps MinPixelsPerTask for each active task: 50 pixels run on two tasks,
        // not three. Below the minimum the quotient would be 0, every task would return at once
        // and a small bitmap would stay unpacked, hence the explicit 1.
        task.activeCount = pixels < MinPixelsPerTask ? 1 : std::min<uint64_t>(pixels / MinPixelsPerTask, task.count);
        task.destination = &destination;
        task.source = &source;
        // The tasks are reused from job to job; a flag left set by an earlier PrepareAt would send
        // Run down the line path with that job's offsets.
        task.placed = false;
    }
}

bool TaskSet_Decompress::CanPlace(const Bitmap& destination, const Bitmap& source, uint16_t offsetX,
                                  uint16_t offsetY)
{
    const BitmapFormat& d = destination.format;
    const BitmapFormat& s = source.format;
    // 64-bit sums: an offset plus a 32-bit width must not wrap past the check.
    return d.imageCompression == ImageCompression::None && d.pixelType == BitmapPixelType::Mono &&
           d.dataType == BitmapDataType::UInt16 && s.pixelType == BitmapPixelType::Mono &&
           s.dataType == BitmapDataType::UInt16 && s.imageCompression == ImageCompression::Bitpack12 &&
           uint64_t{offsetX} + source.width <= destination.width &&
           uint64_t{offsetY} + source.height <= destination.height && destination.data && source.data;
}

void TaskSet_Decompress::PrepareAt(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY)
{
    if (!CanPlace(destination, source, offsetX, offsetY))
        throw Exception("Cannot unpack bitmap into the destination at the given offset");
    for (size_t i = 0; i < tasks.size(); ++i) {
        ATask& task = GetTask(i);
        // A line is the smallest share, so 3 lines on 8 tasks leave five idle. With no lines
        // activeCount is 0, and Run returns before it asks for a band.
        task.activeCount = std::min<uint64_t>(source.height, task.count);
        task.destination = &destination;
        task.source = &source;
        task.placed = true;
        task.offsetX = offsetX;
        task.offsetY = offsetY;
    }
}

void TaskSet_Decompress::PlaceLines(Bitmap& destination, const Bitmap& source, uint16_t offsetX, uint16_t offsetY,
                                    uint64_t firstLine, uint64_t endLine)
{
    // Callers ask CanPlace before they get here, but a ROI that reaches past
    // the page would be written outside it without a word: the check stays
    // where the bytes are written, whoever calls.
    if (!CanPlace(destination, source, offsetX, offsetY))
        throw Exception("Cannot unpack bitmap into the destination at the given offset");
    const uint64_t width = source.width;
    for (uint64_t y = firstLine; y < endLine && y < source.height; ++y)
        UnpackBitpack12Span(source.data, y * width, width,
                            destination.data + (offsetY + y) * destination.stride + uint64_t{offsetX} * 2);
}

} // namespace vela
