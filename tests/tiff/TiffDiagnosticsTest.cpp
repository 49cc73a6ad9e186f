// libtiff's warnings and errors reach the console through the log, in the
// words libtiff's own handlers print, whole and in order with the
// converter's lines.
#include "common/Log.h"
#include "support/ConsoleCapture.h"
#include "support/LogCapture.h"
#include "tiff/TiffDiagnostics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <tiffio.h>
#include <vector>

using namespace vela;
using vela::test::Lines;
using vela::test::CaptureConsole;
using vela::test::LogCapture;

namespace {

// The converter's handlers for one test; whatever was installed before comes
// back afterwards.
class TiffDiagnostics : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousError = TIFFSetErrorHandler(nullptr);
        previousWarning = TIFFSetWarningHandler(nullptr);
        InstallTiffDiagnostics();
    }
    void TearDown() override
    {
        TIFFSetErrorHandler(previousError);
        TIFFSetWarningHandler(previousWarning);
    }

private:
    TIFFErrorHandler previousError = nullptr;
    TIFFErrorHandler previousWarning = nullptr;
};

enum class Kind { Error, Warning };

void Report(Kind kind, const char* module, const char* format, const std::string& arg)
{
    if (kind == Kind::Warning)
        TIFFWarningExt(nullptr, module, format, arg.c_str());
    else
        TIFFErrorExt(nullptr, module, format, arg.c_str());
}

// A log entry as the console shows it.
std::string Printed(const Log::Entry& e)
{
    return e.verbatim ? e.message : std::string("[") + LevelLetter(e.level) + "] " + e.message;
}

} // namespace

// The texts are what libtiff 4.5's default handlers print for the same calls.
TEST_F(TiffDiagnostics, LinesKeepLibtiffsWordsAtTheirLevel)
{
    const std::string huge(100000, 'x'); // longer than any fixed buffer
    const struct {
        Kind kind;
        const char* module;
        const char* format;
        std::string arg;
        std::string line;
    } cases[] = {
        {Kind::Error, "TIFFAppendToStrip", "Write error at scanline %s", "0",
         "TIFFAppendToStrip: Write error at scanline 0."},
        {Kind::Error, nullptr, "Cannot %s", "seek", "Cannot seek."},
        {Kind::Error, "", "%s", "empty module", ": empty module."},
        {Kind::Warning, "TIFFFetchNormalTag", "Incorrect count for \"%s\"; tag ignored", "Software",
         "TIFFFetchNormalTag: Warning, Incorrect count for \"Software\"; tag ignored."},
        {Kind::Warning, nullptr, "%s", "no module", "Warning, no module."},
        {Kind::Error, "TIFFWriteDirectoryTagData", "<%s>", huge, "TIFFWriteDirectoryTagData: <" + huge + ">."},
        {Kind::Warning, "TIFFWriteDirectoryTagData", "<%s>", huge,
         "TIFFWriteDirectoryTagData: Warning, <" + huge + ">."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        std::vector<Log::Entry> entries;
        const auto [out, err] = CaptureConsole([&] {
            LogCapture capture;
            Report(c.kind, c.module, c.format, c.arg);
            entries = capture.Entries();
        });
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, c.kind == Kind::Warning ? Log::Level::Warning : Log::Level::Error);
        EXPECT_TRUE(entries[0].verbatim);
        EXPECT_EQ(entries[0].message, c.line);
        // Both on standard error, bare, as libtiff itself printed them.
        EXPECT_EQ(err, c.line + "\n");
        EXPECT_EQ(out, "");
    }
}

// libtiff reporting on one thread while the converter logs on another: every
// line comes out whole, each side's lines in their own order, and the
// console shows exactly the log's order.
TEST_F(TiffDiagnostics, LinesFromAnotherThreadStayWholeAndInOrder)
{
    constexpr int kLines = 400;
    const std::string padding(300, 'p');
    std::vector<Log::Entry> entries;
    const auto [out, err] = CaptureConsole([&] {
        LogCapture capture;
        std::thread tiffThread([&] {
            for (int i = 0; i < kLines; ++i)
                Report(i % 2 ? Kind::Warning : Kind::Error, "TIFFWorker", "%s",
                       std::to_string(i) + " " + padding);
        });
        for (int i = 0; i < kLines; ++i)
            LogError("converter %d %s", i, padding.c_str());
        tiffThread.join();
        entries = capture.Entries();
    });
    EXPECT_EQ(out, "");

    const std::vector<std::string> lines = Lines(err);
    int nextTiff = 0;
    int nextOwn = 0;
    for (const std::string& line : lines) {
        const std::string tiff = std::string("TIFFWorker: ") + (nextTiff % 2 ? "Warning, " : "") +
                                 std::to_string(nextTiff) + " " + padding + ".";
        if (line == tiff)
            ++nextTiff;
        else if (line == "[E] converter " + std::to_string(nextOwn) + " " + padding)
            ++nextOwn;
        else
            ADD_FAILURE() << "torn or out of order: " << line.substr(0, 80);
    }
    EXPECT_EQ(nextTiff, kLines);
    EXPECT_EQ(nextOwn, kLines);

    std::vector<std::string> logged;
    for (const Log::Entry& e : entries)
        logged.push_back(Printed(e));
    EXPECT_TRUE(logged == lines) << "the console's order is not the log's";
}
