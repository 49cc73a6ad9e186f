// Compressed pages keep the horizontal predictor only where it makes the
// strips smaller, judged per recording on its first page: smooth pictures
// keep it, a few bright spots on a flat background drop it. Either way the
// pages decode to the recorded samples, and every page and every single
// file of one recording says the same in its Predictor tag.
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace vela;
using namespace vela::test;
namespace fs = std::filesystem;

namespace {

ProcessResult Convert(const fs::path& folder, std::vector<std::string> options)
{
    options.insert(options.begin(), ConverterPath().string());
    return RunProcess(options, folder);
}

struct PatternCase {
    ksfgen::Pattern pattern;
    uint16_t predictor; // the tag every page must carry (1: none)
};

TEST(PredictorChoice, KeptWhereItWinsDroppedWhereItLosesPagesDecodeTheSame)
{
    const PatternCase cases[] = {
        {ksfgen::Pattern::Natural, PREDICTOR_HORIZONTAL},
        {ksfgen::Pattern::Particles, PREDICTOR_NONE},
    };
    for (const PatternCase& c : cases) {
        for (const char* codec : {"zstd", "deflate", "lzw"}) {
            for (const char* mode : {"--mode=stack", "--mode=single"}) {
                SCOPED_TRACE(std::string(ksfgen::PatternName(c.pattern)) + " " + codec + " " + mode);
                TempDir plain, packed;
                ksfgen::Settings s;
                s.frameCount = 3;
                s.region = {0, 511, 1, 0, 383, 1};
                s.bitDepth = 12;
                s.pattern = c.pattern;
                ksfgen::KsfGenerator(s).WriteFile((plain / "r.ksf").string());
                ksfgen::KsfGenerator(s).WriteFile((packed / "r.ksf").string());
                ASSERT_EQ(Convert(plain.Path(), {mode}).exitCode, 0);
                ASSERT_EQ(Convert(packed.Path(), {mode, std::string("--tiff-compression=") + codec}).exitCode, 0);
                const auto names = SortedNames(plain.Path());
                ASSERT_EQ(SortedNames(packed.Path()), names);
                for (const std::string& name : names) {
                    if (name == "r.ksf")
                        continue;
                    const TiffFile expected = ReadTiff(plain / name);
                    const TiffFile got = ReadTiff(packed / name);
                    ASSERT_EQ(got.pages.size(), expected.pages.size()) << name;
                    for (size_t i = 0; i < got.pages.size(); ++i) {
                        EXPECT_EQ(got.pages[i].predictor, c.predictor) << name << " page " << i;
                        EXPECT_EQ(got.pages[i].pixels, expected.pages[i].pixels) << name << " page " << i;
                    }
                }
            }
        }
    }
}

} // namespace
