// Compressed TIFF output end to end: the real ksf2tiff converts the same
// recordings with and without --tiff-compression, and every compressed page
// must decode, by libtiff and by the readers scientists use, to exactly the
// pixels of the uncompressed page, with every other tag as it was.
#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

using namespace vela::test;
namespace fs = std::filesystem;

namespace {

struct Codec {
    const char* word;
    uint16_t tiffCode;
};
const Codec kCodecs[] = {
    {"deflate", COMPRESSION_ADOBE_DEFLATE},
    {"zstd", COMPRESSION_ZSTD},
    {"lzw", COMPRESSION_LZW},
};

struct Format {
    const char* name;
    uint8_t imageFormat;
    uint16_t bitDepth;
};
const Format kFormats[] = {
    {"Mono8", ksfgen::imageformat::Mono8, 8},   {"Mono16", ksfgen::imageformat::Mono16, 12},
    {"Mono32", ksfgen::imageformat::Mono32, 32}, {"Rgb24", ksfgen::imageformat::Rgb24, 8},
    {"Rgb48", ksfgen::imageformat::Rgb48, 16},
};

const char* const kModes[] = {"--mode=single", "--mode=stack", "--mode=big-stack"};

// Two frames of 700 x 400: several strips a page, and large enough pages
// for the strips to be encoded on the thread pool.
ksfgen::Settings Recording(const Format& format, uint32_t width = 700, uint32_t height = 400)
{
    ksfgen::Settings s;
    s.frameCount = 2;
    s.region = {0, uint16_t(width - 1), 1, 0, uint16_t(height - 1), 1};
    s.imageFormat = format.imageFormat;
    s.bitDepth = format.bitDepth;
    return s;
}

ProcessResult Convert(const fs::path& dir, std::vector<std::string> args)
{
    return ConvertFolder(dir, std::move(args));
}

// Every TIFF file of a folder, read back by libtiff.
std::map<std::string, TiffFile> Tiffs(const fs::path& dir)
{
    std::map<std::string, TiffFile> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".tiff")
            files[entry.path().filename().string()] = ReadTiff(entry.path());
    return files;
}

// The same page but for how it is stored.
void ExpectSamePage(const TiffPage& compressed, const TiffPage& plain, uint16_t tiffCode)
{
    EXPECT_EQ(compressed.compression, tiffCode);
    EXPECT_EQ(compressed.predictor, PREDICTOR_HORIZONTAL);
    EXPECT_GE(compressed.rowsPerStrip, 1u);
    EXPECT_EQ(compressed.strips, (plain.height + compressed.rowsPerStrip - 1) / compressed.rowsPerStrip);
    EXPECT_EQ(compressed.width, plain.width);
    EXPECT_EQ(compressed.height, plain.height);
    EXPECT_EQ(compressed.bitsPerSample, plain.bitsPerSample);
    EXPECT_EQ(compressed.samplesPerPixel, plain.samplesPerPixel);
    EXPECT_EQ(compressed.sampleFormat, plain.sampleFormat);
    EXPECT_EQ(compressed.photometric, plain.photometric);
    EXPECT_EQ(compressed.maxSampleValue, plain.maxSampleValue);
    EXPECT_EQ(compressed.subfileType, plain.subfileType);
    EXPECT_EQ(compressed.pageNumber, plain.pageNumber);
    EXPECT_EQ(compressed.software, plain.software);
    EXPECT_EQ(compressed.description, plain.description);
    EXPECT_TRUE(compressed.pixels == plain.pixels) << "decoded pixels differ";
}

// The pixels of every page of an uncompressed file, one after another.
std::string PixelsOf(const TiffFile& file)
{
    std::string bytes;
    for (const TiffPage& page : file.pages)
        bytes.append(page.pixels.begin(), page.pixels.end());
    return bytes;
}

} // namespace

