// ksfgen: writes KSF recordings for trying out and testing the converter.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/Exception.h"
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"

using ksfgen::KsfGenerator;
using ksfgen::Settings;

namespace {

// Turns command-line options into generator settings and writes either one recording or a fixed
// set of demo recordings. Parse reads the arguments in a single pass, then settles what depends on
// several of them (region, default bit depth, alignment flag, embedded metadata) and returns it
// all in a Request. The entry point answers help first, then a demo folder, then a single output
// file, and hands the finished Settings to KsfGenerator. WriteDemo bypasses Parse and fills its
// Settings by hand. Bad arguments travel as UsageError, which becomes exit code 2; other standard
// exceptions become 1.
const char* const kUsage =
    "Usage: ksfgen --out=FILE [options]\n"
    "       ksfgen --demo=FOLDER\n"
    "\n"
    "Writes a KSF recording whose pixel values are a fixed function of frame, column and row,\n"
    "or camera-like pictures with --pattern.\n"
    "\n"
    "File header:\n"
    "  --version=N               format version 0..9 (default 9)\n"
    "  --frames=N                stored frames (default 3)\n"
    "  --width=N --height=N      region size in sensor pixels (default 64 x 48)\n"
    "  --x=N --y=N               first sensor column and row (default 0)\n"
    "  --bin=N                   binning in both directions; --xbin=N, --ybin=N separately (default 1)\n"
    "  --bit-depth=N             significant bits per sample (default 16, 12 with --packed)\n"
    "  --format=N                image format: 0 Mono16, 1 Bayer16, 2 Mono8, 3 Bayer8, 6 Rgb24,\n"
    "                            7 Rgb48, 9 Mono32, 10 Bayer32, 11 Rgb96 (default 0)\n"
    "  --packed                  12-bit packed pixel data (image compression 12)\n"
    "  --compression=N           image compression value; N bits per sample when 1..32\n"
    "  --color-mask=N            Bayer arrangement: 0 none, 2 RGGB, 3 GRBG, 4 GBRG, 5 BGGR\n"
    "  --flags=N                 flag bits (1: frame data carries embedded metadata)\n"
    "  --alignment=N             pad every block to N bytes (sets flag bit 2)\n"
    "  --no-align-flag           store --alignment but leave flag bit 2 clear\n"
    "  --exposure-res=N          exposure unit in microseconds (default 1)\n"
    "  --frame-header-size=N     record size (default: by version, plus trajectories)\n"
    "  --frame-data-size=N       frame data size (default: the pixels)\n"
    "  --padding-byte=N          value of padding bytes (default 0)\n"
    "\n"
    "Frames:\n"
    "  --first-frame=N           frame number of the first frame, 0 allowed (default 1)\n"
    "  --exposure=N              exposure time of the first frame (default 1000, +1 per frame)\n"
    "  --readout=N               readout time in microseconds (default 5000)\n"
    "  --time-base=N             begin-of-frame time stamp of the first frame (default 4294963200)\n"
    "  --frame-period=N          time stamp step per frame (default 2000)\n"
    "  --wb=R,G,B                white-balance scales (default 1,1,1)\n"
    "  --roi-count=N             ROI count in every record (default 1)\n"
    "  --ext-md=N                bytes of extended metadata per frame (default 0)\n"
    "  --trajectories[=N]        trajectory blocks with N trajectories per frame (default 3)\n"
    "  --max-trajectories=N      trajectory capacity of a block (default 4)\n"
    "  --max-points=N            point capacity of a trajectory (default 8)\n"
    "  --pattern=NAME            pixel values (deterministic; all span 0 to the bit depth's top):\n"
    "                              ramp       a fixed function of frame, column and row (default)\n"
    "                              natural    smooth structure drifting from frame to frame, with\n"
    "                                         shot noise that grows with the signal (compresses\n"
    "                                         about as little as real camera frames)\n"
    "                              particles  a few hundred small spots per 2048 x 2048 moving on\n"
    "                                         a dark background with a little read noise\n"
    "                            natural and particles need one sample per pixel (no RGB formats)\n"
    "\n"
    "Damage:\n"
    "  --bad-signature           wrong signature\n"
    "  --truncate=F:B            cut the file B bytes into stored frame F (0-based)\n"
    "  --declare-frames=N        frame count stored in the header\n"
    "  --declare-frame-header-size=N, --declare-frame-data-size=N\n"
    "                            sizes stored in the header; the blocks keep their real size\n"
    "  --declare-ext-md=N        extMdSize stored in the first frame's record\n"
    "\n"
    "Embedded metadata (frames in the camera driver's layout; version 3 and later):\n"
    "  --md-rois=N               N ROIs side by side across the region, with M0 and M2 values\n"
    "  --md-version=N            driver header version 1..3 (default 3)\n"
    "  --md-roi-times            ROI headers carry time stamps\n"
    "\n"
    "  --demo=FOLDER             write a few representative recordings into FOLDER\n"
    "  --help                    this text\n";

// Marks a mistake in the arguments, as opposed to a failure while generating or writing. main
// tells the two apart by this type alone, so a failure of another kind thrown as a UsageError
// would end with the wrong exit code and a needless pointer to --help.
class UsageError : public std::exception {
public:
    // In the initialiser the inner `text` is the parameter and the outer one the member, so the
    // message is moved into the exception.
    explicit UsageError(std::string text) : text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }

private:
    // Owned here because callers build the message from temporaries; the pointer from what() stays
    // valid as long as the exception does.
    std::string text;
};

