// A stack frame whose record the writer cannot encode: the run says why
// before it names the frame it drops.
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

// Three frames of 32 x 16 pixels, each record with a trajectory block for 4
// trajectories of up to 8 points: 12 + 4 x (14 + 5 x 8) = 228 bytes.
ksfgen::Settings Recording(std::function<void(ksfgen::FrameSpec&)> changeThirdFrame)
{
    ksfgen::Settings s;
    s.frameCount = 3;
    s.region = {0, 31, 1, 0, 15, 1};
    s.trajectories = true;
    s.customizeFrame = [changeThirdFrame](uint32_t i, ksfgen::FrameSpec& f) {
        if (i == 2)
            changeThirdFrame(f);
    };
    return s;
}

} // namespace

TEST(EncoderFailure, TheReasonComesBeforeTheDroppedFrame)
{
    const struct {
        const char* what;
        std::function<void(ksfgen::FrameSpec&)> change;
        std::string reason;
    } cases[] = {
        {"fewer trajectories",
         [](ksfgen::FrameSpec& f) {
             f.trajectories->maxTrajectories = 2;
             f.trajectories->trajectories.resize(2);
         },
         // 12 + 2 x 54
         "Frame's trajectory block of 120 bytes (capacity 2 trajectories of 8 points) differs from the 228-byte "
         "block of the file's first frame"},
        // A larger block would not fit the file's records, which the reader
        // already refuses.
        {"fewer but longer trajectories",
         [](ksfgen::FrameSpec& f) {
             f.trajectories->maxTrajectories = 3;
             f.trajectories->maxTrajectoryPoints = 10;
         },
         // 12 + 3 x (14 + 5 x 10)
         "Frame's trajectory block of 204 bytes (capacity 3 trajectories of 10 points) differs from the 228-byte "
         "block of the file's first frame"},
        {"no trajectory block", [](ksfgen::FrameSpec& f) { f.trajectories.reset(); },
         "Frame's trajectory block of 0 bytes (capacity 0 trajectories of 0 points) differs from the 228-byte "
         "block of the file's first frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ksfgen::KsfGenerator(Recording(c.change)).WriteFile((dir / "a.ksf").string());
        const ProcessResult r = RunProcess({ConverterPath().string(), "--mode=stack"}, dir.Path());
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, "[E] " + c.reason +
                             "\n"
                             "[E] Cannot write frame for stack index 2, frame number 3, skipping whole file\n");
        EXPECT_NE(r.out.find("[I] Removed output file './a.tiff'\n"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "a.tiff"));
    }
}
