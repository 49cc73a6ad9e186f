// A whole conversion: the input is a KSF file, converted by the converter's
// own run (the Helper, as main drives it) in a folder of this process's own,
// through frame processing, the TIFF writer and the particle CSV export.
// Every output is removed after each input.
//
// The file header's reserved bytes, which the converter never reads, choose
// the run's options, so that one corpus covers every TIFF mode and full
// processing (colour frames debayered through the colour helper).
#include "FuzzSupport.h"

#include "app/Helper.h"
#include "frame/KsfFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t kOptionByte = 42; // the first reserved byte of the file header
const char* const kModes[] = {"single", "stack", "big-stack", "none"};
constexpr uint8_t kFullProcessingBit = 0x04;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ksffuzz::SetUp(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!ksffuzz::HeaderWithinLimits(data, size))
        return 0;
    ksffuzz::WriteScratchFile("input.ksf", data, size);

    const uint8_t options = size > kOptionByte ? data[kOptionByte] : 0;
    std::vector<std::string> args = {"ksf2tiff", "--folder=" + ksffuzz::ScratchFolder(),
                                     std::string("--tiff-mode=") + kModes[options & 3], "--csv-particles"};
    if (options & kFullProcessingBit)
        args.push_back("--tiff-opt-full");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    {
        // No exception may leave the run: none is caught here.
        vela::Helper helper(int(args.size()), argv.data());
        if (helper.ParseOptions())
            (void)helper.Run();
    }
    ksffuzz::ClearScratchFolder();
    return 0;
}
