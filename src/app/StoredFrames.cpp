#include "app/StoredFrames.h"

#include "app/ConsoleControl.h"
#include "app/ProgressDisplay.h"
#include "common/Log.h"

namespace vela {

bool WalkStoredFrames(KsfFileLoad& reader, bool& ok, ProgressDisplay* progress,
                      const std::function<bool(const StoredFrame&)>& visit)
{
    const uint64_t frameBytes = uint64_t{reader.header.frameHeaderSize} + KsfFrameDataSize(reader.header);
    for (uint32_t i = 0; i < reader.header.frameCount; ++i) {
        // A stop request ends the file between frames; the run reports the
        // abort once, for all.
        if (abortRequested.load()) {
            ok = false;
            return false;
        }
        StoredFrame frame;
        frame.index = i;
        if (!reader.ReadFrame(&frame.record, &frame.extMetadata, &frame.data)) {
            LogError("Cannot read frame for stack index %u, skipping whole file", i);
            ok = false;
            return false;
        }
        if (progress)
            progress->FrameDone(frameBytes);
        frame.fields = KsfReadFrameHeader(frame.record, reader.header.frameHeaderSize);
        if (frame.fields.frameNr == 0) {
            LogError("Invalid frame number for stack index %u, skipping this frame", i);
            ok = false;
            continue;
        }
        if (!visit(frame))
            return false;
    }
    return true;
}

} // namespace vela