// Every codec, every sample width and layout, every mode: libtiff decodes
// each compressed page to the uncompressed page's pixels, and nothing else
// of the page changes. The strips show in the tags.
TEST(CompressedOutput, DecodesToTheUncompressedPixels)
{
    for (const Format& format : kFormats) {
        SCOPED_TRACE(format.name);
        TempDir plainDir;
        ksfgen::KsfGenerator(Recording(format)).WriteFile((plainDir / "rec.ksf").string());
        for (const char* mode : kModes) {
            SCOPED_TRACE(mode);
            for (const auto& entry : fs::directory_iterator(plainDir.Path()))
                if (entry.path().extension() == ".tiff")
                    fs::remove(entry.path());
            ASSERT_EQ(Convert(plainDir.Path(), {mode}).exitCode, 0);
            const auto plain = Tiffs(plainDir.Path());
            for (const Codec& codec : kCodecs) {
                SCOPED_TRACE(codec.word);
                TempDir dir;
                fs::copy_file(plainDir / "rec.ksf", dir / "rec.ksf");
                const ProcessResult r = Convert(dir.Path(), {mode, std::string("--tiff-compression=") + codec.word});
                ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
                EXPECT_EQ(r.err, "");
                const auto compressed = Tiffs(dir.Path());
                ASSERT_EQ(compressed.size(), plain.size());
                for (const auto& [name, file] : compressed) {
                    SCOPED_TRACE(name);
                    const TiffFile& reference = plain.at(name);
                    EXPECT_EQ(file.bigTiff, reference.bigTiff);
                    ASSERT_EQ(file.pages.size(), reference.pages.size());
                    for (size_t i = 0; i < file.pages.size(); ++i)
                        ExpectSamePage(file.pages[i], reference.pages[i], codec.tiffCode);
                    EXPECT_LT(fs::file_size(dir / name), fs::file_size(plainDir / name));
                }
            }
        }
    }
}

// The smallest page, and a level at each end of each codec's range.
TEST(CompressedOutput, OnePixelPagesAndEveryLevelRange)
{
    struct Case {
        const char* codec;
        const char* level; // nullptr: the codec's default
        uint16_t tiffCode;
    };
    const Case cases[] = {
        {"deflate", "0", COMPRESSION_ADOBE_DEFLATE}, {"deflate", "12", COMPRESSION_ADOBE_DEFLATE},
        {"zstd", "1", COMPRESSION_ZSTD},             {"zstd", "22", COMPRESSION_ZSTD},
        {"lzw", nullptr, COMPRESSION_LZW},
    };
    for (const auto& [width, height] : {std::pair{1u, 1u}, std::pair{333u, 97u}}) {
        TempDir plainDir;
        ksfgen::KsfGenerator(Recording(kFormats[1], width, height)).WriteFile((plainDir / "rec.ksf").string());
        ASSERT_EQ(Convert(plainDir.Path(), {"--mode=stack"}).exitCode, 0);
        const TiffFile plain = ReadTiff(plainDir / "rec.tiff");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " " + c.codec + " " +
                         (c.level ? c.level : "default"));
            TempDir dir;
            fs::copy_file(plainDir / "rec.ksf", dir / "rec.ksf");
            std::vector<std::string> args{"--mode=stack", std::string("--tiff-compression=") + c.codec};
            if (c.level)
                args.push_back(std::string("--tiff-compression-level=") + c.level);
            const ProcessResult r = Convert(dir.Path(), args);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            const TiffFile file = ReadTiff(dir / "rec.tiff");
            ASSERT_EQ(file.pages.size(), plain.pages.size());
            for (size_t i = 0; i < file.pages.size(); ++i)
                ExpectSamePage(file.pages[i], plain.pages[i], c.tiffCode);
        }
    }
}

