// Files opened by a reader that shares no code with libtiff: Debian's
// python3-tifffile, as scientists' tools read them.
// python3-tifffile is a Debian package: Linux only.
#ifndef _WIN32
#include "support/TestSupport.h"
#include "tiff/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace vela;
using namespace vela::test;

namespace {

// Debian's interpreter, where python3-tifffile installs; a python3 earlier on
// PATH (a virtual environment, pyenv) may not have it.
constexpr const char* kPython = "/usr/bin/python3";

// Argument groups: tiff, raw file with every page's expected bytes, page
// count, height, width, samples per pixel, numpy dtype.
constexpr const char* kCheck = R"PY(
import sys
try:
    import numpy, tifffile
except ImportError as e:
    print("missing python module: %s (install python3-tifffile)" % e)
    sys.exit(3)
args = sys.argv[1:]
failed = False
for i in range(0, len(args), 7):
    path, raw, pages, height, width, spp, dtype = args[i:i + 7]
    pages, height, width, spp = int(pages), int(height), int(width), int(spp)
    expected = numpy.fromfile(raw, dtype=dtype)
    with tifffile.TiffFile(path) as tif:
        shape = (height, width) if spp == 1 else (height, width, spp)
        problems = []
        if len(tif.pages) != pages:
            problems.append("%d pages, expected %d" % (len(tif.pages), pages))
        got = [p.asarray() for p in tif.pages]
        for n, a in enumerate(got):
            if a.shape != shape or a.dtype != numpy.dtype(dtype):
                problems.append("page %d: %s %s, expected %s %s" % (n, a.shape, a.dtype, shape, dtype))
        if not problems:
            actual = numpy.concatenate([a.ravel() for a in got])
            if not numpy.array_equal(actual, expected):
                first = int(numpy.argmax(actual != expected)) if actual.size == expected.size else -1
                problems.append("pixels differ (first at sample %d)" % first)
    print("%s: %s" % (path.rsplit("/", 1)[-1], "; ".join(problems) or "ok"))
    failed = failed or bool(problems)
sys.exit(1 if failed else 0)
)PY";

// The expected bytes of the given stored frames, page after page.
void WriteExpected(const std::filesystem::path& raw, const std::vector<uint32_t>& frames, uint32_t width,
                   uint32_t height, uint32_t bitDepth)
{
    std::ofstream out(raw, std::ios::binary);
    for (uint32_t f : frames)
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint16_t v = uint16_t(ksfgen::PixelValue(f, x, y, bitDepth));
                out.write(reinterpret_cast<const char*>(&v), 2);
            }
}

} // namespace

TEST(IndependentReaderLinuxOnly, TifffileSeesPagesShapesTypesAndPixels)
{
    TempDir dir;
    ksfgen::Settings s;
    s.frameCount = 3;
    s.region = {0, 70, 1, 0, 40, 1}; // 71 x 41
    s.bitDepth = 12;
    Recording stack(s);
    s.frameCount = 1;
    Recording single(s);

    struct Output {
        const char* name;
        const Recording* recording;
        bool bigTiff;
        std::vector<uint32_t> frames;
    } outputs[] = {
        {"classic.tiff", &stack, false, {0, 2}}, // one declared page left out: renumbered
        {"big.tiff", &stack, true, {0, 1, 2}},
        {"single.tiff", &single, false, {0}},
    };
    std::vector<std::string> argv = {kPython, "-c", kCheck};
    for (const Output& o : outputs) {
        ASSERT_EQ(WriteFrames(*o.recording, dir / o.name, o.bigTiff, o.frames),
                  std::vector<bool>(o.frames.size(), true));
        const std::string raw = std::string(o.name) + ".raw";
        WriteExpected(dir / raw, o.frames, 71, 41, 12);
        for (const std::string& a : {(dir / o.name).string(), (dir / raw).string(), std::to_string(o.frames.size()),
                                     std::string("41"), std::string("71"), std::string("1"), std::string("uint16")})
            argv.push_back(a);
    }
    ASSERT_TRUE(std::filesystem::exists(kPython)) << kPython << " is missing: install python3 and python3-tifffile";
    const ProcessResult result = RunProcess(argv, dir.Path());
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "classic.tiff: ok\nbig.tiff: ok\nsingle.tiff: ok\n") << result.err;
}
#endif
