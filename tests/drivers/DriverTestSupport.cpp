/*
 * Loads the driver library on first use, hands out its table of entry points, and unloads it
 * through a GoogleTest environment after the tests. The helpers that fetch errors, make frames and
 * release them go through that table, so frames must be gone before the teardown. The format
 * table, the size calculation and the sample reader need no driver and give the tests a second
 * opinion on its results.
 */
#include "DriverTestSupport.h"

#include "runtime/OrvixRuntimeLoader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace vela::test {

namespace {

class DriverEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (OrvixRuntimeLoader* loader = OrvixRuntimeLoader::GetInstance(); loader && loader->IsLoaded())
            loader->Unload();
        OrvixRuntimeLoader::ReleaseInstance();
    }
};

// GoogleTest takes ownership of the environment and deletes it. Registering from a static
// initializer needs no code in a main function.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

} // namespace

const OrvixSymbols& Driver()
{
    // Loading runs once, in the initializer of a static. If it throws, the static stays
    // uninitialized and the next call tries again.
    static const OrvixSymbols* symbols = [] {
        OrvixRuntimeLoader* loader = OrvixRuntimeLoader::GetInstance();
        loader->Load((BinDir() / OrvixRuntimeLoader::LibraryFileName()).string());
        if (!loader->LoadSymbols(false) || !loader->IsMetadataSupported())
            throw std::runtime_error("the driver of this build lacks entry points");
        return loader->GetSymbols();
    }();
    return *symbols;
}

DriverError LastDriverError()
{
    DriverError error;
    error.code = Driver().ox_error_code();
    char text[OX_ERROR_MESSAGE_LENGTH] = "<unknown>";
    Driver().ox_error_message(error.code, text);
    // Bounded by the array, so a message filling it without a terminator is not read past its end.
    error.message.assign(text, strnlen(text, sizeof(text)));
    return error;
}

void FrameRelease::operator()(MdFrame* frame) const
{
    if (frame) {
        EXPECT_EQ(Driver().ox_md_release_frame_struct(frame), 1);
    }
}

FramePtr MakeFrame(uint16_t roiCapacity)
{
    MdFrame* frame = nullptr;
    EXPECT_EQ(Driver().ox_md_create_frame_struct_cont(&frame, roiCapacity), 1) << LastDriverError().message;
    return FramePtr(frame);
}

FormatInfo FormatOf(uint8_t imageFormat)
{
    // Mono16 Bayer16 Mono8 Bayer8 Mono24 Bayer24 Rgb24 Rgb48 Rgb72 Mono32 Bayer32 Rgb96
    static const FormatInfo table[12] = {{true, 1, 2}, {true, 1, 2}, {true, 1, 1}, {true, 1, 1},
                                         {false, 0, 0}, {false, 0, 0}, {true, 3, 1}, {true, 3, 2},
                                         {false, 0, 0}, {true, 1, 4}, {true, 1, 4}, {true, 3, 4}};
    return imageFormat < 12 ? table[imageFormat] : FormatInfo{};
}

uint64_t ExpectedDataSize(const OxRegion& r, uint8_t imageFormat, uint8_t compression)
{
    const FormatInfo f = FormatOf(imageFormat);
    // Bounds are inclusive and a partial bin is dropped: x 0 to 6 at xBin 2 gives 7 / 2 = 3
    // columns. The product is 64-bit because 65536 x 65536 pixels overflow 32 bits.
    const uint64_t pixels = uint64_t((r.x2 - r.x1 + 1) / r.xBin) * uint64_t((r.y2 - r.y1 + 1) / r.yBin);
    if (compression == 0)
        return pixels * f.samples * f.bytesPerSample;
    const uint64_t bits = pixels * f.samples * compression;
    return bits / 8 + (bits % 8 ? 1 : 0);
}

uint32_t ReadSample(const uint8_t* data, uint64_t index, uint32_t bytesPerSample, uint8_t compression)
{
    uint32_t value = 0;
    if (compression == 0) {
        for (uint32_t b = 0; b < bytesPerSample; ++b)
            value |= uint32_t(data[index * bytesPerSample + b]) << (8 * b);
        return value;
    }
    const uint64_t firstBit = index * compression;
    for (uint32_t k = 0; k < compression; ++k) {
        // At 12 bits, sample 1 starts at bit 12, the low nibble of byte 1, and runs through byte
        // 2.
        const uint64_t bit = firstBit + k;
        value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return value;
}

} // namespace vela::test
