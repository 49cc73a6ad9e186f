/*
 * Tests a recording generator at three levels: packed samples, encoded frame bytes, and whole
 * files written by the command-line tool. The in-process tests fill a Settings, construct a
 * KsfGenerator from it and pass Frame(n) to an encode call, then read the bytes back with
 * LittleEndian and Unpack12, so the expected byte layout does not come from the generator itself.
 * The tool tests run separate processes in a temporary folder, then reopen the files through
 * CountReadableFrames or hand them to the converter. Tests share no state, but within a tool test
 * later steps use files made by earlier ones.
 */
#include "ksfgen/KsfGenerator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/KsfFileLoad.h"
#include "ksfgen/FrameSamples.h"
#include "support/TestSupport.h"

namespace {

using ksfgen::KsfGenerator;
using ksfgen::Settings;
using ksfgen::test::LittleEndian;
using ksfgen::test::Unpack12;

// Packing written bit by bit: the reference the generator's packer must
// match, whatever shortcuts it takes.
std::vector<uint8_t> PackBitByBit(const std::vector<uint32_t>& samples, uint32_t bits)
{
    // Samples enter highest bit first with no gap between them, and bits of a sample above `bits`
    // are dropped.
    std::vector<bool> stream;
    for (uint32_t s : samples)
        for (int b = int(bits) - 1; b >= 0; --b)
            stream.push_back(((s >> b) & 1u) != 0);
    // Rounding up makes room for a partly used last byte: one 12-bit sample needs (12 + 7) / 8 = 2
    // bytes, and the low four bits of the second stay zero. No samples give an empty vector.
    std::vector<uint8_t> out((stream.size() + 7) / 8, 0);
    for (size_t i = 0; i < stream.size(); ++i)
        if (stream[i])
            out[i / 8] |= uint8_t(0x80u >> (i % 8));
    return out;
}

TEST(KsfGeneratorPacking, MatchesTheBitLevelReference)
{
    // A result written out by hand, so that a bit order wrong in both packers alike cannot pass.
    EXPECT_EQ(ksfgen::PackSamples({0xABC, 0xDEF}, 12), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));

    uint32_t seed = 12345;
    for (uint32_t bits : {12u, 1u, 9u, 10u, 16u, 17u, 24u, 32u}) {
        // The odd counts reach the partly filled last byte: 3 samples of 12 bits are 36 bits, so 5
        // bytes. A count of 0 must give an empty result.
        for (size_t count : {0u, 1u, 2u, 3u, 9u, 100u, 101u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(count) + " samples");
            std::vector<uint32_t> samples(count);
            for (auto& s : samples) {
                // Unsigned arithmetic wraps at 32 bits, and the fixed start value gives every run
                // the same samples. The seed carries on from one case to the next, so reordering
                // the lists changes the data.
                seed = seed * 1664525u + 1013904223u;
                // The shift keeps each sample below 2^bits. Widths of 1 to 32 make it 31 down to
                // 0; a width of 0 would shift by 32, which is undefined for a 32-bit value.
                s = seed >> (32 - bits); // uses every bit, highest included
            }
            const auto packed = ksfgen::PackSamples(samples, bits);
            EXPECT_EQ(packed, PackBitByBit(samples, bits));
            EXPECT_EQ(packed.size(), ksfgen::PackedSize(count, bits));
            if (bits == 12) {
                const auto back = Unpack12(packed.data(), count);
                EXPECT_EQ(std::vector<uint32_t>(back.begin(), back.end()), samples);
            }
        }
    }
}