// Reads a whole decimal number from 0 to `max`, both included, or throws a UsageError naming the
// option. Callers pass the largest value their target field may take, so the narrowing casts
// around the calls lose nothing: --format=300 fails against 255 rather than becoming 44.
uint64_t ParseNumber(const std::string& name, const std::string& text, uint64_t max)
{
    // strtoull on its own would skip leading blanks, accept a sign and wrap "-1" to a huge value,
    // and stop quietly at the first stray character. Admitting digits only rules all of that out.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--" + name + " needs a whole number, not '" + text + "'");
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // Both tests are needed: on overflow strtoull returns the largest 64-bit value, which is not
    // above `max` when the option allows the full 64-bit range, as --time-base does.
    if (errno == ERANGE || value > max)
        throw UsageError("--" + name + "=" + text + " is above the limit " + std::to_string(max));
    return value;
}

// Reads one floating-point number that must take up the whole text.
float ParseFloat(const std::string& name, const std::string& text)
{
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    // `end` points at the first character strtof did not use, so "1.5x" fails at the x. Empty text
    // needs its own test, since there `end` already stands on the terminating zero.
    if (text.empty() || *end != '\0')
        throw UsageError("--" + name + " needs numbers, not '" + text + "'");
    return value;
}

// What one command line asks for. More than one of `help`, `demo` and `out` may be set; main picks
// by its order of tests.
struct Request {
    Settings settings;
    std::string out;
    std::string demo;
    bool help = false;
};

