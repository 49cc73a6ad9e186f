// The decoder faces buffers from files and cameras: every truncation, random
// byte changes and random buffers must either decode to a description that
// lies wholly inside the buffer or fail with a known code. Each input is
// copied into an allocation of exactly its size, so that an AddressSanitizer
// build reports any read past the end.
#include "DriverTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <set>

namespace vela::test {
namespace {

using ksfgen::MdBufferWriter;
using Bytes = std::vector<uint8_t>;

// The seeds hold at most three ROIs, so their own counts fit, while a damaged count can exceed
// eight and reach the capacity check.
constexpr uint16_t kCapacity = 8;

struct Exact {
    // In the initializers, size means the parameter, so the order of the two members does not
    // matter. For size 0, new still returns a non-null pointer, so an empty input reaches the
    // driver as an empty buffer and not as a null argument.
    explicit Exact(const uint8_t* data, size_t size) : bytes(new uint8_t[size]), size(size)
    {
        std::copy(data, data + size, bytes.get());
    }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

// Checks all that a successful decode promises, walking the layout on its
// own: blocks follow one another from the end of the frame header, each lies
// inside the buffer, sizes follow from the regions.
void ExpectSound(const MdFrame& f, const uint8_t* base, uint64_t size)
{
    // Must come first, since the lines below read header bytes up to offset 47. A failing ASSERT
    // only leaves this function, so the tests that loop over random inputs ask HasFatalFailure
    // afterwards.
    ASSERT_GE(size, 48u);
    ASSERT_EQ(reinterpret_cast<const uint8_t*>(f.header), base);
    ASSERT_LE(f.roiCount, f.roiCapacity);
    ASSERT_EQ(f.roiCount, Get16(Bytes(base, base + 48), 9));
    const uint8_t version = base[4];
    ASSERT_TRUE(version >= 1 && version <= 3);
    // Version 1 has no format fields, so its pixels count as format 0, uncompressed, whatever the
    // bytes at 40 and 41 hold.
    const uint8_t format = version >= 2 ? base[40] : 0;
    const uint8_t compression = version >= 2 ? base[41] : 0;
    ASSERT_TRUE(FormatOf(format).supported);

    // An empty block must be reported as a null pointer. A non-empty one must start exactly where
    // the previous block ended and finish within the buffer.
    auto inside = [&](const void* p, uint64_t n, uint64_t expectedOffset) {
        if (n == 0)
            return p == nullptr;
        const auto* q = static_cast<const uint8_t*>(p);
        return q == base + expectedOffset && expectedOffset + n <= size;
    };
    // Running offset of the next expected block, starting behind the 48-byte frame header.
    uint64_t at = 48;
    ASSERT_TRUE(inside(f.extMdData, f.extMdSize, at));
    at += f.extMdSize;
    OxRegion implied{};
    for (uint32_t i = 0; i < f.roiCount; ++i) {
        const MdFrameRoi& roi = f.roiArray[i];
        ASSERT_TRUE(inside(roi.header, 32, at)) << "ROI " << i;
        at += 32;
        ASSERT_TRUE(inside(roi.extMdData, roi.extMdSize, at)) << "ROI " << i;
        ASSERT_EQ(roi.extMdSize, Value(roi.header->extMdSize));
        at += roi.extMdSize;
        const OxRegion r = roi.header->roi;
        // Has to hold before ExpectedDataSize is called below, because that divides by both bins.
        ASSERT_TRUE(r.x2 >= r.x1 && r.y2 >= r.y1 && r.xBin && r.yBin) << "ROI " << i;
        if (i == 0) {
            // The first ROI sets the rectangle and the binning. Later ones may widen the rectangle
            // but must share the binning.
            implied = r;
        } else {
            ASSERT_EQ(r.xBin, Value(f.roiArray[0].header->roi.xBin));
            ASSERT_EQ(r.yBin, Value(f.roiArray[0].header->roi.yBin));
            implied.x1 = std::min(implied.x1, r.x1);
            implied.y1 = std::min(implied.y1, r.y1);
            implied.x2 = std::max(implied.x2, r.x2);
            implied.y2 = std::max(implied.y2, r.y2);
        }
        // The flag wins over the region: a header-only ROI has a valid region and yet no data.
        const bool headerOnly = roi.header->flags & OX_MD_ROI_FLAG_HEADER_ONLY;
        ASSERT_EQ(roi.dataSize, headerOnly ? 0 : ExpectedDataSize(r, format, compression)) << "ROI " << i;
        ASSERT_TRUE(inside(roi.data, roi.dataSize, at)) << "ROI " << i;
        at += roi.dataSize;

        // The ROI's extended metadata, read from its own exact copy.
        if (roi.extMdSize) {
            // Within the frame buffer, a read past this block would land in the following pixel
            // bytes and go unnoticed.
            Exact block(static_cast<const uint8_t*>(roi.extMdData), roi.extMdSize);
            MdExtCollection c;
            // A refusal is no failure here: frame decode can accept a block whose tags this call
            // then rejects.
            if (Driver().ox_md_read_extended(&c, block.bytes.get(), roi.extMdSize) == 1) {
                for (uint32_t k = 0; k < c.count; ++k) {
                    const auto* value = static_cast<const uint8_t*>(c.list[k].value);
                    // Strictly greater, because the tag byte comes before the value.
                    ASSERT_TRUE(value > block.bytes.get() &&
                                value + c.list[k].tagInfo->size <= block.bytes.get() + block.size);
                }
            }
        }
    }
    // Without ROIs, the expected rectangle stays all zero.
    ASSERT_EQ(std::memcmp(&f.impliedRoi, &implied, sizeof(OxRegion)), 0);
}

// Decodes `data` from an exact copy; returns the driver's result after
// checking whichever outcome it was.
int16_t DecodeAndCheck(MdFrame* frame, const uint8_t* data, size_t size)
{
    // Invalid argument, code 2, is left out on purpose of the check: the pointers passed are
    // valid, so that code would count as an error here.
    static const std::set<int16_t> decodeCodes = {10, 11, 12, 13, 14, 16};
    Exact copy(data, size);
    const int16_t result = Driver().ox_md_frame_decode(frame, copy.bytes.get(), uint32_t(size));
    if (result == 1) {
        ExpectSound(*frame, copy.bytes.get(), size);
    } else {
        EXPECT_EQ(result, 0);
        const DriverError error = LastDriverError();
        EXPECT_TRUE(decodeCodes.count(error.code)) << "code " << error.code << ": " << error.message;
        EXPECT_FALSE(error.message.empty());
        // Callers reuse one frame for many buffers, so a failed decode must also wipe what an
        // earlier success left, or the frame would point into a copy that has been freed.
        EXPECT_EQ(frame->roiCount, 0);
        EXPECT_EQ(frame->header, nullptr);
    }
    return result;
}

// Three valid frames, one per header version, that between them have items at both levels, a
// header-only ROI, packed pixels and binning. None asks for padding, so the last byte of each
// buffer belongs to a block.
std::vector<MdBufferWriter::Description> Seeds()
{
    std::vector<MdBufferWriter::Description> seeds;
    auto roi = [](uint16_t nr, OxRegion r, std::vector<MdBufferWriter::ExtItem> ext = {}) {
        MdBufferWriter::Roi roi;
        roi.roiNr = nr;
        roi.region = r;
        roi.extMd = std::move(ext);
        return roi;
    };
    MdBufferWriter::Description a;
    a.version = 3;
    a.extMd = {{1, 5}, {2, 6}};
    a.rois = {roi(1, {0, 5, 1, 0, 3, 1}, {{1, 9}}), roi(2, {3, 4, 1, 2, 8, 1}, {{2, 1}, {1, 2}}),
              roi(3, {1, 2, 1, 1, 2, 1})};
    a.rois[2].headerOnly = true;
    seeds.push_back(a);

    MdBufferWriter::Description b;
    b.version = 2;
    b.imageFormat = 1;
    b.imageCompression = 12;
    // Binning by 2 turns 6x6 into 3x3 pixels. These 9 samples of 12 bits fill 14 bytes, so the
    // size has to be rounded up.
    b.rois = {roi(1, {0, 5, 2, 0, 5, 2}), roi(2, {7, 16, 2, 3, 4, 2}, {{1, 1}})};
    seeds.push_back(b);

    MdBufferWriter::Description c;
    c.version = 1;
    // The second ROI lies left of the first, so the implied region must lower x1 from 10 to 0
    // while keeping x2 at 12.
    c.rois = {roi(4, {10, 12, 1, 0, 1, 1}), roi(5, {0, 0, 1, 0, 0, 1})};
    seeds.push_back(c);
    return seeds;
}

TEST(MdDecodeRobustness, EveryTruncationFailsUntilTheLastByteIsThere)
{
    FramePtr frame = MakeFrame(kCapacity);
    for (const MdBufferWriter::Description& d : Seeds()) {
        const Bytes buffer = MdBufferWriter::Build(d);
        // Starts with an empty buffer and includes the full length, the one case expected to
        // succeed.
        for (size_t length = 0; length <= buffer.size(); ++length) {
            SCOPED_TRACE("length " + std::to_string(length) + " of " + std::to_string(buffer.size()));
            const int16_t result = DecodeAndCheck(frame.get(), buffer.data(), length);
            ASSERT_EQ(result, length == buffer.size() ? 1 : 0);
        }
    }
}

TEST(MdDecodeRobustness, RandomByteChangesDecodeSoundlyOrFail)
{
    // The fixed seed makes a run repeatable. The generator carries on across rounds and seeds, so
    // replaying one round means replaying those before it.
    std::mt19937 random(20240611);
    FramePtr frame = MakeFrame(kCapacity);
    int decoded = 0, failed = 0;
    for (const MdBufferWriter::Description& d : Seeds()) {
        const Bytes buffer = MdBufferWriter::Build(d);
        for (int round = 0; round < 15000; ++round) {
            // Damage starts from the intact buffer in each round and does not add up.
            Bytes changed = buffer;
            const int changes = 1 + int(random() % 3);
            for (int k = 0; k < changes; ++k)
                changed[random() % changed.size()] = uint8_t(random());
            // Sometimes also cut the end, to combine both kinds of damage.
            if (random() % 4 == 0)
                changed.resize(random() % (changed.size() + 1));
            SCOPED_TRACE("round " + std::to_string(round));
            (DecodeAndCheck(frame.get(), changed.data(), changed.size()) == 1 ? decoded : failed)++;
            // Stops at the first fatal failure, which would otherwise be repeated over thousands
            // of rounds.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    // Both outcomes must really have been exercised.
    EXPECT_GT(decoded, 1000);
    // Out of 45000 rounds in total. These floors catch changes to the seeds or the damage that
    // would make nearly all inputs go one way.
    EXPECT_GT(failed, 1000);
}

TEST(MdDecodeRobustness, RandomBuffersDecodeSoundlyOrFail)
{
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        Bytes buffer(random() % 400);
        for (uint8_t& b : buffer)
            b = uint8_t(random() % 3 == 0 ? random() : random() % 4); // small values make plausible sizes
        // Most get a valid header start, so that decoding gets past it.
        if (buffer.size() >= 11 && random() % 8 != 0) {
            // Sets the signature, a version from 1 to 3 and a ROI count from 0 to 4. Random bytes
            // would rarely get the signature right, and the decoder would stop there.
            std::memcpy(buffer.data(), "OXMD", 4);
            buffer[4] = uint8_t(1 + random() % 3);
            Set16(buffer, 9, uint16_t(random() % 5));
        }
        // Capacities 0 to 5 against counts 0 to 4 let some frames be too small. A new descriptor
        // per round also exercises creation and release.
        FramePtr frame = MakeFrame(uint16_t(random() % 6));
        SCOPED_TRACE("round " + std::to_string(round));
        DecodeAndCheck(frame.get(), buffer.data(), buffer.size());
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

TEST(MdDecodeRobustness, RandomExtendedMetadataBlocks)
{
    std::mt19937 random(99);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // At most 39 bytes, so no more than seven whole items.
        Bytes block(random() % 40);
        for (uint8_t& b : block)
            b = uint8_t(random() % 2 ? 1 + random() % 2 : random());
        Exact copy(block.data(), block.size());
        MdExtCollection c;
        const int16_t result = Driver().ox_md_read_extended(&c, copy.bytes.get(), uint32_t(copy.size));
        if (result != 1) {
            // 14 stands for a cut-off item, 15 for an unknown tag.
            const int16_t code = LastDriverError().code;
            ASSERT_TRUE(code == 14 || code == 15) << "code " << code;
            // A refused block must leave the collection empty, even if its first items were good.
            ASSERT_EQ(c.count, 0);
            continue;
        }
        ++accepted;
        // Accepted blocks are items of 5 bytes, one after another.
        ASSERT_EQ(copy.size, c.count * 5u);
        for (uint32_t k = 0; k < c.count; ++k) {
            // Item k has its tag at 5k and its value right behind it, so item 2 has them at 10 and
            // 11.
            ASSERT_EQ(c.list[k].value, copy.bytes.get() + 5 * k + 1);
            ASSERT_EQ(c.list[k].tagInfo->tag, copy.bytes[5 * k]);
            // Compares the tag description and not the item, so the check also holds when a tag
            // occurs twice, whichever item the map points to.
            ASSERT_EQ(c.map[c.list[k].tagInfo->tag]->tagInfo, c.list[k].tagInfo);
        }
    }
    EXPECT_GT(accepted, 100);
}

} // namespace
} // namespace vela::test