// The default pixels in every layout the generator writes, read back the
// way a consumer would.
TEST(KsfGeneratorPixels, FrameDataHoldsThePixelFunctionInEveryFormat)
{
    struct Case {
        const char* name;
        uint16_t version;
        uint8_t format;
        uint8_t compression;
        uint16_t bitDepth;
        uint32_t samplesPerPixel, bytesPerSample; // 0 bytes: 12-bit packed
    };
    const Case cases[] = {
        {"Mono16", 9, 0, 0, 16, 1, 2},
        {"Bayer8", 9, 3, 0, 8, 1, 1},
        {"Mono8 of 12 bits keeps the low byte", 9, 2, 0, 12, 1, 1},
        {"Rgb24", 9, 6, 0, 8, 3, 1},
        {"Rgb48", 9, 7, 0, 16, 3, 2},
        {"Mono32", 9, 9, 0, 32, 1, 4},
        {"Rgb96", 9, 11, 0, 20, 3, 4},
        {"Bitpack12", 9, 0, 12, 12, 1, 0},
        {"Bitpack12 declared before version 9 is ignored", 8, 0, 12, 12, 1, 2},
        {"Rgb24 declared before version 6 is ignored", 5, 6, 0, 16, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.version = c.version;
        s.region = {10, 16, 1, 3, 5, 1}; // 7 x 3: an odd pixel count
        s.imageFormat = c.format;
        s.imageCompression = c.compression;
        s.bitDepth = c.bitDepth;
        const KsfGenerator gen(s);
        const uint32_t pixels = 21;
        // Packed, 21 pixels are ten pairs of three bytes plus two bytes for the odd one: 252 bits
        // rounded up to 32 bytes. Rgb48, for comparison, takes 21 * 3 * 2 = 126.
        const uint64_t expectedSize = c.bytesPerSample ? pixels * c.samplesPerPixel * c.bytesPerSample
                                                       : 10 * 3 + 2;
        ASSERT_EQ(gen.FrameDataSize(), expectedSize);
        ASSERT_EQ(uint32_t(gen.Header().frameDataSize), expectedSize);
        for (uint32_t frame : {0u, 2u}) {
            const auto data = gen.EncodeFrameData(gen.Frame(frame));
            // Has to stop the test on a mismatch, because the reads below go through raw pointers
            // without a bounds check.
            ASSERT_EQ(data.size(), expectedSize);
            const auto unpacked = c.bytesPerSample ? std::vector<uint16_t>() : Unpack12(data.data(), pixels);
            for (uint32_t y = 0; y < 3; ++y)
                for (uint32_t x = 0; x < 7; ++x)
                    for (uint32_t ch = 0; ch < c.samplesPerPixel; ++ch) {
                        // Rows follow each other without padding and channels are interleaved: in
                        // Rgb24, channel 1 of pixel 2,1 is sample (7 + 2) * 3 + 1 = 28.
                        const uint64_t index = (uint64_t(y) * 7 + x) * c.samplesPerPixel + ch;
                        uint64_t expected = ksfgen::PixelValue(frame, x, y, c.bitDepth, ch);
                        uint64_t actual;
                        if (c.bytesPerSample) {
                            actual = LittleEndian(data.data() + index * c.bytesPerSample, c.bytesPerSample);
                            // A sample too narrow for its declared depth keeps its low bytes. For
                            // Mono8 of 12 bits the mask is 0xFF, so a value of 0x123 would be
                            // expected back as 0x23.
                            if (c.bytesPerSample < 4)
                                expected &= (uint64_t(1) << (8 * c.bytesPerSample)) - 1;
                        } else {
                            actual = unpacked[index];
                        }
                        ASSERT_EQ(actual, expected) << "frame " << frame << " pixel " << x << "," << y << " sample " << ch;
                    }
        }
    }
}

// Record fields at the byte offsets of the format, trajectory block included.
TEST(KsfGeneratorRecord, FieldsAndTrajectoriesSitAtTheirOffsets)
{
    Settings s;
    s.firstFrameNr = 0; // frame number 0 is written as it is
    // Just below the 32-bit limit, so that frame 1 crosses it and the separately stored high
    // halves become 1: the start is 0x100000010, and the readout time brings the end to
    // 0x100000020.
    s.timeBase = 0xFFFFFFF0u;
    s.framePeriod = 0x20;
    s.readoutTime = 0x10;
    s.colorWbScaleRed = 1.5f;
    s.colorWbScaleBlue = 2.25f;
    s.trajectories = true;
    s.maxTrajectories = 3;
    s.maxTrajectoryPoints = 4;
    s.trajectoryCount = 2;
    s.extMdSize = 9;
    const KsfGenerator gen(s);
    // A 12-byte block header, then three entries of 14 bytes plus four 5-byte points: 12 + 3 * 34
    // = 114. The size follows the two maxima, not the trajectory count of 2, and extMdSize adds
    // nothing to the record.
    const uint32_t blockSize = 12 + 3 * (14 + 5 * 4);
    ASSERT_EQ(gen.FrameHeaderSize(), 54u + blockSize);

    const auto rec = gen.EncodeFrameRecord(gen.Frame(1));
    ASSERT_EQ(rec.size(), 54u + blockSize);
    const auto u16 = [&](size_t o) { return uint32_t(LittleEndian(rec.data() + o, 2)); };
    const auto u32 = [&](size_t o) { return uint32_t(LittleEndian(rec.data() + o, 4)); };
    // Copied rather than read through a float pointer, since offsets such as 42 are not multiples
    // of four.
    const auto f32 = [&](size_t o) {
        float f;
        std::memcpy(&f, rec.data() + o, 4);
        return f;
    };
    EXPECT_EQ(u32(0), 1u);                        // frameNr
    EXPECT_EQ(u32(8), s.expTime + 1);             // expTime
    EXPECT_EQ(u32(12), 0x10u);                    // bofTime low: 0xFFFFFFF0 + 0x20 wrapped
    EXPECT_EQ(u32(22), 1u);                       // bofTime high
    EXPECT_EQ(u32(16), 0x20u);                    // eofTime low
    EXPECT_EQ(u32(26), 1u);                       // eofTime high
    EXPECT_EQ(u16(20), 1u);                       // roiCount
    EXPECT_EQ(rec[30] & 1, 1);                    // trajectory flag
    EXPECT_EQ(u32(34), blockSize);                // trajectoryBlockSize
    EXPECT_EQ(u32(38), 9u);                       // extMdSize
    EXPECT_EQ(f32(42), 1.5f);
    EXPECT_EQ(f32(46), 1.0f);
    EXPECT_EQ(f32(50), 2.25f);

    // The block closes the record, so it starts at 168 - 114 = 54, right behind the fixed fields.
    // Its entries then start at 66, 100 and 134.
    const size_t block = rec.size() - blockSize;
    EXPECT_EQ(u32(block + 0), 3u);
    EXPECT_EQ(u32(block + 4), 4u);
    EXPECT_EQ(u32(block + 8), 2u);
    const size_t stride = 14 + 5 * 4;
    for (uint32_t t = 0; t < 3; ++t) {
        const size_t e = block + 12 + t * stride;
        if (t == 2) { // capacity beyond the count stays zero
            EXPECT_EQ(u32(e + 10), 0u);
            continue;
        }
        EXPECT_EQ(u32(e + 2), 100u + t);      // particleId
        EXPECT_EQ(u32(e + 6), 2u);            // lifetime: frame 1 has seen two frames
        ASSERT_EQ(u32(e + 10), 2u);           // pointCount
        // The first of a point's five bytes is its valid flag. Frame 1 fills two of the four
        // points, so the flag of point 2, at e + 24, must be 0.
        EXPECT_EQ(rec[e + 14], 1);            // point 0 valid
        EXPECT_EQ(rec[e + 14 + 5 * 2], 0);    // point 2 unused
    }

    const auto frame0 = gen.EncodeFrameRecord(gen.Frame(0));
    EXPECT_EQ(LittleEndian(frame0.data(), 4), 0u);
}

std::filesystem::path Ksfgen()
{
    return vela::test::ProgramIn(vela::test::BinDir(), "ksfgen");
}

// Reads frames until the header's count is reached or a read fails, so a short file gives the
// number of frames before the failure. A file that does not open gives 0 and leaves `header`
// untouched; callers therefore pass a zeroed one.
uint32_t CountReadableFrames(const std::string& path, vela::KsfHeader* header = nullptr)
{
    vela::KsfFileLoad reader(path);
    if (!reader.Open())
        return 0;
    if (header)
        *header = reader.header;
    uint32_t frames = 0;
    const uint8_t *h, *e, *d;
    while (frames < reader.header.frameCount && reader.ReadFrame(&h, &e, &d))
        ++frames;
    return frames;
}

TEST(KsfgenTool, WritesFilesTheReaderAccepts)
{
    vela::test::TempDir dir;
    const auto out = (dir / "x.ksf").string();
    // Binning by 2 leaves the region in unbinned pixels, so x2 is 63, while the data shrinks to 32
    // x 24 samples: 1152 bytes when packed.
    const auto r = vela::test::RunProcess({Ksfgen().string(), "--out=" + out, "--version=9", "--frames=3", "--width=64",
                                           "--height=48", "--bin=2", "--packed", "--color-mask=2", "--trajectories",
                                           "--alignment=512"},
                                          dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    vela::KsfHeader h{};
    EXPECT_EQ(CountReadableFrames(out, &h), 3u);
    EXPECT_EQ(unsigned(h.version), 9u);
    EXPECT_EQ(unsigned(h.bitDepth), 12u);
    EXPECT_EQ(unsigned(h.imageCompression), 12u);
    EXPECT_EQ(unsigned(h.colorMask), 2u);
    EXPECT_EQ(unsigned(h.alignment), 512u);
    EXPECT_EQ(unsigned(h.flags), unsigned(ksfgen::kFlagAlignment));
    EXPECT_EQ(unsigned(h.region.x2), 63u);
    EXPECT_EQ(unsigned(h.region.xBin), 2u);
    EXPECT_EQ(unsigned(h.frameDataSize), 32u * 24u * 3u / 2u);

    const auto cut = (dir / "cut.ksf").string();
    ASSERT_EQ(vela::test::RunProcess({Ksfgen().string(), "--out=" + cut, "--truncate=2:30"}, dir.Path()).exitCode, 0);
    // Exactly two frames must come back, which also rules out a file that no longer opens, as that
    // would count as 0.
    EXPECT_EQ(CountReadableFrames(cut), 2u);

    const auto help = vela::test::RunProcess({Ksfgen().string(), "--help"}, dir.Path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: ksfgen"), std::string::npos);
    const auto bad = vela::test::RunProcess({Ksfgen().string(), "--out=" + out, "--frames=many"}, dir.Path());
    // A bad value ends with exit code 2 and an error text that names the option, so both are part
    // of the tool's contract.
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("--frames"), std::string::npos);
}

TEST(KsfgenTool, DemoFolderHoldsSmallReadableRecordings)
{
    vela::test::TempDir dir;
    const auto r = vela::test::RunProcess({Ksfgen().string(), "--demo=" + (dir / "demo").string()}, dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "demo")) {
        if (entry.is_directory())
            continue;
        SCOPED_TRACE(entry.path().string());
        ++files;
        EXPECT_LT(entry.file_size(), 4u << 20);
        vela::KsfHeader h{};
        const uint32_t frames = CountReadableFrames(entry.path().string(), &h);
        // Needed beside the equality below: a file that fails to open gives 0 frames and leaves
        // h.frameCount at 0, and the two would match.
        EXPECT_GT(frames, 0u);
        EXPECT_EQ(frames, h.frameCount);
    }
    // Guards against an empty folder, for which the loop would check nothing.
    EXPECT_GE(files, 5u);
}

} // namespace

