// Every kind of output the converter writes, held to the byte: small
// recordings of each layout the reader knows are converted by the real
// ksf2tiff in every TIFF mode (with particle CSVs where the recording has
// particles, debayered where it is in colour), and the SHA-256 of each output
// file is compared with the digests the converter produced before. A change
// meant only to make the data path faster (reused buffers, fewer copies,
// buffered TIFF writing, reading ahead on another thread) must leave every
// one of them as it was.
#include "ksfgen/KsfGenerator.h"
#include "ksfgen/MetadataFrames.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#endif

using namespace vela::test;
namespace fs = std::filesystem;
using ksfgen::MdBufferWriter;

namespace {

// --- The recordings -------------------------------------------------------

ksfgen::Settings Mono16WithTrajectories()
{
    ksfgen::Settings s; // version 9, 3 frames of 64 x 48, 16 bits
    // The runs of this recording ask for particle CSVs, yet their rows in kExpected list TIFF
    // files alone: trajectories without embedded ROI metadata yield no CSV, and the comparison of
    // file names holds the converter to that.
    s.trajectories = true;
    return s;
}

// The shared base of the small recordings: it sets size, pixel format and depth, and leaves the
// rest, such as version and frame count, at the generator's defaults. A change here moves the
// digests of each recording built on it.
ksfgen::Settings Small(uint8_t imageFormat, uint16_t bitDepth)
{
    ksfgen::Settings s;
    // The order is first column, last column, horizontal binning, then the same for rows. Both
    // ends are inclusive, so 0 to 31 at binning 1 makes 32 columns.
    s.region = {0, 31, 1, 0, 15, 1}; // 32 x 16
    s.imageFormat = imageFormat;
    s.bitDepth = bitDepth;
    return s;
}

ksfgen::Settings Mono8() { return Small(ksfgen::imageformat::Mono8, 8); }
ksfgen::Settings Mono32() { return Small(ksfgen::imageformat::Mono32, 32); }

// 33 columns: every row of 12-bit pairs ends on a half pair.
ksfgen::Settings Packed12OddWidth()
{
    ksfgen::Settings s = Small(ksfgen::imageformat::Mono16, 12);
    // 33 pixels of 12 bits are 396 bits, or 49.5 bytes, so the last pixel of a row has no partner
    // to share its middle byte with. With an even width that case would go untested.
    s.region = {0, 32, 1, 0, 15, 1};
    s.imageCompression = ksfgen::kCompressionBitpack12;
    return s;
}

// Four 12-bit packed ROIs side by side, each with M0 and M2, and
// trajectories that name them.
ksfgen::Settings MetadataPackedRois()
{
    ksfgen::Settings s = Small(ksfgen::imageformat::Mono16, 12);
    s.region = {0, 63, 1, 0, 15, 1};
    s.imageCompression = ksfgen::kCompressionBitpack12;
    s.trajectories = true;
    // The description repeats the depth and compression already set on the recording. The two must
    // agree, since one describes the embedded metadata buffer and the other the recording around
    // it.
    MdBufferWriter::Description d;
    d.bitDepth = 12;
    d.imageCompression = ksfgen::kCompressionBitpack12;
    d.timeEofPs = 5000000;
    // The ROIs are cut from s.region, so the region has to be set first: 64 columns split in four
    // gives 16 columns each.
    d.rois = ksfgen::RoisAcross(s.region, 4);
    ksfgen::UseEmbeddedMetadata(s, d);
    // Comes after the ROIs are final, because the trajectories take their numbers from this list;
    // that is what lets them name the ROIs in the metadata.
    ksfgen::NumberTrajectoriesLikeRois(s, d.rois);
    return s;
}

// Overlapping, header-only and hidden ROIs with per-ROI time stamps: only
// the first two are drawn, on a background of 0.
ksfgen::Settings MetadataHiddenRois()
{
    ksfgen::Settings s; // 64 x 48
    s.bitDepth = 12;
    s.trajectories = true;
    MdBufferWriter::Description d;
    d.bitDepth = 12;
    d.roiTimeStamps = true;
    d.timeEofPs = 8000000;
    d.expTimePs = 5000000;
    d.extMd = {{OX_MD_EXT_TAG_PARTICLE_M0, 42}};
    d.rois = ksfgen::RoisAcross(s.region, 4); // 16 columns each, full height
    // Rows 4 to 29 leave the area above and below this ROI uncovered, so the background becomes
    // part of the digest.
    d.rois[0].region.y1 = 4;
    d.rois[0].region.y2 = 29;
    // The second ROI now spans columns 9 to 31 and rows 20 to 47. It shares columns 9 to 15 and
    // rows 20 to 29 with the first, 70 pixels in all, where the result depends on which ROI is
    // drawn last.
    d.rois[1].region.x1 = 9; // reaches 7 columns into the first
    d.rois[1].region.y1 = 20;
    d.rois[2].headerOnly = true;
    d.rois[3].hidden = true;
    ksfgen::UseEmbeddedMetadata(s, d);
    ksfgen::NumberTrajectoriesLikeRois(s, d.rois);
    return s;
}

// RGGB mosaic with other white-balance scales in every frame.
ksfgen::Settings BayerRggbWhiteBalanced()
{
    ksfgen::Settings s = Small(ksfgen::imageformat::Bayer16, 12);
    s.colorMask = 2;
    // With i counting from 0, red goes 1.25, 1.5, 1.75 and blue goes 1.75, 1.625, 1.5 over three
    // frames, while green stays at 1. Scales carried over from a neighbouring frame would
    // therefore change the output. The values are multiples of 1/8, which a float holds exactly,
    // so no rounding enters the recording.
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) {
        f.colorWbScaleRed = 1.25f + 0.25f * float(i);
        f.colorWbScaleGreen = 1.0f;
        f.colorWbScaleBlue = 1.75f - 0.125f * float(i);
    };
    return s;
}

