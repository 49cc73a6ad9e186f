// The camera driver's embedded-metadata entries, called through the bound
// library as the converter calls them: the input is one frame buffer in the
// driver's layout (what a KSF file with embedded metadata stores as a
// frame's data). It is decoded with a descriptor sized from the buffer
// itself and with one of a small fixed capacity; every extended-metadata
// block is read and the ROIs are recomposed into a frame-sized buffer, and
// each failure's text is fetched the way the converter logs it.
#include "FuzzSupport.h"

#include "runtime/OrvixRuntimeLoader.h"

#include <cstdint>
#include <vector>

namespace {

// A recomposed page of at most this many pixels; larger implied regions are
// still decoded, just not recomposed.
constexpr uint64_t kMaxRecomposePixels = uint64_t(1) << 20;
// Smaller than many inputs' ROI counts, so that the capacity check is met.
constexpr uint16_t kSmallCapacity = 4;

const vela::OrvixSymbols* ox = nullptr;

int16_t Checked(int16_t result)
{
    if (result != 1) {
        char text[OX_ERROR_MESSAGE_LENGTH] = "<unknown>";
        ox->ox_error_message(ox->ox_error_code(), text);
    }
    return result;
}

void ReadEveryBlock(const MdFrame& md)
{
    MdExtCollection collection;
    Checked(ox->ox_md_read_extended(&collection, md.extMdData, md.extMdSize));
    for (uint32_t i = 0; i < md.roiCount; ++i)
        Checked(ox->ox_md_read_extended(&collection, md.roiArray[i].extMdData, md.roiArray[i].extMdSize));
}

void Recompose(MdFrame& md, uint16_t offsetX, uint16_t offsetY, uint64_t width, uint64_t height)
{
    if (width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF || width * height > kMaxRecomposePixels)
        return;
    std::vector<uint16_t> page(width * height);
    Checked(ox->ox_md_frame_recompose(page.data(), offsetX, offsetY, uint16_t(width), uint16_t(height), &md));
}

void DecodeAndUse(MdFrame* md, std::vector<uint8_t>& buffer)
{
    if (Checked(ox->ox_md_frame_decode(md, buffer.data(), uint32_t(buffer.size()))) != 1)
        return;
    ReadEveryBlock(*md);
    const OxRegion r = md->impliedRoi;
    if (r.xBin == 0 || r.yBin == 0 || r.x2 < r.x1 || r.y2 < r.y1)
        return;
    // The implied region alone, and the sensor from (0, 0) up to its end.
    Recompose(*md, uint16_t(r.x1 / r.xBin), uint16_t(r.y1 / r.yBin), (uint64_t(r.x2) - r.x1 + 1) / r.xBin,
              (uint64_t(r.y2) - r.y1 + 1) / r.yBin);
    Recompose(*md, 0, 0, uint64_t(r.x2) / r.xBin + 1, uint64_t(r.y2) / r.yBin + 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ksffuzz::SetUp(false);
    ox = vela::OrvixRuntimeLoader::GetInstance()->GetSymbols();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A buffer of exactly the input's size: any read past it is a finding.
    std::vector<uint8_t> buffer(data, data + size);

    MdFrame* sized = nullptr;
    if (Checked(ox->ox_md_create_frame_struct(&sized, buffer.data(), uint32_t(buffer.size()))) == 1) {
        DecodeAndUse(sized, buffer);
        Checked(ox->ox_md_release_frame_struct(sized));
    }

    MdFrame* small = nullptr;
    if (Checked(ox->ox_md_create_frame_struct_cont(&small, kSmallCapacity)) == 1) {
        DecodeAndUse(small, buffer);
        Checked(ox->ox_md_release_frame_struct(small));
    }

    // The whole input as one extended-metadata block, too.
    MdExtCollection collection;
    Checked(ox->ox_md_read_extended(&collection, buffer.data(), uint32_t(buffer.size())));
    return 0;
}