// Recordings with embedded metadata and trajectories, from the command line
// and among the demo files, give each trajectory the number of a ROI of the
// frame, so the converter finds its particle moments and exports them.
TEST(KsfgenTool, MetadataTrajectoriesNameTheFramesRois)
{
    vela::test::TempDir dir;
    const auto made = vela::test::RunProcess(
        {Ksfgen().string(), "--out=" + (dir / "md.ksf").string(), "--flags=1", "--md-rois=3", "--width=24",
         "--height=8", "--frames=2", "--trajectories=3", "--max-trajectories=3", "--max-points=2"},
        dir.Path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto demo = vela::test::RunProcess({Ksfgen().string(), "--demo=" + (dir / "demo").string()}, dir.Path());
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
    // The converter is given no file names, only the folder, so the demo file is moved up beside
    // md.ksf. Its new name sets the prefix of the expected CSV file.
    std::filesystem::rename(dir / "demo" / "metadata_rois.ksf", dir / "rois.ksf");

    const auto r = vela::test::RunProcess(
        {vela::test::ConverterPath().string(), "--mode=none", "--csv-particles"}, dir.Path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // CSV files are numbered per frame from 1, so the two frames of md.ksf must give two of them.
    for (const char* csv : {"md_1.particles.csv", "md_2.particles.csv", "rois_1.particles.csv"})
        EXPECT_TRUE(std::filesystem::exists(dir / csv)) << csv << "\n" << r.out;
}