// Combines the older version 8 layout with 2 x 2 binning, 14-bit pixels and aligned frames in one
// recording.
ksfgen::Settings Version8AlignedBinned()
{
    ksfgen::Settings s;
    s.version = 8;
    // Coordinates count unbinned sensor pixels: columns 0 to 63 at binning 2 give 64 / 2 = 32
    // pixels a row, and rows 0 to 47 give 24.
    s.region = {0, 63, 2, 0, 47, 2}; // 32 x 24
    s.bitDepth = 14;
    s.flags = ksfgen::kFlagAlignment;
    // At two bytes a pixel an image here takes 32 x 24 x 2 = 1536 bytes, less than one alignment
    // unit, so a reader that ignored the padding would land in the wrong place from the second
    // frame on.
    s.alignment = 4096;
    return s;
}

// Differs from the other small 16-bit recordings in its version and its 10-bit depth, and so keeps
// the reading of this old layout under test.
ksfgen::Settings Version3()
{
    ksfgen::Settings s = Small(ksfgen::imageformat::Mono16, 10);
    s.version = 3;
    return s;
}

// Frames numbered 5, 0, 7: the second is skipped, so a stack declared with
// three pages gets two and has its page numbers corrected.
ksfgen::Settings FrameNumberedZero()
{
    ksfgen::Settings s = Small(ksfgen::imageformat::Mono16, 16);
    // Single mode names its files after these numbers and not after the position in the recording:
    // kExpected has frame0_5.tiff and frame0_7.tiff. The skipped frame also shows in the exit
    // code, which is 3 for each run of this recording.
    s.customizeFrame = [](uint32_t i, ksfgen::FrameSpec& f) { f.frameNr = i == 0 ? 5 : i == 1 ? 0 : 7; };
    return s;
}

// 2000 pages of 64 x 64 put the weight on page bookkeeping instead of pixel data. It is run as a
// stack alone; single mode would need a table row with 2000 digests.
ksfgen::Settings ManySmallPages()
{
    ksfgen::Settings s;
    s.region = {0, 63, 1, 0, 63, 1};
    s.frameCount = 2000;
    return s;
}

