#include "frame/KsfFileLoad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ksfgen/KsfGenerator.h"
#include "support/TestSupport.h"

// The hardened-read tests must see how much memory the reader asks for: a
// reader that allocated gigabytes and then failed the read would still return
// false, and on Linux the allocation itself usually succeeds. These
// replacements record the largest single request while tracking is on.
namespace {
std::atomic<bool> trackAllocations{false};
std::atomic<size_t> largestAllocation{0};

void NoteAllocation(size_t size)
{
    if (!trackAllocations.load(std::memory_order_relaxed))
        return;
    size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
}

void* Allocate(size_t size) noexcept
{
    NoteAllocation(size);
    return std::malloc(size ? size : 1);
}
} // namespace

// Kept out of line: inlined into callers, the pairing of operator new with
// free() draws mismatched-allocation warnings.
#define KSF_TEST_NOINLINE __attribute__((noinline))
KSF_TEST_NOINLINE void* operator new(size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}
KSF_TEST_NOINLINE void* operator new[](size_t size)
{
    if (void* p = Allocate(size))
        return p;
    throw std::bad_alloc();
}
KSF_TEST_NOINLINE void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
KSF_TEST_NOINLINE void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
KSF_TEST_NOINLINE void operator delete(void* p) noexcept { std::free(p); }
KSF_TEST_NOINLINE void operator delete[](void* p) noexcept { std::free(p); }
KSF_TEST_NOINLINE void operator delete(void* p, size_t) noexcept { std::free(p); }
KSF_TEST_NOINLINE void operator delete[](void* p, size_t) noexcept { std::free(p); }
KSF_TEST_NOINLINE void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
KSF_TEST_NOINLINE void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vela {
namespace {

using ksfgen::FrameSpec;
using ksfgen::KsfGenerator;
using ksfgen::Settings;

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good());
}

