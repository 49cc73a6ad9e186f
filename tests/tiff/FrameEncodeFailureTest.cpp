// Every way the frame header encoder refuses a frame logs one line that says
// why, with the values involved.
#include "bitmap/Allocator.h"
#include "frame/Frame.h"
#include "support/LogCapture.h"
#include "tiff/FileSave.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;

namespace {

// The encoder alone, with an open state the test decides.
class Encoder : public FileSave {
public:
    using FileSave::FileSave;
    // Both overrides answer from the one flag and touch no file, so a case can close the output by
    // clearing it.
    bool Open() override { return open; }
    bool IsOpen() const override { return open; }
    bool open = true;
};

// Refuses every size with null, so Free never has a block of its own to release.
class RefusingAllocator : public Allocator {
public:
    RefusingAllocator() : Allocator(AllocatorKind::Default) {}
    void* Allocate(size_t) override { return nullptr; }
    void Free(void*) override {}
};

// 4 trajectories of up to 8 points, 3 in use, 2 points each: a frame the
// encoder takes as it is.
TrajectoryData SoundTrajectories()
{
    // The counts have to agree in two ways: each count equals the length of its list, and neither
    // exceeds its maximum. Each trajectory case below starts from this state and upsets it in one
    // place.
    TrajectoryData t;
    t.maxTrajectories = 4;
    t.maxTrajectoryPoints = 8;
    t.trajectoryCount = 3;
    t.trajectories.resize(3);
    for (Trajectory& trajectory : t.trajectories) {
        trajectory.pointCount = 2;
        trajectory.points.assign(2, TrajectoryPoint{});
    }
    return t;
}

} // namespace

TEST(FrameEncodeFailure, EachRefusalSaysWhy)
{
    ksfgen::Settings s;
    s.frameCount = 1;
    // Both bounds are inclusive: columns 0 to 15 and rows 0 to 7 give the width 16 and height 8
    // that the zero-size messages quote.
    s.region = {0, 15, 1, 0, 7, 1};
    s.trajectories = true;
    const Recording recording(s);
    // The trajectory block comes on top of this size in the expected messages. The block is sized
    // by capacity, not by use: 4 trajectories of 8 points count in full although only 3 with 2
    // points each are filled.
    const uint32_t stored = recording.header.frameHeaderSize;
    const uint64_t data = recording.data[0].size();
    const std::string sizes = ", frame data size " + std::to_string(data) + " and record size " +
                              std::to_string(stored) + " must all be above 0";
    // 12 + 4 x (14 + 5 x 8)
    const uint64_t block = 228;
    // 12 + 2^30 x 54
    const uint64_t hugeBlock = 57982058508;

    const struct {
        const char* what;
        std::function<void(Encoder&, TrajectoryData&)> change;
        std::string line; // empty: the frame is encoded
    } cases[] = {
        {"sound frame", [](Encoder&, TrajectoryData&) {}, ""},
        {"not open", [](Encoder& e, TrajectoryData&) { e.open = false; },
         "Cannot encode frame record, output file 'e.tiff' is not open"},
        {"zero width", [](Encoder& e, TrajectoryData&) { e.width = 0; },
         "Cannot encode frame record: width 0, height 8" + sizes},
        {"zero height", [](Encoder& e, TrajectoryData&) { e.height = 0; },
         "Cannot encode frame record: width 16, height 0" + sizes},
        {"no allocation", [](Encoder& e, TrajectoryData&) { e.allocator = std::make_shared<RefusingAllocator>(); },
         "Cannot allocate " + std::to_string(stored + block) + " bytes for the frame record"},
        {"block beyond 32 bits", [](Encoder&, TrajectoryData& t) { t.maxTrajectories = 0x40000000; },
         "Frame's trajectory block of " + std::to_string(hugeBlock) + " bytes makes a record of " +
             std::to_string(stored + hugeBlock) + " bytes, more than the 4294967295 a record can hold"},
        {"count above capacity",
         [](Encoder&, TrajectoryData& t) {
             // Count and list grow together to 5, so they still agree and only the capacity of 4
             // is exceeded.
             t.trajectoryCount = 5;
             t.trajectories.resize(5);
         },
         "Frame's trajectory count 5 exceeds its capacity of 4 trajectories"},
        {"count differs from the list", [](Encoder&, TrajectoryData& t) { t.trajectories.resize(2); },
         "Frame holds 2 trajectories, its trajectory count says 3"},
        {"points above capacity",
         [](Encoder&, TrajectoryData& t) {
             // Again both move together, to 9 against a capacity of 8. The message names the
             // trajectory by its zero-based index.
             t.trajectories[1].pointCount = 9;
             t.trajectories[1].points.resize(9);
         },
         "Frame's trajectory 1 has 9 points, more than the capacity of 8 points"},
        {"point count differs from the list", [](Encoder&, TrajectoryData& t) { t.trajectories[2].points.resize(3); },
         "Frame's trajectory 2 holds 3 points, its point count says 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new encoder and new trajectories for each case keep one case's change from reaching
        // the next.
        Encoder encoder("e.tiff", recording.header);
        TrajectoryData trajectories = SoundTrajectories();
        // Has to run before the trajectories are handed to the frame and before the encoder is
        // used, so that both carry the change.
        c.change(encoder, trajectories);
        FrameConfig config;
        // The same number the expected size messages quote as frame data size.
        config.frameBytes = data;
        config.region = recording.header.region;
        config.rois = {config.region};
        auto frame = std::make_shared<Frame>(config, false);
        frame->SetTrajectoryData(trajectories);

        LogCapture capture;
        EXPECT_EQ(encoder.WriteFrame(frame), c.line.empty());
        // The whole list is compared, so a second error line fails a case just as a missing one
        // does, and the sound frame must log no error.
        const std::vector<std::string> expected = c.line.empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{c.line};
        EXPECT_EQ(capture.Messages(Log::Level::Error), expected);
    }
}
