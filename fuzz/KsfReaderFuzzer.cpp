// The KSF reader and frame assembly: the input is a whole KSF file. Every
// stored frame the reader delivers is assembled into a Frame, decoded
// through the camera driver (frames with embedded metadata) and described,
// as the TIFF writer would before composing a page.
#include "FuzzSupport.h"

#include "frame/Frame.h"
#include "frame/FrameAssembly.h"
#include "frame/FrameDescription.h"
#include "frame/KsfFileLoad.h"

#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ksffuzz::SetUp(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!ksffuzz::HeaderWithinLimits(data, size))
        return 0;
    const std::string path = ksffuzz::WriteScratchFile("input.ksf", data, size);

    vela::KsfFileLoad reader(path);
    if (reader.Open()) {
        const vela::KsfHeader header = reader.header;
        for (uint32_t i = 0; i < header.frameCount; ++i) {
            const uint8_t *record = nullptr, *extMetadata = nullptr, *frameData = nullptr;
            if (!reader.ReadFrame(&record, &extMetadata, &frameData))
                break;
            try {
                const auto frame = vela::AssembleFrame(header, record, frameData);
                if (!frame)
                    continue;
                if (frame->Decode())
                    (void)vela::DescribeFrame(header, record, frame->GetMd());
            } catch (const std::exception&) {
                // A refusal by exception is an answer; only a crash is a finding.
            }
        }
        reader.Close();
    }
    ksffuzz::ClearScratchFolder();
    return 0;
}