uint32_t U32At(const std::vector<uint8_t>& bytes, uint64_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

struct Frame {
    const uint8_t* header = nullptr;
    const uint8_t* extMd = nullptr;
    const uint8_t* data = nullptr;
};

bool Read(KsfFileLoad& reader, Frame& frame)
{
    return reader.ReadFrame(&frame.header, &frame.extMd, &frame.data);
}

// Extended metadata differs from frame to frame, and the middle frame has
// none although the one before it had: its data must follow its record.
const std::vector<uint32_t> kExtMdSizes = {24, 0, 5};

// ---------------------------------------------------------------------------
// Every version and the padding rules, checked against a layout model written
// here and against the pixel function.

struct LayoutCase {
    const char* name;
    uint16_t version;
    uint16_t alignment;
    bool alignFlag;
    uint32_t frameHeaderSize; // 0: generator default
    bool padded;              // expected
    bool trajectories;
    uint32_t frameDataSize = 0; // stored in the header from version 3; 0: the pixels
    // Where the first frame's blocks must start; 0: only the general model.
    uint64_t firstRecordAt = 0;
    uint64_t firstExtMdAt = 0;
    uint64_t firstDataAt = 0;
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c)
{
    return os << c.name;
}

std::vector<LayoutCase> LayoutCases()
{
    std::vector<LayoutCase> cases;
    static const char* const names[] = {"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9"};
    for (uint16_t v = 0; v <= 9; ++v)
        cases.push_back({names[v], v, 0, false, 0, false, v >= 5});
    // 100 bytes of record and 3996 of padding.
    cases.push_back({"v8_align4096_record100", 8, 4096, true, 100, true, false, 0, 4096, 8192, 12288});
    cases.push_back({"v8_align4096_flagClear", 8, 4096, false, 100, false, false, 0, 48, 148, 172});
    // Header (48), record (64) and data (480) are already whole blocks of 16:
    // nothing may be added to them.
    cases.push_back({"v9_align16_blocksAlreadyWhole", 9, 16, true, 64, true, false, 0, 48, 112, 144});
    cases.push_back({"v9_align64_trajectories", 9, 64, true, 0, true, true});
    cases.push_back({"v9_align100_notPowerOfTwo", 9, 100, true, 0, true, false});
    cases.push_back({"v9_align1_flagSet", 9, 1, true, 0, false, false});
    cases.push_back({"v9_align0_flagSet", 9, 0, true, 0, false, false});
    cases.push_back({"v7_align4096_tooOld", 7, 4096, true, 0, false, false});
    cases.push_back({"v1_record12", 1, 0, false, 12, false, false});
    cases.push_back({"v2_record20", 2, 0, false, 20, false, false});
    // From version 3 the header's size counts, not the region's: here 120
    // bytes more than the pixels.
    cases.push_back({"v3_frameDataSizeBeyondPixels", 3, 0, false, 0, false, false, 600, 48, 90, 114});
    cases.push_back({"v9_frameDataSizeBeyondPixels", 9, 0, false, 0, false, false, 600});
    return cases;
}

class KsfFileLoadLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(KsfFileLoadLayout, ReadsEveryBlockAtItsPlace)
{
    const LayoutCase& c = GetParam();
    const bool shortRecord = c.frameHeaderSize != 0 && c.frameHeaderSize < 42;

    Settings s;
    s.version = c.version;
    s.region = {4, 51, 2, 2, 21, 2}; // 24 x 10 binned
    s.bitDepth = 12;
    s.alignment = c.alignment;
    s.flags = c.alignFlag ? ksfgen::kFlagAlignment : 0;
    s.frameHeaderSize = c.frameHeaderSize;
    s.frameDataSize = c.frameDataSize;
    s.paddingByte = 0xEE; // padding that leaks into a block shows
    s.trajectories = c.trajectories;
    s.customizeFrame = [&](uint32_t i, FrameSpec& f) {
        if (!shortRecord)
            f.extMetadata.assign(kExtMdSizes[i], uint8_t(0x30 + i));
    };
    const KsfGenerator gen(s);
    std::vector<uint64_t> offsets;
    const std::vector<uint8_t> file = gen.Build(&offsets);

    const uint64_t width = 24, height = 10;
    const uint64_t pixelBytes = width * height * 2; // Mono16 in every row
    const uint64_t dataSize = c.frameDataSize ? c.frameDataSize : pixelBytes;
    ASSERT_EQ(gen.FrameDataSize(), dataSize);

    // The layout as the format defines it, built without the format code.
    const uint64_t a = c.alignment;
    // Rounding clears the low bits, which for the power-of-two alignments
    // files use is the next multiple; other values must merely not make
    // blocks overlap.
    const auto pad = [&](uint64_t n) {
        if (!c.padded)
            return n;
        const uint64_t r = (n + a - 1) & ~(a - 1);
        EXPECT_GE(r, n);
        if ((a & (a - 1)) == 0) {
            EXPECT_EQ(r % a, 0u);
        }
        return r;
    };
    const uint64_t record = gen.FrameHeaderSize();
    if (c.frameHeaderSize != 0) {
        ASSERT_EQ(record, c.frameHeaderSize);
    }
    std::vector<uint64_t> recordAt, extMdAt, dataAt;
    uint64_t pos = pad(48);
    for (uint32_t i = 0; i < 3; ++i) {
        recordAt.push_back(pos);
        pos += pad(record);
        extMdAt.push_back(pos);
        if (!shortRecord)
            pos += pad(kExtMdSizes[i]);
        dataAt.push_back(pos);
        pos += pad(dataSize);
    }
    ASSERT_EQ(file.size(), pos);
    ASSERT_EQ(offsets, recordAt);
    if (c.firstRecordAt) {
        EXPECT_EQ(recordAt[0], c.firstRecordAt);
        EXPECT_EQ(extMdAt[0], c.firstExtMdAt);
        EXPECT_EQ(dataAt[0], c.firstDataAt);
    }

    test::TempDir dir;
    WriteBytes(dir / "f.ksf", file);
    // Read, and with the frame data handed out from a map of the file (the
    // records are still read, through the read-ahead of small frames).
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "read");
        KsfFileLoad reader((dir / "f.ksf").string());
        ASSERT_TRUE(reader.Open());
        if (mapped) {
            ASSERT_TRUE(reader.MapFrameData());
        }
        EXPECT_TRUE(reader.IsOpen());
        EXPECT_EQ(std::memcmp(&reader.header, file.data(), 48), 0);
        EXPECT_EQ(reader.FrameDataSize(), dataSize);
        EXPECT_EQ(reader.frameIndex, 0u);

        const uint8_t* previousData = nullptr;
        for (uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            Frame f;
            ASSERT_TRUE(Read(reader, f));
            ASSERT_NE(f.header, nullptr);
            ASSERT_NE(f.data, nullptr);
            EXPECT_EQ(std::memcmp(f.header, file.data() + recordAt[i], record), 0);
            EXPECT_EQ(U32At(file, recordAt[i]), s.firstFrameNr + i);
            if (!shortRecord && kExtMdSizes[i] != 0) {
                ASSERT_NE(f.extMd, nullptr);
                EXPECT_EQ(std::memcmp(f.extMd, file.data() + extMdAt[i], kExtMdSizes[i]), 0);
                EXPECT_EQ(f.extMd[0], 0x30 + i);
            }
            EXPECT_EQ(std::memcmp(f.data, file.data() + dataAt[i], dataSize), 0);
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x) {
                    uint16_t sample;
                    std::memcpy(&sample, f.data + 2 * (y * width + x), 2);
                    ASSERT_EQ(sample, ksfgen::PixelValue(i, x, y, 12)) << "pixel " << x << "," << y;
                }
            // Fields the record lacks read as 0 through the structure.
            if (record < sizeof(KsfFrameHeader)) {
                KsfFrameHeader fields;
                std::memcpy(&fields, f.header, sizeof(fields));
                EXPECT_EQ(uint32_t(fields.extMdSize), shortRecord ? 0u : kExtMdSizes[i]);
                EXPECT_EQ(float(fields.colorWbScaleBlue), 0.0f);
            }
            if (mapped) {
                EXPECT_EQ(f.data, reader.MappedFrameData().map + dataAt[i]) << "handed out from its place in the map";
            } else if (previousData) {
                EXPECT_EQ(f.data, previousData) << "the data buffer is reused";
            }
            previousData = f.data;
        }
        // Nothing is left: a further read fails instead of inventing a frame.
        Frame extra;
        EXPECT_FALSE(Read(reader, extra));
    }
}

