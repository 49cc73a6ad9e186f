#include "FuzzSupport.h"

#include "common/ConsoleLogger.h"
#include "common/Log.h"
#include "frame/KsfFormat.h"
#include "runtime/ColorRuntimeLoader.h"
#include "runtime/OrvixRuntimeLoader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace ksffuzz {

namespace {

// One stored frame's data, and one page of the output, at most; and all the
// pages one input may make together (up to 12 bytes per pixel, Rgb96).
constexpr uint64_t kMaxFrameDataBytes = uint64_t(4) << 20;
constexpr uint64_t kMaxFrameHeaderBytes = uint64_t(1) << 20;
constexpr uint64_t kMaxPagePixels = uint64_t(256) << 10;
constexpr uint64_t kMaxBytesPerPixel = 12;
constexpr uint64_t kMaxOutputBytes = uint64_t(32) << 20;
// Stored frames taken from one input. Every frame costs thread hand-offs
// (the data is copied on the pool, the log has its own thread), and an input
// of thousands of two-byte frames would run at a few inputs per second
// without reaching anything that sixteen frames do not.
constexpr uint64_t kMaxFrames = 16;

class Scratch {
public:
    Scratch()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ksf-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch folder from " + pattern);
        path = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }

    std::string path;
};

Scratch& TheScratch()
{
    static Scratch scratch;
    return scratch;
}

// Binned size along one axis as the output bitmap gets it: the difference is
// taken in 32 bits, so a reversed region wraps to a huge size.
uint64_t BinnedSize(uint16_t first, uint16_t last, uint16_t bin)
{
    return bin == 0 ? 0 : uint32_t(uint32_t(last) - first + 1) / bin;
}

} // namespace

const std::string& ScratchFolder()
{
    return TheScratch().path;
}

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = ScratchFolder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write the scratch file " + path);
    return path;
}

void ClearScratchFolder()
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ScratchFolder(), error))
        fs::remove_all(entry.path(), error);
}

void SetUp(bool withColor)
{
    if (std::getenv("KSF_FUZZ_LOG")) {
        // The log first, so that it outlives the listener at exit.
        vela::Log& log = vela::Log::GetInstance();
        static vela::ConsoleLogger console;
        log.AddListener(&console);
    }
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    vela::OrvixRuntimeLoader* orvix = vela::OrvixRuntimeLoader::GetInstance();
    orvix->Load((folder / vela::OrvixRuntimeLoader::LibraryFileName()).string());
    if (!orvix->LoadSymbols(false) || !orvix->IsMetadataSupported())
        throw std::runtime_error("the driver beside the fuzz target lacks its metadata entries");
    if (withColor) {
        vela::ColorRuntimeLoader* color = vela::ColorRuntimeLoader::GetInstance();
        color->Load((folder / vela::ColorRuntimeLoader::LibraryFileName()).string());
        color->LoadSymbols(false);
    }
}

bool HeaderWithinLimits(const uint8_t* data, size_t size)
{
    if (size < sizeof(vela::KsfHeader))
        return true;
    vela::KsfHeader header;
    std::memcpy(&header, data, sizeof header);
    const vela::Region region = header.region;

    const uint64_t frameDataSize = vela::KsfFrameDataSize(header);
    if (frameDataSize > kMaxFrameDataBytes || header.frameHeaderSize > kMaxFrameHeaderBytes)
        return false;
    const uint64_t pixels = BinnedSize(region.x1, region.x2, region.xBin) * BinnedSize(region.y1, region.y2, region.yBin);
    if (pixels > kMaxPagePixels)
        return false;

    // Every stored frame takes at least its record and its data, so the
    // input holds no more frames than this, whatever frameCount says.
    uint64_t record = 0, block = 0;
    if (!vela::KsfPaddedLength(header, header.frameHeaderSize, record) ||
        !vela::KsfPaddedLength(header, frameDataSize, block))
        return false;
    const uint64_t stored = record + block == 0 ? 1 : record + block;
    const uint64_t frames = std::min<uint64_t>(header.frameCount, size / stored + 1);
    return frames <= kMaxFrames && frames * pixels * kMaxBytesPerPixel <= kMaxOutputBytes;
}

} // namespace ksffuzz