// One recording and the ways to convert it. Each mode is a separate run with its own row in
// kExpected.
struct Recording {
    const char* name; // of the .ksf file, without the extension
    // A function and not a finished Settings object, so that each run builds its recording afresh
    // and nothing carries over from the run before.
    ksfgen::Settings (*make)();
    std::vector<const char*> modes;
    std::vector<const char*> options; // given with every mode
};

// Must stay above kRecordings, which copies it during initialization: objects in one source file
// are initialized in order of definition, and the copy needs a finished vector.
const std::vector<const char*> kAllModes = {"single", "stack", "big-stack"};

// A name may appear twice, as bayer does, provided the options or modes differ. The run name built
// from them is the key into kExpected, and the lookup takes the first row that matches, so two
// runs must not share one.
const std::vector<Recording> kRecordings = {
    {"mono16", Mono16WithTrajectories, kAllModes, {"--csv-particles"}},
    {"mono8", Mono8, kAllModes, {}},
    {"mono32", Mono32, kAllModes, {}},
    {"packed12", Packed12OddWidth, kAllModes, {}},
    {"md_packed", MetadataPackedRois, kAllModes, {"--csv-particles"}},
    {"md_hidden", MetadataHiddenRois, kAllModes, {"--csv-particles"}},
    {"bayer", BayerRggbWhiteBalanced, kAllModes, {"--tiff-opt-full"}},
    {"bayer", BayerRggbWhiteBalanced, {"stack"}, {}}, // the mosaic as recorded
    {"v8_aligned", Version8AlignedBinned, kAllModes, {}},
    {"v3", Version3, kAllModes, {}},
    {"frame0", FrameNumberedZero, kAllModes, {}},
    {"many_pages", ManySmallPages, {"stack"}, {}},
};

// --- The digests ----------------------------------------------------------

struct Expected {
    // Compared as plain text, so the spacing and the order of the options have to match what
    // RunName builds.
    const char* run; // recording and options, as RunName gives them
    int exitCode;
    std::vector<std::pair<std::string, std::string>> digests; // output file name, SHA-256
};