#ifndef _WIN32
// Deflate pages as two readers independent of libtiff see them: tifffile
// (which reads deflate without extra codecs) and ImageMagick.
// Both are Debian's programs: Linux only.
TEST(CompressedOutputLinuxOnly, DeflatePagesOpenInTifffileAndImageMagick)
{
    const fs::path python = "/usr/bin/python3";
    ASSERT_TRUE(fs::exists(python)) << "install python3 and python3-tifffile";
    const bool haveMagick = fs::exists("/usr/bin/convert");
    for (const Format& format : {kFormats[1], kFormats[4]}) {
        SCOPED_TRACE(format.name);
        TempDir dir;
        ksfgen::KsfGenerator(Recording(format)).WriteFile((dir / "rec.ksf").string());
        ASSERT_EQ(Convert(dir.Path(), {"--mode=stack"}).exitCode, 0);
        fs::rename(dir / "rec.tiff", dir / "plain.tif");
        ASSERT_EQ(Convert(dir.Path(), {"--mode=stack", "--tiff-compression=deflate"}).exitCode, 0);
        const std::string plain = PixelsOf(ReadTiff(dir / "plain.tif"));

        // tifffile: every page, as one array in machine order.
        const ProcessResult py = RunProcess(
            {python.string(), "-c",
             "import sys, tifffile\n"
             "with tifffile.TiffFile(sys.argv[1]) as t:\n"
             "    assert all(p.compression == 8 and p.predictor == 2 for p in t.pages)\n"
             "    t.asarray().tofile(sys.argv[2])\n",
             (dir / "rec.tiff").string(), (dir / "tifffile.raw").string()},
            dir.Path());
        ASSERT_EQ(py.exitCode, 0) << py.out << py.err;
        EXPECT_TRUE(ReadFile(dir / "tifffile.raw") == plain) << "tifffile decodes other pixels";

        if (!haveMagick)
            continue;
        // ImageMagick: page by page, samples little-endian at the file's width.
        // It takes three samples on a min-is-black page for grey with extra
        // samples, so RGB pages are held to what it makes of the uncompressed
        // file; grey pages to the pixels themselves.
        const bool rgb = format.imageFormat == ksfgen::imageformat::Rgb48;
        const auto magick = [&](const std::string& file) {
            std::string pixels;
            for (int page = 0; page < 2; ++page) {
                const std::string out = (dir / ("magick" + std::to_string(page) + ".raw")).string();
                const ProcessResult m = RunProcess({"/usr/bin/convert", (dir / file).string() + "[" +
                                                        std::to_string(page) + "]",
                                                    "-depth", "16", "-endian", "LSB", (rgb ? "rgb:" : "gray:") + out},
                                                   dir.Path());
                EXPECT_EQ(m.exitCode, 0) << m.out << m.err;
                pixels += ReadFile(out);
            }
            return pixels;
        };
        const std::string decoded = magick("rec.tiff");
        EXPECT_FALSE(decoded.empty());
        EXPECT_TRUE(decoded == (rgb ? magick("plain.tif") : plain)) << "ImageMagick decodes other pixels";
    }
    if (!haveMagick)
        GTEST_SKIP() << "ImageMagick (/usr/bin/convert) is missing: install the Debian package imagemagick";
}
#endif

// The level reaches the codec, and without one each codec takes its default:
// deflate 4 and zstd 1.
TEST(CompressedOutput, LevelsReachTheCodecAndDefaultsApply)
{
    TempDir dir;
    ksfgen::KsfGenerator(Recording(kFormats[1])).WriteFile((dir / "rec.ksf").string());
    const auto bytes = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args{"--mode=stack"};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(Convert(dir.Path(), args).exitCode, 0);
        const std::string file = ReadFile(dir / "rec.tiff");
        fs::remove(dir / "rec.tiff");
        return file;
    };
    for (const auto& [codec, defaultLevel, otherLevel] :
         {std::tuple{"deflate", "4", "0"}, std::tuple{"zstd", "1", "19"}}) {
        SCOPED_TRACE(codec);
        const std::string chosen = std::string("--tiff-compression=") + codec;
        const std::string byDefault = bytes({chosen});
        EXPECT_EQ(byDefault, bytes({chosen, std::string("--tiff-compression-level=") + defaultLevel}));
        EXPECT_NE(byDefault, bytes({chosen, std::string("--tiff-compression-level=") + otherLevel}));
    }
}

