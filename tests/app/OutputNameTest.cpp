// An output the file system will not give its final name. Outputs are
// written under a shorter temporary name and renamed once whole, so a name
// one byte too long for the file system fails only at that rename: the
// output must then fail like any output that could not be written, never be
// reported created.
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

using namespace vela::test;
namespace fs = std::filesystem;

#ifndef _WIN32
namespace {

bool HasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

} // namespace

// The recording's own name is as long as a name may be: every output name
// made from it (".tiff" for ".ksf", "_<frame>.tiff") is longer.
TEST(OutputNamePosixOnly, NameTooLongForTheFileSystemFailsTheOutput)
{
    const std::string base(NAME_MAX - 4, 'r');
    struct Case {
        const char* mode;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"--mode=single",
         {"[E] Cannot write frame for stack index 0, frame number 1, skipping this frame",
          "[E] Cannot write frame for stack index 1, frame number 2, skipping this frame"}},
        {"--mode=stack", {"[E] Cannot write file './" + base + ".tiff'"}},
        {"--mode=big-stack", {"[E] Cannot write file './" + base + ".tiff'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        ksfgen::Settings s;
        s.frameCount = 2;
        s.region = {0, 31, 1, 0, 15, 1};
        ksfgen::KsfGenerator(s).WriteFile((dir / (base + ".ksf")).string());
        const ProcessResult r = RunProcess({ConverterPath().string(), c.mode}, dir.Path());
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        for (const std::string& error : c.errors)
            EXPECT_TRUE(HasLine(r.err, error)) << error << "\n" << r.err;
        EXPECT_NE(r.err.find(std::strerror(ENAMETOOLONG)), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Successfully created"), std::string::npos) << r.out;
        // Nothing written is left behind, under any name.
        EXPECT_EQ(SortedNames(dir.Path()), std::vector<std::string>{base + ".ksf"});
    }
}
#endif