INSTANTIATE_TEST_SUITE_P(AllVersions, KsfFileLoadLayout, ::testing::ValuesIn(LayoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

class KsfFileLoadTest : public ::testing::Test {
protected:
    std::string Write(const Settings& s, const char* name = "f.ksf")
    {
        const auto path = dir / name;
        KsfGenerator(s).WriteFile(path.string());
        return path.string();
    }

    test::TempDir dir;
};

TEST_F(KsfFileLoadTest, BeforeVersion3TheFrameDataSizeFollowsFromTheRegion)
{
    for (uint32_t stored : {0u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(stored);
        Settings s;
        s.version = 2;
        s.region = {0, 99, 1, 0, 49, 1};
        s.frameCount = 2;
        s.damage.declaredFrameDataSize = stored; // bytes 34..37
        KsfFileLoad reader(Write(s));
        ASSERT_TRUE(reader.Open());
        EXPECT_EQ(reader.FrameDataSize(), 100u * 50u * 2u);
        Frame f;
        ASSERT_TRUE(Read(reader, f));
        ASSERT_TRUE(Read(reader, f));
        uint16_t last;
        std::memcpy(&last, f.data + 10000 - 2, 2);
        EXPECT_EQ(last, ksfgen::PixelValue(1, 99, 49, 16));
    }
}

TEST_F(KsfFileLoadTest, NothingIsReadWithoutFramesOrFrameData)
{
    struct Case {
        const char* name;
        uint16_t xBin, yBin;
        std::optional<uint32_t> declaredFrames;
    };
    const Case cases[] = {
        {"xBin 0", 0, 1, std::nullopt},
        {"yBin 0", 1, 0, std::nullopt},
        {"frameCount 0", 1, 1, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.region = {0, 15, c.xBin, 0, 7, c.yBin};
        s.frameDataSize = 256; // what the header claims; the reader goes by binning
        s.damage.declaredFrameCount = c.declaredFrames;
        KsfFileLoad reader(Write(s));
        ASSERT_TRUE(reader.Open());
        EXPECT_EQ(reader.FrameDataSize(), c.xBin && c.yBin ? 256u : 0u);
        const uint8_t marker = 0;
        Frame f{&marker, &marker, &marker};
        EXPECT_FALSE(Read(reader, f));
        EXPECT_FALSE(Read(reader, f));
        // Refused before anything was touched.
        EXPECT_EQ(f.header, &marker);
        EXPECT_EQ(f.extMd, &marker);
        EXPECT_EQ(f.data, &marker);
    }
}

TEST_F(KsfFileLoadTest, MissingOutputsAreRefused)
{
    KsfFileLoad reader(Write(Settings{}));
    ASSERT_TRUE(reader.Open());
    const uint8_t *h = nullptr, *e = nullptr, *d = nullptr;
    EXPECT_FALSE(reader.ReadFrame(nullptr, &e, &d));
    EXPECT_FALSE(reader.ReadFrame(&h, nullptr, &d));
    EXPECT_FALSE(reader.ReadFrame(&h, &e, nullptr));
    // Still at the first frame.
    ASSERT_TRUE(reader.ReadFrame(&h, &e, &d));
    EXPECT_EQ(U32At(std::vector<uint8_t>(h, h + 4), 0), 1u);
}

TEST_F(KsfFileLoadTest, ATruncatedThirdFrameFailsOnlyThatRead)
{
    Settings base;
    base.region = {0, 9, 1, 0, 9, 1}; // 200 bytes of data: padding follows it
    base.extMdSize = 8;
    const KsfGenerator probe(base);
    const uint64_t record = probe.FrameHeaderSize(), data = probe.FrameDataSize();

    struct Case {
        const char* name;
        uint16_t alignment;
        uint64_t cutInFrame; // bytes of the third frame kept
    };
    const Case cases[] = {
        {"inside the record", 0, 10},
        {"after the record", 0, record},
        {"inside the ext. metadata", 0, record + 3},
        {"one byte short of the data", 0, record + 8 + data - 1},
        {"inside the final padding", 512, 3 * 512 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = base;
        s.alignment = c.alignment;
        s.flags = c.alignment ? ksfgen::kFlagAlignment : 0;
        s.damage.truncateFrame = 2;
        s.damage.truncateOffset = c.cutInFrame;
        KsfFileLoad reader(Write(s));
        ASSERT_TRUE(reader.Open());
        Frame f;
        EXPECT_TRUE(Read(reader, f));
        EXPECT_TRUE(Read(reader, f));
        EXPECT_FALSE(Read(reader, f));
        EXPECT_EQ(f.header, nullptr);
        EXPECT_EQ(f.data, nullptr);
    }
}

TEST_F(KsfFileLoadTest, FilesWithoutAValidHeaderDoNotOpen)
{
    Settings good;
    const std::vector<uint8_t> valid = KsfGenerator(good).Build();
    Settings bad;
    bad.damage.badSignature = true;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"bad signature", KsfGenerator(bad).Build()},
        {"47 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 47)},
        {"empty", {}},
        {"signature without terminator", [&] {
             auto b = valid;
             b[3] = ' ';
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / "bad.ksf", c.bytes);
        KsfFileLoad reader((dir / "bad.ksf").string());
        EXPECT_FALSE(reader.Open());
        EXPECT_FALSE(reader.IsOpen());
        Frame f;
        EXPECT_FALSE(Read(reader, f));
    }
    KsfFileLoad missing((dir / "missing.ksf").string());
    EXPECT_FALSE(missing.Open());
    EXPECT_FALSE(missing.IsOpen());
}

TEST_F(KsfFileLoadTest, OpenWhenOpenKeepsThePlaceAndCloseRewinds)
{
    Settings s;
    s.frameCount = 2;
    KsfFileLoad reader(Write(s));
    ASSERT_TRUE(reader.Open());
    Frame f;
    ASSERT_TRUE(Read(reader, f));
    ASSERT_TRUE(reader.Open());
    ASSERT_TRUE(Read(reader, f));
    EXPECT_EQ(U32At(std::vector<uint8_t>(f.header, f.header + 4), 0), 2u);

    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_FALSE(Read(reader, f));
    reader.Close(); // closing twice is harmless
    ASSERT_TRUE(reader.Open());
    ASSERT_TRUE(Read(reader, f));
    EXPECT_EQ(U32At(std::vector<uint8_t>(f.header, f.header + 4), 0), 1u);
}

// A damaged header must not make the reader reserve what it asks for.
TEST_F(KsfFileLoadTest, SizesBeyondTheFileFailWithoutHugeAllocations)
{
    const auto damaged = [](void (*damage)(Settings&)) {
        Settings s;
        s.frameCount = 1;
        damage(s);
        return KsfGenerator(s).Build();
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"frameDataSize", damaged([](Settings& s) { s.damage.declaredFrameDataSize = 0xFFFFFFF0u; })},
        {"frameHeaderSize", damaged([](Settings& s) { s.damage.declaredFrameHeaderSize = 0xFFFFFFF0u; })},
        {"extMdSize", damaged([](Settings& s) {
             s.customizeFrame = [](uint32_t, FrameSpec& f) { f.declaredExtMdSize = 0xFFFFFFF0u; };
         })},
        {"extMdSize padded", damaged([](Settings& s) {
             s.version = 8;
             s.flags = ksfgen::kFlagAlignment;
             s.alignment = 32768;
             s.customizeFrame = [](uint32_t, FrameSpec& f) { f.declaredExtMdSize = 0xFFFFFFFFu; };
         })},
        {"version 2 with a reversed region", [&] {
             // Width (1 - 200 + 1) / 1 is negative, so the 64-bit size wraps
             // to almost 2^64. The generator refuses such a region; patch a
             // good file.
             auto bytes = damaged([](Settings& s) { s.version = 2; });
             const Region reversed{200, 1, 1, 0, 9, 1};
             std::memcpy(bytes.data() + 12, &reversed, sizeof(reversed));
             return bytes;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t>& bytes = c.bytes;
        WriteBytes(dir / "huge.ksf", bytes);

        KsfFileLoad reader((dir / "huge.ksf").string());
        ASSERT_TRUE(reader.Open());
        largestAllocation = 0;
        trackAllocations = true;
        Frame f;
        const bool read = Read(reader, f);
        trackAllocations = false;
        EXPECT_FALSE(read);
        EXPECT_LT(largestAllocation.load(), size_t(1) << 20) << "for a file of " << bytes.size() << " bytes";
    }
}

} // namespace
} // namespace vela