// What a page is besides its pixels comes out the same with compression:
// debayered colour pages, a stack whose page numbers are corrected after a
// frame numbered 0 was left out, and a stack that fails (a file size limit)
// and is removed with the same lines.
TEST(CompressedOutput, ColourPagesCorrectedStacksAndFailedStacksAsWithout)
{
    ksfgen::Settings colour = Recording(kFormats[1], 256, 128);
    colour.imageFormat = ksfgen::imageformat::Bayer16;
    colour.colorMask = 2; // RGGB
    ksfgen::Settings skipped = Recording(kFormats[1], 256, 128);
    skipped.frameCount = 3;
    skipped.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& frame) {
        if (i == 1)
            frame.frameNr = 0;
    };
    struct Case {
        const char* name;
        ksfgen::Settings recording;
        std::vector<std::string> options;
        size_t pages;
    };
    const Case cases[] = {
        {"debayered", colour, {"--mode=stack", "--tiff-opt-full"}, 2},
        {"page numbers corrected", skipped, {"--mode=stack"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir plainDir;
        ksfgen::KsfGenerator(c.recording).WriteFile((plainDir / "rec.ksf").string());
        const ProcessResult plainRun = Convert(plainDir.Path(), c.options);
        const TiffFile plain = ReadTiff(plainDir / "rec.tiff");
        ASSERT_EQ(plain.pages.size(), c.pages);
        for (const Codec& codec : kCodecs) {
            SCOPED_TRACE(codec.word);
            TempDir dir;
            fs::copy_file(plainDir / "rec.ksf", dir / "rec.ksf");
            std::vector<std::string> options = c.options;
            options.push_back(std::string("--tiff-compression=") + codec.word);
            const ProcessResult r = Convert(dir.Path(), options);
            EXPECT_EQ(r.exitCode, plainRun.exitCode) << r.out << r.err;
            const TiffFile file = ReadTiff(dir / "rec.tiff");
            ASSERT_EQ(file.pages.size(), c.pages);
            for (size_t i = 0; i < c.pages; ++i)
                ExpectSamePage(file.pages[i], plain.pages[i], codec.tiffCode);
        }
    }
}

#ifndef _WIN32
// Writes beyond 4 KiB are refused (a file size limit, as bash's ulimit sets
// it): the compressed stack fails as an uncompressed one does, and is
// removed.
TEST(CompressedOutputPosixOnly, StackRefusedByAFileSizeLimitIsRemoved)
{
    TempDir dir;
    ksfgen::KsfGenerator(Recording(kFormats[1])).WriteFile((dir / "rec.ksf").string());
    std::string command = "trap '' XFSZ; ulimit -f 4; exec '" + ConverterPath().string() + "' '--dir=" +
                          dir.Path().string() + "' --mode=stack --tiff-compression=deflate";
    const ProcessResult r = RunProcess({"/bin/bash", "-c", command}, dir.Path());
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("[I] Removed output file '" + InFolder(dir.Path(), "rec.tiff") + "'"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "rec.tiff"));
}
#endif


// Small pages of a stack are encoded in batches while later frames are
// composed, so most pages reach the file a batch after their frame was handed
// over. The pages still come out in order and whole, and a failure names the
// frame whose page failed, with the same messages as without compression.
namespace {

// Pages encoded on the pool while the next ones are composed: small pages
// copied into batches, large ones encoded where they lie, in the reader's
// buffer (a plain frame's own pixels) or in the page buffers that take
// turns (a packed frame unpacked), up to two batches in flight.
struct InFlightKind {
    const char* name;
    uint32_t width, height, frames;
    bool packed;
    uint32_t leftOut;     // a frame numbered 0, left out of the stack
    uint32_t refused;     // a frame the writer refuses (its trajectory block)
    uint32_t limitInside; // a file size limit inside this page
};
const InFlightKind kInFlightKinds[] = {
    {"small pages, 300 of 6 KiB", 64, 48, 300, false, 100, 200, 150},
    {"large plain pages, the frames' own pixels", 1024, 512, 12, false, 3, 8, 6},
    {"large packed pages, composed in turns", 1024, 512, 12, true, 3, 8, 6},
};

enum class Damage { None, LeftOut, Refused };

} // namespace