// Taken from a clean build of main at 3adf405668ccad3ad7cc0b85353011c27f130642,
// with Debian's libtiff, by
//   KSF_PRINT_DIGESTS=1 build/bin/test_app --gtest_filter='OutputDigests*'
// which prints this table in this syntax and fails. Regenerate it that way
// only after checking that an output that changed was meant to change (the
// content tests, a look at the new file): a digest says the bytes moved, not
// that the new ones are right.
const std::vector<Expected> kExpected = {
    {"mono16 --mode=single --csv-particles", 0,
     {{"mono16_1.tiff", "833536d73278aea51301c7dfa3b5daaa9af9fd6b7b9f7233b42628ca52ea2ba4"},
      {"mono16_2.tiff", "0887ab9eb14dcddbf36e835207ba32b431811de67be6dd14818e425c70d6a5cf"},
      {"mono16_3.tiff", "7694bb7b45856b3a3692a44f7d50968ac5d224e6bdeca8f24b62b684dd61ad4b"}}},
    {"mono16 --mode=stack --csv-particles", 0,
     {{"mono16.tiff", "52bcb99f881013b6c8450eb41d6b9ba8cae4225e9df2280c92deb42f959529df"}}},
    {"mono16 --mode=big-stack --csv-particles", 0,
     {{"mono16.tiff", "24309c240b80e9a599e7da7a3506f4c0fd90e9ff1632bec7f7635f788b776c97"}}},
    {"mono8 --mode=single", 0,
     {{"mono8_1.tiff", "14aebc58abc540d66f4bf2e8defb3936623472993d3f50b7fc2d6e7db38f530e"},
      {"mono8_2.tiff", "630e0e35add56c3326c25d86c28ca4a1b4114d57ecf9be56d1de1b11a21d10c7"},
      {"mono8_3.tiff", "1b0a272710b7332d0ea89907c6e48bcd97464657cfbda7965ade5915d8ddfda2"}}},
    {"mono8 --mode=stack", 0,
     {{"mono8.tiff", "f12b58872c4352a7edae1e4ee6a6120529772bfb12f1271809f7c230f54b5d87"}}},
    {"mono8 --mode=big-stack", 0,
     {{"mono8.tiff", "a800410b9b685fc8d3192bfe6c903264480095ecf5863955f13c05a7b2896464"}}},
    {"mono32 --mode=single", 0,
     {{"mono32_1.tiff", "e68e550042c92c08642800c41f87ee2609790287404ffe9c90b4a9e798df3dfe"},
      {"mono32_2.tiff", "2b433b542f8f1ccbbcdffb6abb85c3d1236bac5e0923c10045753cfa6b01c63f"},
      {"mono32_3.tiff", "50d98b3e52b0c3f82f7a5b1ae61b4e1cc255b52f85578f9fb887f3e8681bb86c"}}},
    {"mono32 --mode=stack", 0,
     {{"mono32.tiff", "bdf6cf484c3a7c8735f7750d6058e5d25c696bb06962ec14b9fc82eb50b7a696"}}},
    {"mono32 --mode=big-stack", 0,
     {{"mono32.tiff", "bbfb7b2c29f498d986667bdc8d427896815ddb37a9413d6eb623677615625145"}}},
    {"packed12 --mode=single", 0,
     {{"packed12_1.tiff", "d41065b48d80dc6db5b0153018c025144c3386b571081ec86e187f473c56b092"},
      {"packed12_2.tiff", "f2132ce11d70a315849a6ea2d2e420fdc289047b136d4c527b678ab455a6e5e5"},
      {"packed12_3.tiff", "79c9c97cab3f85850ef46767c92d3a84d6fb1583582c4d06ec45935ea6db1ed9"}}},
    {"packed12 --mode=stack", 0,
     {{"packed12.tiff", "8048bcbfdf8f488852c3cbc230eb4389865e7757e91679c5b093b3276626f6af"}}},
    {"packed12 --mode=big-stack", 0,
     {{"packed12.tiff", "6853f88d57c2d95633463be9185efd410bf517d8690ef8b290ec1a1309de93b3"}}},
    {"md_packed --mode=single --csv-particles", 0,
     {{"md_packed_1.particles.csv", "56f8e61735f83f7d4bdc4d9260942581de00113d863e498b3e04b26604ac604e"},
      {"md_packed_1.tiff", "0981dcf6979c5d415e6baa11a958b8626f6d5e0ef59b464284b4b52ffd7442cc"},
      {"md_packed_2.particles.csv", "e7cdea2ddf1b16d52db111984605ff751d57415722a9160e114c335ad1153d64"},
      {"md_packed_2.tiff", "62649d95516ca4c052bd86c07c72bf972585aa63a52d3495231e947680874824"},
      {"md_packed_3.particles.csv", "fc5afe5357b912ae510d187a5bded518e232e11b77e887d892011939a45c74be"},
      {"md_packed_3.tiff", "8077623cd81f9c776186e0405bc4cdcdd12f5ecca556816957c793d542da15fa"}}},
    {"md_packed --mode=stack --csv-particles", 0,
     {{"md_packed.tiff", "19e33db01474e892c9126a6a6f536cb035c2e6b02cd62dacf54b0bd3f78209da"},
      {"md_packed_1.particles.csv", "56f8e61735f83f7d4bdc4d9260942581de00113d863e498b3e04b26604ac604e"},
      {"md_packed_2.particles.csv", "e7cdea2ddf1b16d52db111984605ff751d57415722a9160e114c335ad1153d64"},
      {"md_packed_3.particles.csv", "fc5afe5357b912ae510d187a5bded518e232e11b77e887d892011939a45c74be"}}},
    {"md_packed --mode=big-stack --csv-particles", 0,
     {{"md_packed.tiff", "b40066f1ce7c58d91280222185324ed94e1743ce88ccc5ee061821da8ad89142"},
      {"md_packed_1.particles.csv", "56f8e61735f83f7d4bdc4d9260942581de00113d863e498b3e04b26604ac604e"},
      {"md_packed_2.particles.csv", "e7cdea2ddf1b16d52db111984605ff751d57415722a9160e114c335ad1153d64"},
      {"md_packed_3.particles.csv", "fc5afe5357b912ae510d187a5bded518e232e11b77e887d892011939a45c74be"}}},
    {"md_hidden --mode=single --csv-particles", 0,
     {{"md_hidden_1.particles.csv", "6048f8b5746679c569600c6fa4d0a7e618b24d4df56ff699037d2439cafa6bd4"},
      {"md_hidden_1.tiff", "ce0e0cc9236a50d74dbfbca16474ae0bf05c7c039538f490c4edc13ab0026dcd"},
      {"md_hidden_2.particles.csv", "b5405493e177bea0b97ba2894e090f6f4ce587ececb6a2a17801bfc283282751"},
      {"md_hidden_2.tiff", "1fee6a094ee1ce6dd8692f4a815f6e5291e4cc6b7dc3ade7058d745657b526da"},
      {"md_hidden_3.particles.csv", "079b80a4d7e0bf424b6b0c2a8170ba122d7e92ca080b23106339b7412214ecfb"},
      {"md_hidden_3.tiff", "5dd2776f81e646b992c4a4941c5157a7de7701e6ee183a573a5289af8d84a82b"}}},
    {"md_hidden --mode=stack --csv-particles", 0,
     {{"md_hidden.tiff", "947643b677c3ff8ff922a87193feaa7134731611800493967e83041cfbbd2e1b"},
      {"md_hidden_1.particles.csv", "6048f8b5746679c569600c6fa4d0a7e618b24d4df56ff699037d2439cafa6bd4"},
      {"md_hidden_2.particles.csv", "b5405493e177bea0b97ba2894e090f6f4ce587ececb6a2a17801bfc283282751"},
      {"md_hidden_3.particles.csv", "079b80a4d7e0bf424b6b0c2a8170ba122d7e92ca080b23106339b7412214ecfb"}}},
    {"md_hidden --mode=big-stack --csv-particles", 0,
     {{"md_hidden.tiff", "50e711c81fc6465518304111254bd681ba42cff5f507cf2a3f940a9e8ef47f72"},
      {"md_hidden_1.particles.csv", "6048f8b5746679c569600c6fa4d0a7e618b24d4df56ff699037d2439cafa6bd4"},
      {"md_hidden_2.particles.csv", "b5405493e177bea0b97ba2894e090f6f4ce587ececb6a2a17801bfc283282751"},
      {"md_hidden_3.particles.csv", "079b80a4d7e0bf424b6b0c2a8170ba122d7e92ca080b23106339b7412214ecfb"}}},
    {"bayer --mode=single --tiff-opt-full", 0,
     {{"bayer_1.tiff", "334544244c20c05a3f777091f57695aa8c7ba76fc3ff120480596df7e13d7f08"},
      {"bayer_2.tiff", "4182c96f2528a59d99fa282e1f270d735fb1a6b79ef6a645c9a430b2915e5a7f"},
      {"bayer_3.tiff", "7ee0da9e0942d7d7d225020c6c281971cd052b1a07d37bc92a9b5a5275a49c26"}}},
    {"bayer --mode=stack --tiff-opt-full", 0,
     {{"bayer.tiff", "8bcc0ba9bd3f8b4a3a95a9a8a67e60bd9342ecc9d83fdf398b1cba6e0bf48238"}}},
    {"bayer --mode=big-stack --tiff-opt-full", 0,
     {{"bayer.tiff", "27dec7370baed9b3f5115bcdf01972a5371d543c2d85ef9d6048daebdf2a71de"}}},
    {"bayer --mode=stack", 0,
     {{"bayer.tiff", "0ce2409d8a2f440f6bd0f1054d1e6fcc70eaf4a0c74045832c796f8290a8a4ad"}}},
    {"v8_aligned --mode=single", 0,
     {{"v8_aligned_1.tiff", "cc82dee6d1a3ef9c21b198c5037cb46fbd2761714a4ff6cbfd6cafed7b21abc0"},
      {"v8_aligned_2.tiff", "2e8928cdbef3cfd873bf45f0791b2976ee7b2355d97e28dbac7faf8a1220489c"},
      {"v8_aligned_3.tiff", "e41344de22459c86f74c3ed407d4cb2d07425b446dbdce9ccb7226690b2dcab6"}}},
    {"v8_aligned --mode=stack", 0,
     {{"v8_aligned.tiff", "71efdfdc4ff923f5ca016a7f33d65ccff2cb878d7c731311f76816bf820f2e52"}}},
    {"v8_aligned --mode=big-stack", 0,
     {{"v8_aligned.tiff", "84c8ea368c55d0ac360d3bd35518550ab5884d8ba792778d68f3a15365c4d09d"}}},
    {"v3 --mode=single", 0,
     {{"v3_1.tiff", "5ad017196a952840237b5cd597d9d56d1d4880242707d29d326a82782e1477b7"},
      {"v3_2.tiff", "a6935cf5449bd1aebbc3ba75c8d05b7c5fbfd7a5bb83970523679f9199608df7"},
      {"v3_3.tiff", "eab36fb4fed7a152ad556cbe2cebcd5d9aa88b87fbc91f22b99e357e70c1a8f3"}}},
    {"v3 --mode=stack", 0,
     {{"v3.tiff", "0a2a39f75128f106e71fe665077c792898807160b860938d35ce406c1c067a61"}}},
    {"v3 --mode=big-stack", 0,
     {{"v3.tiff", "2c5069d097a2c52544d9bed08207e90eb7c4cd1c747782fe41702532b7510999"}}},
    {"frame0 --mode=single", 3,
     {{"frame0_5.tiff", "637360e8408add1c14b8426693498b05f547e125fe963cba29037b231ecc7fb7"},
      {"frame0_7.tiff", "50f4e5f936f3bdaabd0b310741d5393bb99c5727595e04d5ae04c93a22b977aa"}}},
    {"frame0 --mode=stack", 3,
     {{"frame0.tiff", "0ba3da7b074d14b6f945f1f7229c675ff9b24fc9c75002879e5f5e30e08e2eaa"}}},
    {"frame0 --mode=big-stack", 3,
     {{"frame0.tiff", "14d5063ab328a0f434656a9f7fa63b1707f532dc1c2200a19c95b89a495220ab"}}},
    {"many_pages --mode=stack", 0,
     {{"many_pages.tiff", "7866061013c974634ac9bdca296f34a86c587dcb4eb492bc7b568eda9cb8f786"}}},
};

