#include "app/Helper.h"

#include "common/Log.h"

namespace vela {

Helper::Helper(int argc_, char** argv_) : argc(argc_), argv(argv_)
{
    frameProcessor = std::make_unique<FrameProcessor>();
    frameProcessingHelper.frameProcessor = frameProcessor.get();
}

bool Helper::ParseOptions()
{
    // No option is declared yet, so any argument is unknown.
    if (argc > 1) {
        LogError("Unknown option discovered in input: '%s'", argv[1]);
        LogError("At least one CLI option was incorrect, please review results\n");
        return false;
    }
    return true;
}

} // namespace vela
