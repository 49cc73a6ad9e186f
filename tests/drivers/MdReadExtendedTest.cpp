// Extended metadata: items in order, the tag map, repeated tags, and the
// blocks the driver must refuse.
#include "DriverTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vela::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The value is stored low byte first: Item(2, 0xA1B2C3D4) gives the bytes 02 D4 C3 B2 A1.
Bytes Item(uint8_t tag, uint32_t value)
{
    return {tag, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// Parts need not be whole items; the error cases append cut-off fragments this way.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Values lie one byte after their tag and so are often unaligned, which is why they are copied
// out.
uint32_t ValueOf(const MdExtItem* item)
{
    uint32_t value = 0;
    std::memcpy(&value, item->value, sizeof(value));
    return value;
}

// Compares the raw bytes of the whole struct, so one leftover list entry or map pointer is enough
// to fail.
bool IsZero(const MdExtCollection& c)
{
    static const MdExtCollection zero{};
    return std::memcmp(&c, &zero, sizeof(c)) == 0;
}

TEST(MdReadExtended, ListsItemsInOrderAndMapsThemByTag)
{
    // Tag 2 comes first on purpose: list position and tag order then differ, and a list sorted by
    // tag would be caught.
    Bytes block = Concat({Item(2, 0xA1B2C3D4u), Item(1, 7)});
    MdExtCollection c;
    std::memset(&c, 0xCD, sizeof(c)); // whatever was there before must go
    ASSERT_EQ(Driver().ox_md_read_extended(&c, block.data(), uint32_t(block.size())), 1) << LastDriverError().message;

    ASSERT_EQ(c.count, 2);
    EXPECT_EQ(c.list[0].tagInfo->tag, 2u);
    EXPECT_EQ(c.list[1].tagInfo->tag, 1u);
    // Values are not copied but point into the block, which must outlive the collection. With
    // 5-byte items they start at offsets 1 and 6.
    EXPECT_EQ(c.list[0].value, block.data() + 1);
    EXPECT_EQ(c.list[1].value, block.data() + 6);
    // The map refers to entries of this same collection, so a plain copy of the struct would still
    // point into the original.
    EXPECT_EQ(c.map[1], &c.list[1]);
    EXPECT_EQ(c.map[2], &c.list[0]);
    EXPECT_EQ(ValueOf(c.map[1]), 7u);
    EXPECT_EQ(ValueOf(c.map[2]), 0xA1B2C3D4u);
    // Unused entries must be null and not merely ignored; the 0xCD fill above would show through
    // in any that were left alone.
    for (int tag = 0; tag < OX_MD_EXT_MAX_TAGS; ++tag) {
        if (tag != 1 && tag != 2) {
            EXPECT_EQ(c.map[tag], nullptr) << "tag " << tag;
        }
    }
    for (int i = 2; i < OX_MD_EXT_MAX_TAGS; ++i)
        EXPECT_EQ(c.list[i].tagInfo, nullptr) << "list entry " << i;

    // The tag table as the converter relies on it.
    EXPECT_STREQ(c.map[1]->tagInfo->name, "Particle M0");
    EXPECT_STREQ(c.map[2]->tagInfo->name, "Particle M2");
    for (int tag : {1, 2}) {
        EXPECT_EQ(c.map[tag]->tagInfo->type, OX_MD_EXT_TYPE_UINT32);
        EXPECT_EQ(c.map[tag]->tagInfo->size, 4);
    }
}

// A repeated tag keeps both items in the list; the map finds the later one.
TEST(MdReadExtended, RepeatedTagMapsTheLaterItem)
{
    Bytes block = Concat({Item(1, 100), Item(2, 5), Item(1, 200)});
    MdExtCollection c{};
    ASSERT_EQ(Driver().ox_md_read_extended(&c, block.data(), uint32_t(block.size())), 1);
    ASSERT_EQ(c.count, 3);
    EXPECT_EQ(ValueOf(&c.list[0]), 100u);
    EXPECT_EQ(ValueOf(&c.list[2]), 200u);
    EXPECT_EQ(c.map[1], &c.list[2]);
}

TEST(MdReadExtended, HoldsAtMostAFullListOfItems)
{
    Bytes full;
    // Even positions carry tag 1 and odd ones tag 2, with the position as value. The last position
    // is 254, so tag 1 ends at 254 and tag 2 at 253.
    for (int i = 0; i < OX_MD_EXT_MAX_TAGS; ++i) {
        const Bytes item = Item(uint8_t(1 + i % 2), uint32_t(i));
        full.insert(full.end(), item.begin(), item.end());
    }
    MdExtCollection c{};
    ASSERT_EQ(Driver().ox_md_read_extended(&c, full.data(), uint32_t(full.size())), 1);
    EXPECT_EQ(c.count, OX_MD_EXT_MAX_TAGS);
    EXPECT_EQ(ValueOf(c.map[1]), 254u); // the last item with tag 1
    EXPECT_EQ(ValueOf(c.map[2]), 253u);

    // The 255 items fill 255 * 5 = 1275 bytes, which is where the surplus item starts. The
    // collection still holds the full list from the previous call, so the zero check also shows
    // that old results are dropped.
    Bytes over = Concat({full, Item(2, 1)});
    EXPECT_EQ(Driver().ox_md_read_extended(&c, over.data(), uint32_t(over.size())), 0);
    const DriverError error = LastDriverError();
    EXPECT_EQ(error.code, 17);
    EXPECT_EQ(error.message, "Extended metadata holds more than 255 items (item at offset 1275)");
    EXPECT_TRUE(IsZero(c));
}

struct BadBlock {
    const char* name;
    Bytes block;
    int16_t code;
    std::string message;
};

void PrintTo(const BadBlock& b, std::ostream* os) { *os << b.name; }

class MdReadExtendedError : public ::testing::TestWithParam<BadBlock> {};

// On failure the collection is left empty, never half filled.
TEST_P(MdReadExtendedError, FailsNamingTheItem)
{
    const BadBlock& b = GetParam();
    // A heap block of exactly the right size lets a memory checker catch a read one byte past the
    // end, which spare vector capacity could hide.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.block.size()]);
    std::copy(b.block.begin(), b.block.end(), exact.get());
    MdExtCollection c;
    std::memset(&c, 0xCD, sizeof(c));
    EXPECT_EQ(Driver().ox_md_read_extended(&c, exact.get(), uint32_t(b.block.size())), 0);
    const DriverError error = LastDriverError();
    EXPECT_EQ(error.code, b.code);
    EXPECT_EQ(error.message, b.message);
    EXPECT_TRUE(IsZero(c));
}

// Code 15 is an unknown tag and 14 a value that is cut short. The tag is checked first: Tag255 has
// no value bytes at all but is still reported as unknown. In ValueCutShort the 8-byte block has 8
// - 5 - 1 = 2 bytes after the tag at offset 5.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MdReadExtendedError,
    ::testing::Values(
        BadBlock{"TagZero", {0, 1, 2, 3, 4}, 15, "Unknown extended metadata tag 0 at offset 0 of a 5-byte block"},
        BadBlock{"UnknownAfterGoodItem", Concat({Item(1, 9), Item(3, 1)}), 15,
                 "Unknown extended metadata tag 3 at offset 5 of a 10-byte block"},
        BadBlock{"Tag255", Concat({Item(2, 9), {255}}), 15,
                 "Unknown extended metadata tag 255 at offset 5 of a 6-byte block"},
        BadBlock{"ValueCutShort", Concat({Item(2, 9), {1, 0xAA, 0xBB}}), 14,
                 "Extended metadata item tag 1 (Particle M0) at offset 5 needs 4 value bytes, block has 2 left"},
        BadBlock{"TagWithoutValue", {2}, 14,
                 "Extended metadata item tag 2 (Particle M2) at offset 0 needs 4 value bytes, block has 0 left"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vela::test