// --- Running and comparing ------------------------------------------------

struct Outcome {
    // Stays at -1 until Convert stores the converter's real exit code.
    int exitCode = -1;
    // A map keeps the names sorted, so Row prints the files in the same order each time and the
    // name lists of two outcomes can be compared directly.
    std::map<std::string, std::string> digests; // output file name, SHA-256
};

// Joins the recording's name and the options with single spaces, in the order given. The test puts
// the mode first, which gives for example "mono16 --mode=single --csv-particles".
std::string RunName(const Recording& recording, const std::vector<std::string>& options)
{
    std::string name = recording.name;
    for (const std::string& option : options)
        name += " " + option;
    return name;
}

#ifdef _WIN32
// Windows has no sha256sum: the system's own SHA-256 (CNG), which shares no
// code with the converter either.
std::string Sha256(const std::string& bytes)
{
    // Both handles start out null so that the cleanup below can tell which of them were opened
    // when a step fails half way.
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {};
    // The calls depend on each other, and && stops at the first one that does not return 0, the
    // success status. The const_cast is there because the API declares its input pointer as
    // non-const, although hashing only reads the data.
    const bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
                    BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
                    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                   ULONG(bytes.size()), 0) == 0 &&
                    BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    // The hash goes before the provider it was created from.
    if (hash)
        BCryptDestroyHash(hash);
    if (algorithm)
        BCryptCloseAlgorithmProvider(algorithm, 0);
    // This text can't equal a digest of 64 hexadecimal digits, so a failed hash shows up as a
    // mismatch in the test and not as a match.
    if (!ok)
        return "<SHA-256 failed>";
    std::string hex;
    for (const unsigned char b : digest) {
        const char digits[] = "0123456789abcdef";
        // High half first, in lower case as sha256sum prints it: a byte of 0xAF becomes "af".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The digests were taken on Linux, where a CSV ends its lines in LF: one
// whose every line ends in CR LF, as Windows writes text, is hashed as the
// same text with LF.
std::map<std::string, std::string> Digests(const fs::path& dir, const std::vector<std::string>& names)
{
    std::map<std::string, std::string> digests;
    for (const std::string& name : names) {
        std::string bytes = ReadFile(dir / name);
        // The length is checked first because size() - 4 would wrap around for a shorter name.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".csv") {
            std::string lf;
            // Drops a CR only where an LF follows directly; a CR standing alone is content and
            // stays.
            for (size_t i = 0; i < bytes.size(); ++i)
                if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
                    lf += bytes[i];
            // Converting back proves that the line ends were uniform. "a\r\nb\n" becomes "a\nb\n",
            // which converts to "a\r\nb\r\n" and not to the original, so such a file is hashed
            // with its bytes untouched and its mixed line ends show as a difference.
            if (AsTextFile(lf) == bytes)
                bytes = lf;
        }
        digests[name] = Sha256(bytes);
    }
    return digests;
}
#else
// Hashes with coreutils' sha256sum, one line "<digest>  <name>" a file.
std::map<std::string, std::string> Digests(const fs::path& dir, const std::vector<std::string>& names)
{
    std::map<std::string, std::string> digests;
    // Without file arguments sha256sum would read its standard input instead.
    if (names.empty())
        return digests;
    // The "--" ends the options, so that a name beginning with a dash would still be taken as a
    // file.
    std::vector<std::string> argv = {"/usr/bin/sha256sum", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    // Runs inside dir with bare file names, so the names sha256sum prints back are the very keys
    // that kExpected uses.
    const ProcessResult r = RunProcess(argv, dir);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // A digest contains no spaces, so the first double space is the separator, and a name with
        // spaces of its own survives whole.
        const size_t gap = line.find("  ");
        if (gap == std::string::npos)
            continue;
        digests[line.substr(gap + 2)] = line.substr(0, gap);
    }
    // Catches files that got no digest, for example because sha256sum could not read them or a
    // line was skipped above.
    EXPECT_EQ(digests.size(), names.size()) << r.out;
    return digests;
}
#endif

