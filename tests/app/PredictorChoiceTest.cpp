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

// One run over two recordings whose choices differ, in both orders: the
// second recording's choice is its own, not the first's. Every page of both
// decodes to its own recording's samples and carries its own Predictor
// tag, with every codec, in stacks and single files.
TEST(PredictorChoice, EachRecordingOfARunChoosesForItself)
{
    const std::vector<std::vector<PatternCase>> orders = {
        {{ksfgen::Pattern::Natural, PREDICTOR_HORIZONTAL}, {ksfgen::Pattern::Particles, PREDICTOR_NONE}},
        {{ksfgen::Pattern::Particles, PREDICTOR_NONE}, {ksfgen::Pattern::Natural, PREDICTOR_HORIZONTAL}},
    };
    for (const auto& order : orders) {
        for (const char* codec : {"zstd", "deflate", "lzw"}) {
            for (const char* mode : {"--mode=stack", "--mode=single"}) {
                SCOPED_TRACE(std::string(ksfgen::PatternName(order[0].pattern)) + " first, " + codec + " " + mode);
                TempDir plain, packed;
                for (size_t r = 0; r < order.size(); ++r) {
                    ksfgen::Settings s;
                    s.frameCount = 2;
                    s.region = {0, 511, 1, 0, 383, 1};
                    s.bitDepth = 12;
                    s.pattern = order[r].pattern;
                    const std::string name = std::string(1, char('a' + r)) + ".ksf"; // converted in name order
                    ksfgen::KsfGenerator(s).WriteFile((plain / name).string());
                    ksfgen::KsfGenerator(s).WriteFile((packed / name).string());
                }
                ASSERT_EQ(Convert(plain.Path(), {mode}).exitCode, 0);
                ASSERT_EQ(Convert(packed.Path(), {mode, std::string("--tiff-compression=") + codec}).exitCode, 0);
                const auto names = SortedNames(plain.Path());
                ASSERT_EQ(SortedNames(packed.Path()), names);
                for (const std::string& name : names) {
                    if (fs::path(name).extension() == ".ksf")
                        continue;
                    const uint16_t predictor = order[name[0] == 'a' ? 0 : 1].predictor;
                    const TiffFile expected = ReadTiff(plain / name);
                    const TiffFile got = ReadTiff(packed / name);
                    ASSERT_EQ(got.pages.size(), expected.pages.size()) << name;
                    for (size_t i = 0; i < got.pages.size(); ++i) {
                        EXPECT_EQ(got.pages[i].predictor, predictor) << name << " page " << i;
                        EXPECT_EQ(got.pages[i].pixels, expected.pages[i].pixels) << name << " page " << i;
                    }
                }
            }
        }
    }
}

} // namespace