TEST(CompressedOutput, PagesInFlightKeepTheirOrderAndTheirFailures)
{
    for (const InFlightKind& kind : kInFlightKinds) {
        SCOPED_TRACE(kind.name);
        const auto recording = [&](Damage damage) {
            ksfgen::Settings s = Recording(kFormats[1], kind.width, kind.height);
            s.frameCount = kind.frames;
            s.trajectories = true;
            if (kind.packed)
                s.imageCompression = ksfgen::kCompressionBitpack12;
            s.customizeFrame = [damage, kind](uint32_t i, ksfgen::FrameSpec& f) {
                if (damage == Damage::LeftOut && i == kind.leftOut)
                    f.frameNr = 0;
                if (damage == Damage::Refused && i == kind.refused)
                    f.trajectories.reset(); // the writer refuses its record
            };
            return s;
        };
        // Each recording converted uncompressed: what every codec must give.
        struct Reference {
            TempDir dir;
            ProcessResult result;
        };
        const auto reference = [&](Damage damage) {
            auto r = std::make_unique<Reference>();
            ksfgen::KsfGenerator(recording(damage)).WriteFile((r->dir / "rec.ksf").string());
            r->result = Convert(r->dir.Path(), {"--mode=stack"});
            return r;
        };
        const auto plain = reference(Damage::None);
        ASSERT_EQ(plain->result.exitCode, 0);
        const TiffFile plainFile = ReadTiff(plain->dir / "rec.tiff");
        ASSERT_EQ(plainFile.pages.size(), kind.frames);
        const auto leftOut = reference(Damage::LeftOut);
        ASSERT_EQ(leftOut->result.exitCode, 3);
        ASSERT_NE(leftOut->result.err.find("stack index " + std::to_string(kind.leftOut)), std::string::npos)
            << leftOut->result.err;
        const TiffFile leftOutFile = ReadTiff(leftOut->dir / "rec.tiff");
        ASSERT_EQ(leftOutFile.pages.size(), kind.frames - 1);
        const auto refused = reference(Damage::Refused);
        ASSERT_EQ(refused->result.exitCode, 3);
        ASSERT_NE(refused->result.err.find("stack index " + std::to_string(kind.refused) + ", frame number " +
                                           std::to_string(kind.refused + 1)),
                  std::string::npos)
            << refused->result.err;

        for (const Codec& codec : kCodecs) {
            SCOPED_TRACE(codec.word);
            const std::string option = std::string("--tiff-compression=") + codec.word;
            const auto convert = [&](const Reference& from, TempDir& dir) {
                fs::copy_file(from.dir / "rec.ksf", dir / "rec.ksf");
                return Convert(dir.Path(), {"--mode=stack", option});
            };
            TempDir dir;
            ASSERT_EQ(convert(*plain, dir).exitCode, 0);
            const TiffFile file = ReadTiff(dir / "rec.tiff");
            ASSERT_EQ(file.pages.size(), kind.frames);
            for (uint32_t i = 0; i < kind.frames; ++i)
                ExpectSamePage(file.pages[i], plainFile.pages[i], codec.tiffCode);

            // A frame left out while the pages before it are in flight: the
            // rest follow in order.
            TempDir leftOutDir;
            const ProcessResult without = convert(*leftOut, leftOutDir);
            EXPECT_EQ(without.exitCode, 3);
            EXPECT_EQ(without.err, leftOut->result.err);
            const TiffFile withoutFile = ReadTiff(leftOutDir / "rec.tiff");
            ASSERT_EQ(withoutFile.pages.size(), kind.frames - 1);
            for (uint32_t i = 0; i + 1 < kind.frames; ++i)
                ExpectSamePage(withoutFile.pages[i], leftOutFile.pages[i], codec.tiffCode);

            // A frame the writer refuses while earlier pages are still queued.
            TempDir failDir;
            const ProcessResult refusedNow = convert(*refused, failDir);
            EXPECT_EQ(refusedNow.exitCode, 3);
            EXPECT_EQ(refusedNow.err, refused->result.err);
            EXPECT_FALSE(fs::exists(failDir / "rec.tiff"));

#ifndef _WIN32 // the size limit is set by bash's ulimit
            // The file may not grow past a limit inside a page: the pages
            // before it fit whole, the first page that does not is the one
            // named.
            const std::vector<uint64_t> starts = PageStarts(dir / "rec.tiff");
            ASSERT_EQ(starts.size(), kind.frames);
            const uint64_t limitKiB = (starts[kind.limitInside] + 1023) / 1024;
            uint32_t failing = 0;
            while (failing + 1 < kind.frames && starts[failing + 1] <= limitKiB * 1024)
                ++failing;
            ASSERT_GE(failing, kind.limitInside);
            ASSERT_LT(failing + 1, kind.frames);
            TempDir fullDir;
            fs::copy_file(plain->dir / "rec.ksf", fullDir / "rec.ksf");
            const std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(limitKiB) + "; exec '" +
                                        ConverterPath().string() + "' --mode=stack " + option;
            const ProcessResult full = RunProcess({"/bin/bash", "-c", command}, fullDir.Path());
            EXPECT_EQ(full.exitCode, 3) << full.out << full.err;
            const std::string named = "[E] Cannot write frame for stack index " + std::to_string(failing) +
                                      ", frame number " + std::to_string(failing + 1) + ", skipping whole file\n";
            EXPECT_NE(full.err.find(named), std::string::npos) << full.err;
            EXPECT_EQ(full.err.find("Cannot write frame", full.err.find(named) + named.size()), std::string::npos)
                << full.err;
            EXPECT_FALSE(fs::exists(fullDir / "rec.tiff"));
#endif
        }
    }
}