// Performs one run from start to finish: writes the recording into a fresh directory, converts it
// there, and hashes whatever else the directory then holds.
Outcome Convert(const Recording& recording, const std::vector<std::string>& options)
{
    TempDir dir;
    const std::string input = std::string(recording.name) + ".ksf";
    ksfgen::KsfGenerator(recording.make()).WriteFile((dir / input).string());
    // The command line names no input file. The converter gets only its options and is started in
    // the directory where the recording lies.
    std::vector<std::string> argv = {ConverterPath().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    Outcome outcome;
    outcome.exitCode = RunProcess(argv, dir.Path()).exitCode;
    std::vector<std::string> outputs;
    // Takes everything but the input and does not filter by extension, so a stray or temporary
    // file left behind by the converter appears as an unexpected name in the comparison.
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        if (entry.path().filename() != input)
            outputs.push_back(entry.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(outputs.begin(), outputs.end());
    // The hashing has to happen here, while dir still exists; the temporary directory ends with
    // this function and only names and digests leave it.
    outcome.digests = Digests(dir.Path(), outputs);
    return outcome;
}

// Lets the test compare which files exist apart from what they contain. As the map is sorted, both
// lists come out in the same order.
std::vector<std::string> Names(const std::map<std::string, std::string>& digests)
{
    std::vector<std::string> names;
    for (const auto& [name, digest] : digests)
        names.push_back(name);
    return names;
}

// The table row for one run, in the syntax of kExpected.
std::string Row(const std::string& run, const Outcome& outcome)
{
    std::ostringstream row;
    row << "    {\"" << run << "\", " << outcome.exitCode << ",\n     {";
    // Puts the separator before each entry except the first, so no comma trails the last one. A
    // run without outputs gives an empty pair of braces, which is still valid in the table.
    bool first = true;
    for (const auto& [name, digest] : outcome.digests) {
        row << (first ? "" : ",\n      ") << "{\"" << name << "\", \"" << digest << "\"}";
        first = false;
    }
    row << "}},\n";
    return row.str();
}

} // namespace

// Converts each recording in each of its modes and compares exit code, file names and digests with
// the row of the same run name. Failures are collected and not fatal, so one pass reports all the
// outputs that moved. Afterwards the table is checked the other way round for rows that no run
// claims. In printing mode the conversions still take place, but the comparison gives way to a
// printed table.
TEST(OutputDigests, EveryOutputIsByteForByteAsBefore)
{
    const char* print = std::getenv("KSF_PRINT_DIGESTS");
    // Only the exact value 1 switches to printing; an unset variable gives a null pointer, which
    // is tested before the string is built.
    const bool printing = print && std::string(print) == "1";
    std::string table;
    std::vector<std::string> runs;
    for (const Recording& recording : kRecordings) {
        for (const char* mode : recording.modes) {
            std::vector<std::string> options = {std::string("--mode=") + mode};
            options.insert(options.end(), recording.options.begin(), recording.options.end());
            const std::string run = RunName(recording, options);
            // Adds the run name to failures raised further down, including those from inside
            // Digests, which does not know the run.
            SCOPED_TRACE(run);
            // Recorded before the conversion, so that a run whose converter fails to start is not
            // also reported below as a stale table row.
            runs.push_back(run);
            const Outcome actual = Convert(recording, options);
            if (actual.exitCode == 127) { // execv failed: nothing to compare
                ADD_FAILURE() << "Could not start " << ConverterPath().string();
                continue;
            }
            table += Row(run, actual);
            if (printing)
                continue;
            const auto expected = std::find_if(kExpected.begin(), kExpected.end(),
                                               [&](const Expected& e) { return e.run == run; });
            // A new recording or mode ends up here first; the message carries the finished row to
            // paste into kExpected.
            if (expected == kExpected.end()) {
                ADD_FAILURE() << "No digests recorded for this run; its row would be:\n" << Row(run, actual);
                continue;
            }
            EXPECT_EQ(actual.exitCode, expected->exitCode);
            // Going through a map sorts the row's files, so their order within the table has no
            // influence on the comparison.
            const std::map<std::string, std::string> wanted(expected->digests.begin(), expected->digests.end());
            EXPECT_EQ(Names(actual.digests), Names(wanted)) << "output file names";
            // Walks the expected files only. An extra output has no digest to compare with and has
            // already failed the check of the names.
            for (const auto& [name, digest] : wanted) {
                const auto found = actual.digests.find(name);
                if (found == actual.digests.end())
                    continue; // already reported with the names
                EXPECT_EQ(found->second, digest)
                    << name << " is no longer the same file:\n  expected SHA-256 " << digest
                    << "\n  actual SHA-256   " << found->second
                    << "\nIf the change is intended (check the file's content first), regenerate the table "
                       "with KSF_PRINT_DIGESTS=1 (see the comment at kExpected).";
            }
        }
    }
    // Without this check, removing or renaming a recording would leave its old row behind
    // unnoticed. It also runs in printing mode.
    for (const Expected& e : kExpected)
        EXPECT_NE(std::find(runs.begin(), runs.end(), e.run), runs.end())
            << "The table holds digests for \"" << e.run << "\", which no longer runs";
    // Printing ends in a failure on purpose: a run that compared nothing must not count as passed,
    // for instance when the variable is left set in a build environment.
    if (printing) {
        std::cout << "const std::vector<Expected> kExpected = {\n" << table << "};\n";
        FAIL() << "KSF_PRINT_DIGESTS=1: printed the table of this build's digests instead of comparing them";
    }
}