// Options are applied from left to right, so a later one overrides an earlier one that sets the
// same field: --bin=2 --xbin=4 bins 4 x 2, the reverse order 2 x 2. Whatever depends on more than
// one option waits until after the loop, which keeps it independent of their order.
Request Parse(int argc, char** argv)
{
    Request request;
    Settings& s = request.settings;
    // The region is kept as origin and size in 32 bits until all options are read; Settings stores
    // inclusive 16-bit corners, which cannot hold a size of 65536.
    uint32_t width = 64, height = 48, x = 0, y = 0;
    // Records whether --bit-depth was given, because the value alone cannot tell an explicit 16
    // from the default.
    bool bitDepthGiven = false, alignFlag = true;
    // Kept as text so that empty means "not given" and a declared size of 0 can still be asked
    // for.
    std::string declareExtMd;
    uint32_t mdRois = 0;
    ksfgen::MdBufferWriter::Description md;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // rfind with start position 0 looks for the dashes only at the very beginning of the
        // argument.
        if (arg.rfind("--", 0) != 0)
            throw UsageError("Unexpected argument '" + arg + "'");
        // Splits at the first '=', so a value may itself contain one. For --width=64 `eq` is 7,
        // the name is the 5 characters from position 2, and the value is "64".
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const bool hasValue = eq != std::string::npos;
        const std::string value = hasValue ? arg.substr(eq + 1) : std::string();
        // Insists on an '=' but lets an empty value through; numbers reject that in ParseNumber,
        // and an empty --out counts as missing in main.
        const auto need = [&] {
            if (!hasValue)
                throw UsageError("--" + name + " needs a value");
            return value;
        };
        const auto num = [&](uint64_t max) { return ParseNumber(name, need(), max); };
        constexpr uint64_t u8 = 0xFF, u16 = 0xFFFF, u32 = 0xFFFFFFFF;

        if (name == "help") request.help = true;
        else if (name == "out") request.out = need();
        else if (name == "demo") request.demo = need();
        else if (name == "version") s.version = uint16_t(num(u16));
        else if (name == "frames") s.frameCount = uint32_t(num(u32));
        else if (name == "width") width = uint32_t(num(65536));
        else if (name == "height") height = uint32_t(num(65536));
        else if (name == "x") x = uint32_t(num(u16));
        else if (name == "y") y = uint32_t(num(u16));
        else if (name == "bin") s.region.xBin = s.region.yBin = uint16_t(num(u16));
        else if (name == "xbin") s.region.xBin = uint16_t(num(u16));
        else if (name == "ybin") s.region.yBin = uint16_t(num(u16));
        else if (name == "bit-depth") { s.bitDepth = uint16_t(num(u16)); bitDepthGiven = true; }
        else if (name == "format") s.imageFormat = uint8_t(num(u8));
        else if (name == "packed") s.imageCompression = ksfgen::kCompressionBitpack12;
        else if (name == "compression") s.imageCompression = uint8_t(num(u8));
        else if (name == "color-mask") s.colorMask = uint8_t(num(u8));
        else if (name == "flags") s.flags = uint8_t(num(u8));
        else if (name == "alignment") s.alignment = uint16_t(num(u16));
        else if (name == "no-align-flag") alignFlag = false;
        else if (name == "exposure-res") s.exposureResolution = uint32_t(num(u32));
        else if (name == "frame-header-size") s.frameHeaderSize = uint32_t(num(u32));
        else if (name == "frame-data-size") s.frameDataSize = uint32_t(num(u32));
        else if (name == "padding-byte") s.paddingByte = uint8_t(num(u8));
        else if (name == "first-frame") s.firstFrameNr = uint32_t(num(u32));
        else if (name == "exposure") s.expTime = uint32_t(num(u32));
        else if (name == "readout") s.readoutTime = uint32_t(num(u32));
        else if (name == "time-base") s.timeBase = num(std::numeric_limits<uint64_t>::max());
        else if (name == "frame-period") s.framePeriod = uint32_t(num(u32));
        else if (name == "roi-count") s.roiCount = uint16_t(num(u16));
        else if (name == "ext-md") s.extMdSize = uint32_t(num(1u << 24));
        else if (name == "trajectories") {
            s.trajectories = true;
            // The count is optional here, so the plain switch leaves the default in place instead
            // of failing in need().
            if (hasValue)
                s.trajectoryCount = uint32_t(num(u32));
        }
        else if (name == "max-trajectories") s.maxTrajectories = uint32_t(num(1u << 16));
        else if (name == "max-points") s.maxTrajectoryPoints = uint32_t(num(1u << 16));
        else if (name == "wb") {
            const std::string v = need();
            // For "1.8,1,1.5" `a` is 3 and `b` is 5, giving "1.8", "1" and "1.5". Without a first
            // comma `b` is npos as well, so one test covers both; a fourth number stays in the
            // last piece and fails in ParseFloat.
            const size_t a = v.find(','), b = a == std::string::npos ? a : v.find(',', a + 1);
            if (b == std::string::npos)
                throw UsageError("--wb needs three numbers R,G,B");
            s.colorWbScaleRed = ParseFloat(name, v.substr(0, a));
            s.colorWbScaleGreen = ParseFloat(name, v.substr(a + 1, b - a - 1));
            s.colorWbScaleBlue = ParseFloat(name, v.substr(b + 1));
        }
        else if (name == "pattern") {
            const auto pattern = ksfgen::ParsePattern(need());
            if (!pattern)
                throw UsageError("--pattern needs ramp, natural or particles, not '" + value + "'");
            s.pattern = *pattern;
        }
        else if (name == "md-rois") mdRois = uint32_t(num(u16));
        else if (name == "md-version") md.version = uint8_t(num(u8));
        else if (name == "md-roi-times") md.roiTimeStamps = true;
        else if (name == "bad-signature") s.damage.badSignature = true;
        else if (name == "truncate") {
            const std::string v = need();
            // In "2:100" the frame is 2 and the byte 100. A second colon would land in the byte
            // part, where ParseNumber rejects it.
            const size_t colon = v.find(':');
            if (colon == std::string::npos)
                throw UsageError("--truncate needs FRAME:BYTE");
            s.damage.truncateFrame = uint32_t(ParseNumber(name, v.substr(0, colon), u32));
            s.damage.truncateOffset = ParseNumber(name, v.substr(colon + 1), std::numeric_limits<uint64_t>::max());
        }
        else if (name == "declare-frames") s.damage.declaredFrameCount = uint32_t(num(u32));
        else if (name == "declare-frame-header-size") s.damage.declaredFrameHeaderSize = uint32_t(num(u32));
        else if (name == "declare-frame-data-size") s.damage.declaredFrameDataSize = uint32_t(num(u32));
        else if (name == "declare-ext-md") declareExtMd = need();
        else throw UsageError("Unknown option '" + arg + "'");
    }

    // The sums cannot overflow: at most 65535 + 65536 - 1 in 32 bits. A zero size has to be caught
    // first, as 0 - 1 would wrap.
    if (width == 0 || height == 0 || x + width - 1 > 0xFFFF || y + height - 1 > 0xFFFF)
        throw UsageError("The region must lie within 65536 x 65536 sensor pixels");
    s.region.x1 = uint16_t(x);
    // Corners are inclusive: x = 32 and width = 256 give columns 32 to 287.
    s.region.x2 = uint16_t(x + width - 1);
    s.region.y1 = uint16_t(y);
    s.region.y2 = uint16_t(y + height - 1);
    // Must come before the metadata description below, which copies the bit depth.
    if (!bitDepthGiven && s.imageCompression == ksfgen::kCompressionBitpack12)
        s.bitDepth = 12;
    // An alignment of 0 or 1 needs no padding. The bit is added to whatever --flags set.
    if (s.alignment > 1 && alignFlag)
        s.flags |= ksfgen::kFlagAlignment;
    if (!declareExtMd.empty()) {
        const uint32_t declared = uint32_t(ParseNumber("declare-ext-md", declareExtMd, 0xFFFFFFFF));
        // Installed before UseEmbeddedMetadata, which runs an existing customizeFrame first; set
        // afterwards, this assignment would replace the metadata's own hook. `declared` is
        // captured by value because the function outlives this scope.
        s.customizeFrame = [declared](uint32_t index, ksfgen::FrameSpec& frame) {
            if (index == 0)
                frame.declaredExtMdSize = declared;
        };
    }
    if (mdRois != 0) {
        // Capped before the cast, because a plain cast would wrap: 268 would turn into 12.
        md.bitDepth = uint8_t(std::min<uint32_t>(s.bitDepth, 255));
        md.colorMask = s.colorMask;
        // For versions older than the one that brought in the field, the description gets 0
        // whatever the option said; for the format, 0 is Mono16.
        md.imageFormat = s.version >= ksfgen::KsfVersion::ImageFormat ? s.imageFormat : 0;
        md.imageCompression = s.version >= ksfgen::KsfVersion::Compression ? s.imageCompression : 0;
        md.timeResNs = md.expTimeResNs = md.roiTimeResNs = 1000;
        // 5 units of 1000 ns and the 5000000 ps below are both 5 microseconds, so the two ways of
        // giving the time agree.
        md.timeEof = 5;
        md.timeEofPs = 5000000;
        // Needs the finished region, binning included, since the ROIs are laid out across it.
        md.rois = ksfgen::RoisAcross(s.region, mdRois);
        // Takes the description by value, so `md.rois` is still intact for the renumbering that
        // follows.
        ksfgen::UseEmbeddedMetadata(s, md);
        ksfgen::NumberTrajectoriesLikeRois(s, md.rois);
    }
    return request;
}

