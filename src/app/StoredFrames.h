#pragma once

#include <cstdint>
#include <functional>

#include "frame/KsfFileLoad.h"
#include "frame/KsfFormat.h"

namespace vela {

class ProgressDisplay;

// One stored frame as the reader handed it out, with its record's fields.
struct StoredFrame {
    uint32_t index = 0; // the stack index: position in the file
    const uint8_t* record = nullptr;
    const uint8_t* extMetadata = nullptr;
    const uint8_t* data = nullptr;
    KsfFrameHeader fields{};
};

// Walks the stored frames of an open reader in order, the way every export
// does: a stop request ends the walk, a frame that cannot be read ends it
// with "Cannot read frame for stack index %u, skipping whole file", a frame
// numbered 0 is skipped with "Invalid frame number for stack index %u,
// skipping this frame". Each of these clears `ok`. Every other frame goes to
// `visit`, which returns false to end the walk. `progress`, when set, counts
// every frame read. `seen`, when set, is shown every frame read before it is
// looked at, those numbered 0 included. `quiet` walks without the two
// messages (checks of finished outputs say what they found themselves).
// True when the walk reached the end of the file.
bool WalkStoredFrames(KsfFileLoad& reader, bool& ok, ProgressDisplay* progress,
                      const std::function<bool(const StoredFrame&)>& visit,
                      const std::function<void(const StoredFrame&)>& seen = nullptr, bool quiet = false);

// A visitor that may go on reading a frame's buffers after its visit (a
// page encoded there while the next frames are composed).
struct FrameHold {
    // Whether the visitor still reads the frame's buffers.
    std::function<bool(const StoredFrame&)> holds;
    // Makes it let go of them at once; false (it logged why) ends the walk.
    std::function<bool(const StoredFrame&)> release;
    // Frames the read-ahead keeps in memory: the one visited, those read
    // ahead of it and those held (3, or 2 for a visitor that holds none and
    // needs only the next frame read while it works on one).
    uint32_t ringFrames = 3;
};

// WalkStoredFrames for such a visitor. Frames read ahead on a thread are
// kept as they are while `hold.holds` says so, up to kFramesHeld of them
// (and fewer than hold.ringFrames),
// and given back in order: the oldest is released when one more is needed
// for reading. Frames read on the walk's own thread are released before the
// next is read. Every frame is released before the walk returns.
bool WalkStoredFrames(KsfFileLoad& reader, bool& ok, ProgressDisplay* progress,
                      const std::function<bool(const StoredFrame&)>& visit,
                      const std::function<void(const StoredFrame&)>& seen, bool quiet, const FrameHold& hold);
// Frames a FrameHold visitor may hold at once; more are released.
constexpr size_t kFramesHeld = 2;

} // namespace vela
