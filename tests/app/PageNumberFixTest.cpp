// A stack that ends up with fewer pages than its recording declares (a frame
// numbered 0 is skipped) has its page numbers corrected after libtiff closed
// it. When that correction fails, the stack is reported and removed like any
// stack whose writing failed. The converter runs in-process here, so that
// the test can make the correction fail.
#include "app/Helper.h"
#include "ksfgen/KsfGenerator.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "tiff/TiffPageNumbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace vela;
namespace fs = std::filesystem;

namespace {

struct FixCase {
    const char* name;
    const char* mode;
    bool correctionFails;
};

void PrintTo(const FixCase& c, std::ostream* os) { *os << c.name; }

class StackPageNumberFix : public ::testing::TestWithParam<FixCase> {
protected:
    static void SetUpTestSuite() { test::BindDriver(); }
    static void TearDownTestSuite() { test::UnbindDriver(); }
};

// Disarms the switch however the test ends: a correction that was never
// attempted must not fail in a later test.
struct FailingPageNumberFix {
    explicit FailingPageNumberFix(bool arm) { FailNextTiffPageNumberFixForTests(arm); }
    ~FailingPageNumberFix() { FailNextTiffPageNumberFixForTests(false); }
};

// Runs the converter in-process over `dir` in `mode`; `log` holds the lines
// of the run alone. With `failCorrection` the run's page-number correction
// fails.
ExitCode RunConverter(const test::TempDir& dir, const std::string& mode, test::LogCapture& log,
                      bool failCorrection = false)
{
    std::vector<std::string> args = {"ksf2tiff", "--dir=" + dir.Path().string(), "--mode=" + mode};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Helper helper(static_cast<int>(args.size()), argv.data());
    EXPECT_TRUE(helper.ParseOptions());
    log.Clear();
    FailingPageNumberFix failing(failCorrection);
    return helper.Run();
}

} // namespace

TEST_P(StackPageNumberFix, FailedCorrectionDropsTheStack)
{
    const FixCase& c = GetParam();
    test::TempDir dir;
    // Three frames declared, numbered 5, 0, 7: the second is skipped, so two
    // pages are written.
    ksfgen::Settings s;
    s.frameCount = 3;
    s.region = {0, 31, 1, 0, 15, 1};
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) { f.frameNr = i == 0 ? 5 : i == 1 ? 0 : 7; };
    ksfgen::KsfGenerator(s).WriteFile((dir / "x.ksf").string());

    test::LogCapture log;
    // The skipped frame alone ends the run with 3.
    EXPECT_EQ(RunConverter(dir, c.mode, log, c.correctionFails), ExitCode::ProcessingFailure);

    const std::string stack = test::InFolder(dir.Path(), "x.tiff");
    std::vector<std::string> errors = {"Invalid frame number for stack index 1, skipping this frame"};
    std::vector<std::string> infos = {"Processing files in folder '" + dir.Path().string() + "'",
                                      "Processing '" + test::InFolder(dir.Path(), "x.ksf") + "'"};
    if (c.correctionFails) {
        errors.push_back("Failed to fix frame count in multi-page tiff");
        errors.push_back("Cannot write file '" + stack + "'");
        infos.push_back("Removed output file '" + stack + "'");
    } else {
        infos.push_back("Successfully created file '" + stack + "' with 3 frame(s)");
    }
    EXPECT_EQ(log.Messages(Log::Level::Error), errors);
    EXPECT_EQ(log.Messages(Log::Level::Info), infos);

    EXPECT_EQ(fs::exists(stack), !c.correctionFails);
    if (!c.correctionFails) {
        const test::TiffFile file = test::ReadTiff(stack);
        ASSERT_EQ(file.pages.size(), 2u);
        EXPECT_EQ(file.pages[1].pageNumber, std::make_optional(std::make_pair(uint16_t(1), uint16_t(2))));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StackPageNumberFix,
                         ::testing::Values(FixCase{"StackCorrectionFails", "stack", true},
                                           FixCase{"BigStackCorrectionFails", "big-stack", true},
                                           FixCase{"StackCorrected", "stack", false},
                                           FixCase{"BigStackCorrected", "big-stack", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stack all of whose frames are skipped (each numbered 0) would be a TIFF
// header without a single page, which no reader opens: it is reported as not
// written and removed, not announced as created.
TEST(StackWithoutPages, IsReportedAndRemoved)
{
    test::BindDriver();
    for (const char* mode : {"stack", "big-stack"}) {
        SCOPED_TRACE(mode);
        test::TempDir dir;
        ksfgen::Settings s;
        s.frameCount = 2;
        s.region = {0, 31, 1, 0, 15, 1};
        s.customizeFrame = [](uint32_t, ksfgen::FrameSpec& f) { f.frameNr = 0; };
        ksfgen::KsfGenerator(s).WriteFile((dir / "x.ksf").string());

        test::LogCapture log;
        EXPECT_EQ(RunConverter(dir, mode, log), ExitCode::ProcessingFailure);

        const std::string stack = test::InFolder(dir.Path(), "x.tiff");
        EXPECT_EQ(log.Messages(Log::Level::Error),
                  (std::vector<std::string>{"Invalid frame number for stack index 0, skipping this frame",
                                            "Invalid frame number for stack index 1, skipping this frame",
                                            "Cannot write file '" + stack +
                                                "': none of its 2 frame(s) became a page"}));
        const std::vector<std::string> infos = log.Messages(Log::Level::Info);
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Removed output file '" + stack + "'"), infos.end())
            << ::testing::PrintToString(infos);
        EXPECT_FALSE(fs::exists(stack));
    }
    test::UnbindDriver();
}