// A handful of small recordings that show the main variants.
void WriteDemo(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);

    struct Demo {
        const char* name;
        const char* what;
        Settings settings;
    };
    std::vector<Demo> demos;

    // The order is first column, last column, column binning, then the same for rows; ends are
    // inclusive, so this is 320 x 240.
    const vela::Region full{0, 319, 1, 0, 239, 1};
    {
        // Each recording starts from fresh default Settings, and the descriptions rely on those
        // defaults, such as version 9; a changed default would make the texts wrong.
        Settings s;
        s.region = full;
        s.frameCount = 5;
        demos.push_back({"mono16.ksf", "version 9, 320 x 240 Mono16, 16 bits", s});
    }
    {
        Settings s;
        s.region = full;
        s.frameCount = 5;
        s.bitDepth = 12;
        s.imageCompression = ksfgen::kCompressionBitpack12;
        demos.push_back({"packed12.ksf", "version 9, 320 x 240 Mono16, 12-bit packed", s});
    }
    {
        Settings s;
        s.region = full;
        s.frameCount = 4;
        s.bitDepth = 12;
        s.imageFormat = ksfgen::imageformat::Bayer16;
        s.colorMask = 2;
        s.colorWbScaleRed = 1.8f;
        s.colorWbScaleBlue = 1.5f;
        demos.push_back({"bayer_rggb.ksf", "version 9, 320 x 240 Bayer16 RGGB, 12 bits, white balance", s});
    }
    {
        Settings s;
        s.version = 8;
        // 640 x 480 sensor pixels binned 2 x 2 leave 320 x 240 stored pixels.
        s.region = {0, 639, 2, 0, 479, 2};
        s.frameCount = 4;
        s.bitDepth = 14;
        // Set by hand, as the step in Parse that derives this flag from the alignment does not run
        // here.
        s.flags = ksfgen::kFlagAlignment;
        s.alignment = 4096;
        demos.push_back({"binned_aligned.ksf", "version 8, 640 x 480 binned 2 x 2, blocks aligned to 4096", s});
    }
    {
        Settings s;
        s.region = {32, 287, 1, 16, 207, 1};
        s.frameCount = 6;
        s.bitDepth = 12;
        s.trajectories = true;
        s.maxTrajectories = 8;
        s.maxTrajectoryPoints = 6;
        // Five trajectories in a block with room for eight, so the recording also shows a partly
        // filled block.
        s.trajectoryCount = 5;
        s.extMdSize = 16;
        demos.push_back({"trajectories.ksf", "version 9, 256 x 192 at (32, 16), trajectory blocks", s});
    }
    {
        Settings s;
        s.version = 2;
        s.region = {0, 159, 1, 0, 119, 1};
        s.frameCount = 3;
        s.bitDepth = 10;
        // Apart from the others: a file this old holds no particle data, so
        // a particle export over the folder would fail on it.
        demos.push_back({"legacy/legacy_v2.ksf", "version 2, 160 x 120, 16-bit samples (no particle data)", s});
    }
    using ksfgen::MdBufferWriter;
    // Builds a ROI whose times follow from its number, so that ROIs can be told apart: ROI 2
    // begins at 200 and ends at 240.
    const auto roi = [](uint16_t roiNr, vela::Region region, uint32_t m0, uint32_t m2) {
        MdBufferWriter::Roi r;
        r.roiNr = roiNr;
        r.region = region;
        r.timeBor = 100u * roiNr;
        r.timeEor = 100u * roiNr + 40;
        r.extMd = {{OX_MD_EXT_TAG_PARTICLE_M0, m0}, {OX_MD_EXT_TAG_PARTICLE_M2, m2}};
        return r;
    };
    {
        Settings s;
        s.region = full;
        s.frameCount = 4;
        s.bitDepth = 12;
        s.trajectories = true;
        s.trajectoryCount = 3;
        MdBufferWriter::Description d;
        d.version = 3;
        d.bitDepth = 12;
        d.roiTimeStamps = true;
        d.timeEofPs = 8000000;
        d.expTimePs = 5000000;
        // A value for the whole frame, besides the M0 that each ROI carries itself.
        d.extMd = {{OX_MD_EXT_TAG_PARTICLE_M0, 42}};
        d.rois.push_back(roi(1, {10, 109, 1, 20, 99, 1}, 120, 3400));
        // Shares columns 101 to 109 and rows 50 to 99 with ROI 1, a patch of 9 x 50 pixels.
        d.rois.push_back(roi(2, {101, 220, 1, 50, 169, 1}, 90, 2100)); // overlaps the first
        d.rois.push_back(roi(3, {230, 259, 1, 10, 39, 1}, 0, 0));
        // back() means the ROI just added, so this line must stay directly after its push_back.
        d.rois.back().headerOnly = true;
        d.rois.push_back(roi(4, {250, 299, 1, 180, 229, 1}, 7, 70));
        d.rois.back().hidden = true;
        ksfgen::UseEmbeddedMetadata(s, d);
        // The ROIs are numbered from 1 but the default trajectories count from 0; this turns index
        // 0 into 1, 1 into 2 and so on, so that a reader finds the ROI.
        ksfgen::NumberTrajectoriesLikeRois(s, d.rois);
        demos.push_back({"metadata_rois.ksf",
                         "version 9, 320 x 240, embedded metadata: overlapping, header-only and hidden ROIs", s});
    }
    {
        Settings s;
        s.region = {0, 319, 2, 0, 239, 2};
        s.frameCount = 3;
        s.bitDepth = 12;
        s.imageCompression = ksfgen::kCompressionBitpack12;
        MdBufferWriter::Description d;
        d.version = 2;
        d.bitDepth = 12;
        // The description is separate from the Settings, so bit depth and compression are given in
        // both and must match; Parse does this by copying.
        d.imageCompression = ksfgen::kCompressionBitpack12;
        d.timeResNs = d.expTimeResNs = d.roiTimeResNs = 1000;
        // 8 units of 1000 ns, or 8 microseconds, the same time the previous recording gives as
        // 8000000 ps.
        d.timeEof = 8;
        d.expTime = 5;
        // 100 x 80 sensor pixels, which is 50 x 40 after binning; the first column, 11, is not a
        // multiple of the binning.
        d.rois.push_back(roi(1, {11, 110, 2, 21, 100, 2}, 60, 900)); // odd position, binned
        d.rois.push_back(roi(2, {150, 309, 2, 120, 229, 2}, 80, 1600));
        ksfgen::UseEmbeddedMetadata(s, d);
        demos.push_back({"metadata_packed12.ksf",
                         "version 9, binned 2 x 2, embedded metadata with 12-bit packed ROIs", s});
    }

    for (const Demo& demo : demos) {
        // A name may contain a subfolder, as legacy/legacy_v2.ksf does, so the file's own parent
        // is created too.
        std::filesystem::create_directories((folder / demo.name).parent_path());
        const std::string path = (folder / demo.name).string();
        KsfGenerator(demo.settings).WriteFile(path);
        // Printed only after the file is written, so if an exception ends the loop, the list shows
        // just the completed recordings.
        std::printf("%s: %s\n", path.c_str(), demo.what);
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // Parsing finishes before --help is looked at, so an invalid option beside it still ends
        // as a usage error.
        const Request request = Parse(argc, argv);
        if (request.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A demo folder takes precedence over --out, and the other settings then have no effect.
        if (!request.demo.empty()) {
            WriteDemo(request.demo);
            return 0;
        }
        if (request.out.empty())
            throw UsageError("--out=FILE or --demo=FOLDER is required");
        KsfGenerator generator(request.settings);
        generator.WriteFile(request.out);
        // The exit codes are 0 for success, 2 for a wrong command line and 1 for a failure while
        // doing the work.
        return 0;
    } catch (const UsageError& e) {
        // This handler has to precede the one for std::exception, the base class, which would
        // otherwise catch usage errors as well.
        std::fprintf(stderr, "ksfgen: %s\n%s", e.what(), "Run ksfgen --help for the options.\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ksfgen: %s\n", e.what());
        return 1;
    }
}
